// Face recognition timings on the Yale faces: detection on a camera-sized frame, one
// recognition attempt, training, and loading the models (cold, cached, and OpenCV's own read of
// the same models from files for comparison, in one run: the cold load is to take at most 0.2x
// of OpenCV's time).
#include <orvane/config/config.hpp>
#include <orvane/recognition/decision.hpp>
#include <orvane/recognition/embedding.hpp>
#include <orvane/recognition/embedding_model.hpp>
#include <orvane/recognition/face_detector.hpp>
#include <orvane/recognition/models.hpp>
#include <orvane/recognition/prediction.hpp>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace rec = orvane::recognition;
namespace xml = orvane::xml;
namespace config = orvane::config;

namespace {

constexpr int kPeople = 15;
constexpr std::size_t kPhotosPerPerson = 11;
// High enough that Eigenfaces and Fisherfaces name someone, so every similarity test runs.
constexpr int kNamingThreshold = 1000000;

fs::path YaleDir() { return fs::path(ORVANE_FACES_DIR) / "yale"; }

std::vector<fs::path> SubjectFiles(int subject) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(YaleDir() / cv::format("subject%02d", subject))) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A 640 x 480 camera-like frame with one Yale face in the middle.
cv::Mat CameraFrame() {
  const cv::Mat yale = cv::imread((YaleDir() / "subject02" / "wink.png").string(), cv::IMREAD_GRAYSCALE);
  cv::Mat frame(480, 640, CV_8UC1, cv::Scalar(110));
  yale.copyTo(frame(cv::Rect((640 - yale.cols) / 2, (480 - yale.rows) / 2, yale.cols, yale.rows)));
  return frame;
}

// The accounts of 15 people with 11 face photographs each, trained once.
struct TrainedSet {
  explicit TrainedSet(int threshold) {
    config::ConfigElement(document).FindVariable("threshold", true)->SetValueInt(threshold);
    xml::XMLElement& users = config::UsersElement(document);
    for (int subject = 1; subject <= kPeople; ++subject) {
      auto account = users.AddElement("u");
      account->FindVariable("u", true)->SetValue(cv::format("subject%02d", subject));
      auto bitmaps = account->FindElement("bitmaps", true);
      const auto files = SubjectFiles(subject);
      for (std::size_t i = 0; i < kPhotosPerPerson && i < files.size(); ++i) {
        const auto face = rec::DetectFace(rec::LoadGrayscaleImage(files[i]));
        if (face) bitmaps->AddElement("b")->AddContent("")->SetBinaryValue(rec::EncodeFaceImage(*face));
      }
    }
    rec::TrainRecognizers(document);  // a document without a file: nothing is written
    models = rec::LoadRecognizers(document, threshold);
  }
  xml::XMLDocument document;
  rec::ModelSet models;
};

TrainedSet& Trained() {
  static TrainedSet set(kNamingThreshold);
  return set;
}

