// The logon module's recognition attempt on the Yale faces: 15 accounts with 11 photographs
// each, one tile per account, the camera showing the 15th account so that every tile is asked.
// One attempt is what the recognition thread does per camera shot: save the frame as the shot
// file, then walk the tiles (GetCredentialAt, the tile's recognition, release) until one
// accepts. The shared tile is measured beside it.
#include "credential.hpp"
#include "provider.hpp"
#include "recognition_thread.hpp"

#include <orvane/config/config.hpp>
#include <orvane/recognition/face_detector.hpp>
#include <orvane/recognition/models.hpp>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace ovp = orvane::ovp;
namespace platform = orvane::platform;
namespace xml = orvane::xml;

namespace {

constexpr int kPeople = 15;
constexpr std::size_t kPhotosPerPerson = 11;

fs::path YaleDir() { return fs::path(ORVANE_FACES_DIR) / "yale"; }

std::vector<fs::path> SubjectFiles(int subject) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(YaleDir() / cv::format("subject%02d", subject))) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A configuration of 15 trained accounts in a temporary system root, in tile mode `mode`.
class Installation {
 public:
  explicit Installation(int mode) {
    std::string pattern = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    ::setenv("ORVANE_SYSROOT", root_.c_str(), 1);
    const fs::path folder = root_ / "var" / "lib" / "orvane";
    fs::create_directories(folder);
    xml::XMLDocument document;
    xml::XMLElement& users = orvane::config::UsersElement(document);
    for (int subject = 1; subject <= kPeople; ++subject) {
      auto account = users.AddElement("u");
      account->AddVariable("u", cv::format("subject%02d", subject));
      auto bitmaps = account->AddElement("bitmaps");
      std::size_t added = 0;
      for (const fs::path& file : SubjectFiles(subject)) {
        if (added == kPhotosPerPerson) break;
        const auto face = orvane::recognition::DetectFace(orvane::recognition::LoadGrayscaleImage(file));
        if (!face) continue;
        bitmaps->AddElement("b")->AddContent("")->SetBinaryValue(orvane::recognition::EncodeFaceImage(*face));
        ++added;
      }
    }
    orvane::config::InstallElement(document).AddVariable("mode", std::to_string(mode));
    document.GetRootElement().AddElement(xml::XMLElement("<config camera1=\"3\"/>"));
    document.Save(folder / "config.xml");
    xml::XMLDocument saved(folder / "config.xml");
    orvane::recognition::TrainRecognizers(saved);
    // The camera shows the last account; its first photograph is one it was trained on.
    frame_ = cv::imread(SubjectFiles(kPeople).front().string(), cv::IMREAD_COLOR);
  }
  ~Installation() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  const cv::Mat& Frame() const { return frame_; }

 private:
  fs::path root_;
  cv::Mat frame_;
};

void OneAttempt(benchmark::State& state, int mode) {
  if (!fs::exists(YaleDir())) {
    state.SkipWithError("face photographs not found (../shared/faces)");
    return;
  }
  Installation installation(mode);
  ovp::MyCP provider;
  provider.SetUsageScenario(platform::CPUS_LOGON, 0);  // capture mode 3: tiles, no thread
  auto document = orvane::config::LoadConfigurationCopy();
  const auto recognizer = ovp::MakeModelRecognizer(*document);
  platform::DWORD count = 0, def = 0;
  platform::BOOL autoLogon = 0;
  provider.GetCredentialCount(&count, &def, &autoLogon);

  int accepted = 0;
  platform::DWORD askedTiles = 0;
  auto attempt = [&] {
    // What the recognition thread does with a frame: its JPEG form, decoded as grayscale.
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", installation.Frame(), jpeg);
    recognizer->BeginAttempt(cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE));
    accepted = 0;
    askedTiles = 0;
    for (platform::DWORD i = 0; i < count && accepted == 0; ++i) {
      platform::ICredentialProviderCredential* credential = nullptr;
      if (platform::FAILED(provider.GetCredentialAt(i, &credential))) continue;
      auto* tile = static_cast<ovp::MyCPC*>(credential);
      tile->SetAlgorithmThreshold(provider.AlgorithmThreshold());
      tile->SetRecognitionMethod(provider.RecognitionMethod());
      accepted = recognizer->RecognizeForTile(*tile);
      ++askedTiles;
      tile->Release();
    }
  };
  // The first attempt of a run also loads the models (once per run): measured apart.
  const auto start = std::chrono::steady_clock::now();
  attempt();
  const double firstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  for (auto _ : state) attempt();
  state.counters["first_ms"] = firstMs;
  state.counters["tiles"] = count;
  state.counters["asked"] = askedTiles;
  state.counters["account"] = accepted;
}

void BM_AttemptOneTilePerAccount(benchmark::State& state) { OneAttempt(state, 1); }
void BM_AttemptSharedTile(benchmark::State& state) { OneAttempt(state, 0); }

BENCHMARK(BM_AttemptOneTilePerAccount)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_AttemptSharedTile)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
