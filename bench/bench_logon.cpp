// The logon module's recognition attempt on the Yale faces: 15 accounts with 11 photographs
// each, one tile per account, the camera showing the 15th account so that every tile is asked.
// One attempt is what the recognition thread does per camera shot: save the frame as the shot
// file, then walk the tiles (GetCredentialAt, the tile's recognition, release) until one
// accepts. The shared tile is measured beside it. The cold start is measured too: from
// SetUsageScenario to the first attempt's answer, and the peak memory of a fresh process doing it.
#include "credential.hpp"
#include "provider.hpp"
#include "recognition_thread.hpp"

#include <orvane/capture/capture.hpp>
#include <orvane/config/config.hpp>
#include <orvane/recognition/face_detector.hpp>
#include <orvane/recognition/models.hpp>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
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
  // `camera1` 3 shows the tiles without a recognition thread; 2 starts one.
  explicit Installation(int mode, int camera1 = 3) {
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
    document.GetRootElement().AddElement(
        xml::XMLElement("<config camera1=\"" + std::to_string(camera1) + "\"/>"));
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
  const fs::path& Root() const { return root_; }
  std::uintmax_t ConfigSize() const {
    return fs::file_size(root_ / "var" / "lib" / "orvane" / "config.xml");
  }

 private:
  fs::path root_;
  cv::Mat frame_;
};

// The first answer of a recognition run, as the recognition thread's recognizer gives it.
struct FirstAnswer {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<std::chrono::steady_clock::time_point> at;
  int account = 0;
};

// The module's recognizer, reporting its first answer.
class ReportingRecognizer final : public ovp::ShotRecognizer {
 public:
  ReportingRecognizer(std::unique_ptr<ovp::ShotRecognizer> inner, FirstAnswer& first)
      : inner_(std::move(inner)), first_(first) {}
  void Prepare(int threshold) override { inner_->Prepare(threshold); }
  void BeginAttempt(const cv::Mat& shot) override { inner_->BeginAttempt(shot); }
  int RecognizeForTile(ovp::MyCPC& tile) override {
    const int account = inner_->RecognizeForTile(tile);
    {
      std::lock_guard lock(first_.mutex);
      if (first_.at) return account;
      first_.at = std::chrono::steady_clock::now();
      first_.account = account;
    }
    first_.answered.notify_all();
    return account;
  }

 private:
  std::unique_ptr<ovp::ShotRecognizer> inner_;
  FirstAnswer& first_;
};

// The module's cold start as the logon screen sees it: SetUsageScenario starts the recognition
// thread, which reads the configuration, starts loading the models, opens the camera and takes
// its first shot, here at once (no pause before it) from a camera that shows `frame`. Returns
// the time to the first answer and that answer's account (1-based; 0 is a miss).
struct ColdStart {
  double answerMs = 0;
  int account = 0;
};
ColdStart RunColdStart(const cv::Mat& frame) {
  orvane::capture::SetCaptureSourceFactory([&frame](xml::XMLDocument&) -> orvane::capture::CaptureSourcePtr {
    return std::make_unique<orvane::capture::ScriptedCaptureSource>([&frame] { return frame; });
  });
  FirstAnswer first;
  ColdStart result;
  {
    ovp::MyCP provider;
    ovp::RecognitionEnvironment environment;
    environment.sleep = [](std::chrono::milliseconds) {};
    environment.makeRecognizer = [&first](xml::XMLDocument& document) {
      return std::unique_ptr<ovp::ShotRecognizer>(
          std::make_unique<ReportingRecognizer>(ovp::MakeModelRecognizer(document), first));
    };
    provider.SetRecognitionEnvironment(std::move(environment));
    const auto start = std::chrono::steady_clock::now();
    provider.SetUsageScenario(platform::CPUS_LOGON, 0);
    std::unique_lock lock(first.mutex);
    if (first.answered.wait_for(lock, std::chrono::minutes(2), [&first] { return first.at.has_value(); })) {
      result.answerMs = std::chrono::duration<double, std::milli>(*first.at - start).count();
      result.account = first.account;
    }
    lock.unlock();
    provider.UnAdvise();  // stops the run; the provider ends it for good as it goes
  }
  orvane::capture::SetCaptureSourceFactory(nullptr);
  return result;
}

// The installation for the cold start benchmarks: the shared tile, 15 accounts, a recognition
// thread.
Installation& ColdInstallation() {
  static Installation installation(0, 2);
  ::setenv("ORVANE_SYSROOT", installation.Root().c_str(), 1);
  return installation;
}

// The cold start: from SetUsageScenario to the first attempt's answer (at most 0.3 s: the
// models must be ready for the first shot) and whether that first attempt named the account on
// the camera (first_account = 15: it did not miss for models still loading).
void BM_ColdStartToFirstAnswer(benchmark::State& state) {
  if (!fs::exists(YaleDir())) {
    state.SkipWithError("face photographs not found (../shared/faces)");
    return;
  }
  Installation& installation = ColdInstallation();
  double answerMs = 0;
  int account = -1;
  for (auto _ : state) {
    const ColdStart run = RunColdStart(installation.Frame());
    answerMs += run.answerMs;
    if (account != 0) account = run.account;  // any miss shows
  }
  state.counters["first_answer_ms"] = answerMs / static_cast<double>(state.iterations());
  state.counters["target_ms"] = 300;
  state.counters["first_account"] = account;
  state.counters["config_MB"] = static_cast<double>(installation.ConfigSize()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ColdStartToFirstAnswer)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime();

// Set by main: this program's path, run again as a child for a fresh process's peak memory.
std::string selfPath;
constexpr std::string_view kColdStartChild = "--cold-start-child";

// The peak resident memory of a fresh process that does the cold start above (a logon module
// in its host), against the size of config.xml: at most 4 times that size.
void BM_ColdStartPeakMemory(benchmark::State& state) {
  if (!fs::exists(YaleDir())) {
    state.SkipWithError("face photographs not found (../shared/faces)");
    return;
  }
  Installation& installation = ColdInstallation();
  double peakKiB = 0;
  const std::string childArgument(kColdStartChild);
  for (auto _ : state) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl(selfPath.c_str(), selfPath.c_str(), childArgument.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("the cold start child failed");
      return;
    }
    peakKiB = std::max(peakKiB, static_cast<double>(usage.ru_maxrss));
  }
  const double configMiB = static_cast<double>(installation.ConfigSize()) / (1024.0 * 1024.0);
  state.counters["peak_MB"] = peakKiB / 1024.0;
  state.counters["config_MB"] = configMiB;
  state.counters["ratio"] = peakKiB / 1024.0 / configMiB;
  state.counters["target_ratio"] = 4;
}
BENCHMARK(BM_ColdStartPeakMemory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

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

int main(int argc, char** argv) {
  if (argc == 2 && argv[1] == kColdStartChild) {
    // The child of BM_ColdStartPeakMemory, in the installation its parent made (same
    // ORVANE_SYSROOT): succeeds when the first attempt names the account on the camera.
    const cv::Mat frame = cv::imread(SubjectFiles(kPeople).front().string(), cv::IMREAD_COLOR);
    return RunColdStart(frame).account == kPeople ? 0 : 1;
  }
  selfPath = fs::canonical("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