void BM_DetectFace_640x480(benchmark::State& state) {
  const cv::Mat frame = CameraFrame();
  for (auto _ : state) benchmark::DoNotOptimize(rec::DetectFace(frame));
}
BENCHMARK(BM_DetectFace_640x480)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// OpenCV's own classifier on the same frame with the same arguments: the yardstick for the
// detector, which finds the same faces.
void BM_OpenCvDetectMultiScale_640x480(benchmark::State& state) {
  const cv::Mat frame = CameraFrame();
  cv::CascadeClassifier classifier(ORVANE_FACE_CASCADE_FILE);
  if (classifier.empty()) {
    state.SkipWithError("the face cascade could not be read");
    return;
  }
  std::vector<cv::Rect> faces;
  for (auto _ : state) {
    classifier.detectMultiScale(frame, faces, 1.1, 3, 0, cv::Size(rec::kFaceSize, rec::kFaceSize));
    benchmark::DoNotOptimize(faces.data());
  }
}
BENCHMARK(BM_OpenCvDetectMultiScale_640x480)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The models' part of an attempt: predict with all three, confidence and similarity tests.
void BM_PredictFace_AllModels(benchmark::State& state) {
  TrainedSet& set = Trained();
  const auto face = rec::DetectFace(CameraFrame());
  const rec::AcceptanceSettings settings{400, true};
  for (auto _ : state) {
    benchmark::DoNotOptimize(rec::PredictFace(*face, set.models, settings, rec::ConfidenceTest::kSwitched));
  }
}
BENCHMARK(BM_PredictFace_AllModels)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// One attempt: detect, predict with all three models, confidence and similarity tests.
void BM_RecognitionAttempt_AllModels(benchmark::State& state) {
  TrainedSet& set = Trained();
  const cv::Mat frame = CameraFrame();
  const rec::AcceptanceSettings settings{400, true};
  for (auto _ : state) {
    const auto face = rec::DetectFace(frame);
    benchmark::DoNotOptimize(rec::PredictFace(*face, set.models, settings, rec::ConfidenceTest::kSwitched));
  }
}
BENCHMARK(BM_RecognitionAttempt_AllModels)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The same attempt decided by the logon rule for the shared tile ("All methods").
void BM_RecognitionAttempt_LogonRule(benchmark::State& state) {
  TrainedSet& set = Trained();
  const cv::Mat frame = CameraFrame();
  const rec::DecisionSettings settings{{400, true}, 0};
  const auto accounts = rec::ReadAccountInfos(set.document);
  for (auto _ : state) {
    const auto face = rec::DetectFace(frame);
    benchmark::DoNotOptimize(
        rec::DecideFace(*face, set.models, settings, accounts, rec::TileFilter::SharedTile(false)));
  }
}
BENCHMARK(BM_RecognitionAttempt_LogonRule)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// One attempt by face embeddings (method 4) on one core: detect on the frame, cut the chip, run
// the network and find the nearest of the 15 x 11 stored descriptors.
void BM_RecognitionAttempt_Embeddings(benchmark::State& state) {
  TrainedSet& set = Trained();
  if (set.models.empty() || set.models.back().method != rec::Method::kEmbeddings) {
    const std::string reason = rec::CheckEmbeddingAvailability().reason;
    state.SkipWithError(("face embeddings unavailable: " + reason).c_str());
    return;
  }
  const cv::Mat frame = CameraFrame();
  const rec::DecisionSettings settings{{400, true}, static_cast<int>(rec::Method::kEmbeddings)};
  const auto accounts = rec::ReadAccountInfos(set.document);
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  for (auto _ : state) {
    const auto face = rec::DetectFace(frame);
    benchmark::DoNotOptimize(
        rec::DecideFace(*face, set.models, settings, accounts, rec::TileFilter::SharedTile(false)));
  }
  cv::setNumThreads(threads);
}
BENCHMARK(BM_RecognitionAttempt_Embeddings)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The resident memory of this process in bytes.
double ResidentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Loading the network from its files (reading, hashing, dequantising, building, one warm-up
// run), and the memory a loaded network holds (counter added_MB, measured on the first load).
void BM_LoadEmbeddingNetwork(benchmark::State& state) {
  const fs::path folder = rec::EmbeddingModelFolder();
  double added = -1.0;
  for (auto _ : state) {
    const double before = ResidentBytes();
    const rec::EmbeddingNetwork::Loaded loaded = rec::EmbeddingNetwork::Load(folder);
    if (!loaded.network) {
      state.SkipWithError(loaded.error.c_str());
      return;
    }
    if (added < 0) added = (ResidentBytes() - before) / (1024.0 * 1024.0);
    benchmark::DoNotOptimize(loaded.network.get());
  }
  state.counters["added_MB"] = added;
}
BENCHMARK(BM_LoadEmbeddingNetwork)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

// Processor time of the whole process (every thread), in seconds.
double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Training after a change with all 15 x 11 photographs, held-out thresholds included. Target:
// at most 2 s of wall time on two cores. cpu_s is the processor time of every thread: on a busy
// machine the wall time grows with the load, and cpu_s / cores is what an idle machine needs.
void BM_TrainRecognizers(benchmark::State& state) {
  TrainedSet& set = Trained();
  double cpu = 0;
  for (auto _ : state) {
    const double start = ProcessCpuSeconds();
    benchmark::DoNotOptimize(rec::TrainRecognizers(set.document));
    cpu += ProcessCpuSeconds() - start;
  }
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["cores"] = std::thread::hardware_concurrency();
  state.counters["target_wall_s"] = 2.0;
}
BENCHMARK(BM_TrainRecognizers)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

void BM_LoadRecognizers_Cold(benchmark::State& state) {
  TrainedSet& set = Trained();
  for (auto _ : state) benchmark::DoNotOptimize(rec::LoadRecognizers(set.document, kNamingThreshold));
}
BENCHMARK(BM_LoadRecognizers_Cold)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime();

void BM_LoadRecognizers_Cached(benchmark::State& state) {
  TrainedSet& set = Trained();
  rec::ModelSetCache cache;
  cache.Load(set.document, kNamingThreshold);
  for (auto _ : state) benchmark::DoNotOptimize(cache.Load(set.document, kNamingThreshold));
}
BENCHMARK(BM_LoadRecognizers_Cached)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// OpenCV alone reading the same three models from files: the yardstick for the cold load.
void BM_OpenCvReadModelFiles(benchmark::State& state) {
  TrainedSet& set = Trained();
  const fs::path folder = fs::temp_directory_path() / "orvane-bench-models";
  fs::create_directories(folder);
  std::vector<std::pair<rec::Method, fs::path>> files;
  for (const rec::LoadedModel& model : set.models) {
    const fs::path file = folder / (std::to_string(static_cast<int>(model.method)) + ".xml");
    model.recognizer->save(file.string());
    files.emplace_back(model.method, file);
  }
  for (auto _ : state) {
    for (const auto& [method, file] : files) {
      const cv::Ptr<cv::face::FaceRecognizer> recognizer = rec::CreateRecognizer(method, kNamingThreshold);
      const cv::FileStorage storage(file.string(), cv::FileStorage::READ);
      recognizer->read(storage.getFirstTopLevelNode());
      benchmark::DoNotOptimize(recognizer.get());
    }
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_OpenCvReadModelFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

// The cold load against its yardstick in one iteration, so that both see the same machine: the
// three models loaded from the document (LoadRecognizers, wall time: it reads them at once) and
// OpenCV reading the same models from files. Counters: both times, their ratio and its target.
void BM_ColdLoadVsOpenCv(benchmark::State& state) {
  constexpr double kTargetRatio = 0.2;
  TrainedSet& set = Trained();
  const fs::path folder = fs::temp_directory_path() / "orvane-bench-models-pair";
  fs::create_directories(folder);
  std::vector<std::pair<rec::Method, fs::path>> files;
  for (const rec::LoadedModel& model : set.models) {
    if (model.method == rec::Method::kEmbeddings) continue;
    const fs::path file = folder / (std::to_string(static_cast<int>(model.method)) + ".xml");
    model.recognizer->save(file.string());
    files.emplace_back(model.method, file);
  }
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  double ours = 0;
  double opencv = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const auto& [method, file] : files) {
      const cv::Ptr<cv::face::FaceRecognizer> recognizer = rec::CreateRecognizer(method, kNamingThreshold);
      const cv::FileStorage storage(file.string(), cv::FileStorage::READ);
      recognizer->read(storage.getFirstTopLevelNode());
      benchmark::DoNotOptimize(recognizer.get());
    }
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(rec::LoadRecognizers(set.document, kNamingThreshold));
    const auto end = Clock::now();
    opencv += ms(middle - start);
    ours += ms(end - middle);
  }
  fs::remove_all(folder);
  state.counters["load_ms"] = ours / static_cast<double>(state.iterations());
  state.counters["opencv_ms"] = opencv / static_cast<double>(state.iterations());
  state.counters["ratio"] = opencv > 0 ? ours / opencv : 0;
  state.counters["target_ratio"] = kTargetRatio;
}
BENCHMARK(BM_ColdLoadVsOpenCv)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!fs::is_directory(YaleDir())) {
    std::cout << "Yale face photographs not found in " << YaleDir().string()
              << ": the recognition benchmarks are skipped.\n";
    return 0;
  }
  // DetectFace rewrites hc.xml in the configuration folder: keep it in a scratch system root.
  std::string root = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) return 1;
  setenv("ORVANE_SYSROOT", root.c_str(), 1);
  fs::create_directories(fs::path(root) / "var" / "lib" / "orvane");

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(root);
  return 0;
}
