// The XML library against pugixml and tinyxml2 on a realistic configuration document.
//
// At start-up the program builds, deterministically and in memory, a config.xml of about
// 70 MB as the management tools write it: 15 accounts with 12 base64 JPEG face photographs
// each, and a `train` element with the three recogniser models (Eigenfaces, Fisherfaces,
// local binary patterns histograms) in the layout OpenCV's XML persistence writes. Then it
// times parsing and writing that same text with each library, reports medians of five runs,
// and prints the ratios ours/peer and the memory a parsed document takes.
//
//   cmake --build build --target bench_xml && build/bench/bench_xml
//
// ORVANE_XML_BENCH_DUMP=<file> also writes the generated document to <file>.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>
#include <opencv2/imgcodecs.hpp>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "orvane/platform/paths.hpp"
#include "orvane/xml/xml.hpp"

// --- allocation accounting -------------------------------------------------------------------
// Every operator new/delete of the program is counted (usable size), so the memory our
// document takes can be measured exactly around a parse.

namespace {
// Running total of the usable bytes currently held through the replaced operators; relaxed
// ordering is enough because only the totals are read.
std::atomic<long long> g_heapNow{0};
// Highest value g_heapNow has reached since the last reset; MeasureParse resets it to the current
// level just before a parse.
std::atomic<long long> g_heapPeak{0};

// A zero-byte request is turned into a 1-byte one so that each new returns a distinct non-null
// pointer. The counted size is malloc_usable_size, not the requested size, so allocator rounding
// is included: a 20-byte request may count as 24.
void* CountedAlloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  // fetch_add returns the total before this block, so the usable size is added once more to get
  // the total that includes it.
  const long long now =
      g_heapNow.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed) +
      static_cast<long long>(malloc_usable_size(p));
  long long peak = g_heapPeak.load(std::memory_order_relaxed);
  // Raises the peak only while `now` is above it; on failure compare_exchange_weak reloads `peak`,
  // so a larger peak stored by another thread ends the loop.
  while (now > peak && !g_heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

// Subtracts the usable size of the same block that CountedAlloc added, which keeps g_heapNow
// balanced; deleting null changes nothing.
void CountedFree(void* p) noexcept {
  if (p == nullptr) return;
  g_heapNow.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

// These six replacements route the C++ allocations of this program, the pugixml, tinyxml2 and
// OpenCV ones included, through the counters. The sized deletes ignore their size argument and
// subtract the usable size, just as the unsized ones do.
void* operator new(std::size_t size) { return CountedAlloc(size); }
void* operator new[](std::size_t size) { return CountedAlloc(size); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }

namespace {

using orvane::xml::XMLDocument;
using orvane::xml::XMLElement;

// --- the document ----------------------------------------------------------------------------

constexpr int kAccounts = 15;
// 15 accounts x 12 photographs gives 180 samples. That is the number of labels, projections and
// histograms in each model.
constexpr int kPhotosPerAccount = 12;
constexpr int kSamples = kAccounts * kPhotosPerAccount;  // 180
// Pixel count of a 100 x 100 photograph, which is the length of the mean vector and of each
// eigenvector.
constexpr int kPixels = 100 * 100;

// A 100 x 100 grayscale face-sized JPEG: a gradient with soft blobs and sensor noise.
std::vector<unsigned char> MakePhoto(cv::RNG& rng) {
  // Brightness is `base` (60..190) plus a linear gradient of up to ±99 across the frame, plus a
  // Gaussian bump of height 40 centred at (50, 45). Thirty pixels from the centre the bump is
  // 40·e^-1 ≈ 14.7. saturate_cast clamps each sum into 0..255.
  cv::Mat image(100, 100, CV_8UC1);
  const double gx = rng.uniform(-1.0, 1.0);
  const double gy = rng.uniform(-1.0, 1.0);
  const double base = rng.uniform(60.0, 190.0);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 100; ++x) {
      const double dx = x - 50.0;
      const double dy = y - 45.0;
      const double face = 40.0 * std::exp(-(dx * dx + dy * dy) / 900.0);
      image.at<unsigned char>(y, x) = cv::saturate_cast<unsigned char>(base + gx * x + gy * y + face);
    }
  }
  // Signed noise with standard deviation 6. The add into CV_8UC1 saturates, so dark or bright
  // pixels do not wrap around.
  cv::Mat noise(100, 100, CV_8SC1);
  rng.fill(noise, cv::RNG::NORMAL, 0, 6);
  cv::Mat noisy;
  cv::add(image, noise, noisy, cv::noArray(), CV_8UC1);
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpg", noisy, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95});
  return jpeg;
}

cv::Mat RandomMat(cv::RNG& rng, int rows, int cols, int type, double mean, double stddev) {
  cv::Mat m(rows, cols, type);
  rng.fill(m, cv::RNG::NORMAL, mean, stddev);
  return m;
}

// Gives label 1 + i / 12: samples 0..11 get 1, sample 12 gets 2, and sample 179 gets 15.
cv::Mat Labels() {
  cv::Mat labels(kSamples, 1, CV_32SC1);
  for (int i = 0; i < kSamples; ++i) labels.at<int>(i) = 1 + i / kPhotosPerAccount;
  return labels;
}

// Writes an empty `labelsInfo` sequence.
void WriteLabelsInfo(cv::FileStorage& fs) {
  fs << "labelsInfo" << "[";
  fs << "]";
}

// The model file of an Eigenfaces or Fisherfaces recogniser as OpenCV writes it.
std::string SubspaceModel(cv::RNG& rng, int components) {
  // WRITE | MEMORY with a ".xml" name makes FileStorage produce XML text in memory, which
  // releaseAndGetString returns.
  cv::FileStorage fs(".xml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  // The largest finite double.
  fs << "threshold" << 1.7976931348623157e+308;
  fs << "num_components" << components;
  // The eigenvectors (10000 x components doubles, 1.8 million values for 180 components) make up
  // most of the document's size.
  fs << "mean" << RandomMat(rng, 1, kPixels, CV_64FC1, 128.0, 30.0);
  cv::Mat eigenvalues = RandomMat(rng, components, 1, CV_64FC1, 0.0, 1.0e6);
  // Eigenvalues drawn from a normal distribution are made non-negative.
  eigenvalues = cv::abs(eigenvalues);
  fs << "eigenvalues" << eigenvalues;
  fs << "eigenvectors" << RandomMat(rng, kPixels, components, CV_64FC1, 0.0, 0.01);
  fs << "projections" << "[";
  for (int i = 0; i < kSamples; ++i) fs << RandomMat(rng, 1, components, CV_64FC1, 0.0, 1000.0);
  fs << "]";
  fs << "labels" << Labels();
  WriteLabelsInfo(fs);
  return fs.releaseAndGetString();
}

// The model file of a local binary patterns histograms recogniser: 8 x 8 cells of 256 bins
// per sample, each cell normalised over its ~144 pixels, most bins empty.
std::string LbphModel(cv::RNG& rng) {
  cv::FileStorage fs(".xml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  fs << "radius" << 1 << "neighbors" << 8 << "grid_x" << 8 << "grid_y" << 8;
  fs << "threshold" << 1.7976931348623157e+308;
  fs << "histograms" << "[";
  for (int i = 0; i < kSamples; ++i) {
    // One row of 64 cells x 256 bins = 16384 floats, starting at zero.
    cv::Mat histogram = cv::Mat::zeros(1, 64 * 256, CV_32FC1);
    for (int cell = 0; cell < 64; ++cell) {
      for (int pixel = 0; pixel < 144; ++pixel) {
        // Uniform patterns dominate: draw from about 48 of the 256 bins.
        const int bin = (rng.uniform(0, 48) * 5 + cell) % 256;
        // 144 increments of 1/144 make each cell's bins add up to about 1.
        histogram.at<float>(cell * 256 + bin) += 1.0F / 144.0F;
      }
    }
    fs << histogram;
  }
  fs << "]";
  fs << "labels" << Labels();
  WriteLabelsInfo(fs);
  return fs.releaseAndGetString();
}

// Adds the root element of a model file to `train`, as a training run stores it.
void AddModel(XMLElement& train, const std::string& modelFile, const char* modelName) {
  // Parses the model text with our parser. The element AddElementCopy returns under `train` is
  // then tagged with `modelname`.
  const XMLDocument model(modelFile);
  auto element = train.AddElementCopy(model.GetRootElement());
  element->AddVariable("modelname", modelName);
}

std::string BuildConfiguration() {
  // The fixed seed makes the document identical on every run. Reordering any rng call below
  // changes the generated content.
  cv::RNG rng(20240611);
  XMLDocument document;
  XMLElement& root = document.GetRootElement();
  // The result is used without a null check, so FindElement with `true` is relied on to yield an
  // element.
  auto users = root.FindElement("users", true);
  for (int a = 0; a < kAccounts; ++a) {
    auto u = users->AddElement("u");
    u->AddVariable("u", "user" + std::to_string(a + 1));
    u->AddVariable("d", "WORKSTATION");
    // 180 random bytes stored as the binary value of the `p` attribute.
    std::vector<unsigned char> password(180);
    for (auto& b : password) b = static_cast<unsigned char>(rng.uniform(0, 256));
    u->AddVariable("p", "")->SetBinaryValue(password);
    u->AddVariable("disabled", "0");
    u->AddVariable("application", std::to_string(a % 3));
    u->AddVariable("failed", "0");
    auto bitmaps = u->FindElement("bitmaps", true);
    for (int p = 0; p < kPhotosPerAccount; ++p) {
      // Each JPEG becomes the binary value of the content added to a `b` element.
      bitmaps->AddElement("b")->AddContent("", 0)->SetBinaryValue(MakePhoto(rng));
    }
  }
  auto config = root.FindElement("config", true);
  for (const char* name : {"camera1", "camera2", "method"}) config->AddVariable(name, "0");
  config->AddVariable("threshold", "10");
  config->AddVariable("sim", "400");
  config->AddVariable("shots", "3");
  auto install = root.FindElement("install", true);
  install->AddVariable("mode", "1");
  auto train = root.FindElement("train", true);
  // The three models get 180 components, 14 components (15 classes minus one, the Fisherfaces
  // limit) and the LBPH histograms, tagged modelname "1", "2" and "3".
  AddModel(*train, SubspaceModel(rng, kSamples), "1");
  AddModel(*train, SubspaceModel(rng, kAccounts - 1), "2");
  AddModel(*train, LbphModel(rng), "3");
  return document.Serialize();
}

// The function-local static is built once, on first call; main calls this before running
// benchmarks, so generation is never timed.
const std::string& ConfigText() {
  static const std::string text = BuildConfiguration();
  return text;
}

// --- benchmarks ------------------------------------------------------------------------------

void OrvaneParse(benchmark::State& state) {
  const std::string& text = ConfigText();
  // The iteration times only construction and Parse. Destroying the document happens while timing
  // is paused, and the result goes to DoNotOptimize so the parse is kept.
  for (auto _ : state) {
    auto document = std::make_unique<XMLDocument>();
    const int result = document->Parse(text);
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    document.reset();
    state.ResumeTiming();
  }
  // Lets the report show parse throughput; only the parse benchmarks of our library and pugixml
  // set it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void OrvaneSerialize(benchmark::State& state) {
  // The text is parsed once outside the loop, so each iteration times Serialize alone.
  const XMLDocument document(ConfigText());
  for (auto _ : state) {
    std::string text = document.Serialize();
    benchmark::DoNotOptimize(text.data());
    state.PauseTiming();
    // Assigning an empty string frees the buffer while timing is paused, keeping deallocation out
    // of the measurement.
    text = std::string();
    state.ResumeTiming();
  }
}

void OrvaneLoadFile(benchmark::State& state) {
  // The document is written to a private temporary file once. Each iteration then times
  // construction from the path, which covers reading plus parsing. A failed Save skips the
  // benchmark.
  const auto file = orvane::platform::PrivateTempDir() / "config.xml";
  if (XMLDocument(ConfigText()).Save(file) != 0) {
    state.SkipWithError("cannot write the document");
    return;
  }
  for (auto _ : state) {
    auto document = std::make_unique<XMLDocument>(file);
    benchmark::DoNotOptimize(document.get());
    state.PauseTiming();
    document.reset();
    state.ResumeTiming();
  }
}

void PugixmlParse(benchmark::State& state) {
  const std::string& text = ConfigText();
  for (auto _ : state) {
    auto document = std::make_unique<pugi::xml_document>();
    const pugi::xml_parse_result result = document->load_buffer(text.data(), text.size());
    // A failed parse marks the benchmark as errored with pugixml's description of the failure.
    if (!result) state.SkipWithError(result.description());
    state.PauseTiming();
    document.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Collects pugixml's output into one string, so the comparison is with Serialize, which also
// returns a string.
struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, std::size_t size) override {
    text.append(static_cast<const char*>(data), size);
  }
};

void PugixmlSave(benchmark::State& state) {
  pugi::xml_document document;
  // The parse is not timed; only save is.
  document.load_buffer(ConfigText().data(), ConfigText().size());
  for (auto _ : state) {
    StringWriter writer;
    document.save(writer);
    benchmark::DoNotOptimize(writer.text.data());
    state.PauseTiming();
    writer.text = std::string();
    state.ResumeTiming();
  }
}

void Tinyxml2Parse(benchmark::State& state) {
  const std::string& text = ConfigText();
  for (auto _ : state) {
    auto document = std::make_unique<tinyxml2::XMLDocument>();
    if (document->Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
      state.SkipWithError("tinyxml2 cannot parse the document");
    }
    state.PauseTiming();
    document.reset();
    state.ResumeTiming();
  }
}

void Tinyxml2Print(benchmark::State& state) {
  tinyxml2::XMLDocument document;
  document.Parse(ConfigText().data(), ConfigText().size());
  for (auto _ : state) {
    // A fresh printer each iteration; its buffer is freed while timing is paused.
    auto printer = std::make_unique<tinyxml2::XMLPrinter>();
    document.Print(printer.get());
    benchmark::DoNotOptimize(printer->CStr());
    state.PauseTiming();
    printer.reset();
    state.ResumeTiming();
  }
}

// One iteration per repetition, five repetitions, wall-clock time in milliseconds. Only the
// aggregates are reported, and among them is the median that MedianReporter keeps.
#define ORVANE_XML_BENCHMARK(function)                                                       \
  BENCHMARK(function)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5) \
      ->ReportAggregatesOnly(true)

ORVANE_XML_BENCHMARK(OrvaneParse);
ORVANE_XML_BENCHMARK(PugixmlParse);
ORVANE_XML_BENCHMARK(Tinyxml2Parse);
ORVANE_XML_BENCHMARK(OrvaneSerialize);
ORVANE_XML_BENCHMARK(Tinyxml2Print);
ORVANE_XML_BENCHMARK(PugixmlSave);
ORVANE_XML_BENCHMARK(OrvaneLoadFile);

// --- summary ---------------------------------------------------------------------------------

// The console report, keeping each benchmark's median time.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  // Keeps the median's adjusted real time (in the run's unit, milliseconds here) under the plain
  // function name that PrintRatio looks up, then prints as the console reporter does.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median") medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns 0 for a benchmark that produced no median, for example one that was filtered out.
  // PrintRatio treats 0 as absent.
  [[nodiscard]] double Median(const std::string& name) const {
    const auto it = medians_.find(name);
    return it == medians_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> medians_;
};

struct MemoryUse {
  long long peak;      // most bytes allocated at once during the parse
  long long retained;  // bytes the parsed document holds
};

// Resetting the peak to the current level makes `peak - before` the parse's own high-water mark.
// `retained` is read after construction and before the document is freed. Allocations by other
// threads in this window would also be counted.
MemoryUse MeasureParse(const std::string& text) {
  const long long before = g_heapNow.load();
  g_heapPeak.store(before);
  auto document = std::make_unique<XMLDocument>(text);
  const MemoryUse use{g_heapPeak.load() - before, g_heapNow.load() - before};
  document.reset();
  return use;
}

// Prints a/b, for example 120 ms / 100 ms = 1.20x, which fails a target of 1.0. A target of 0
// prints no verdict, and a missing median prints nothing.
void PrintRatio(const MedianReporter& reporter, const char* what, const char* ours,
                const char* peer, double target) {
  const double a = reporter.Median(ours);
  const double b = reporter.Median(peer);
  if (a <= 0 || b <= 0) return;
  std::printf("  %-38s %8.1f ms / %8.1f ms = %5.2fx", what, a, b, a / b);
  if (target > 0) std::printf("   (target <= %.1fx: %s)", target, a / b <= target ? "met" : "NOT met");
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Benchmark flags are consumed by Initialize; any argument left over makes the program exit with
  // 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Builds the document before any benchmark runs.
  const std::string& text = ConfigText();
  const double megabytes = static_cast<double>(text.size()) / 1e6;
  std::printf("config.xml: %.1f MB (%d accounts x %d photographs, three trained models)\n",
              megabytes, kAccounts, kPhotosPerAccount);
  // ORVANE_XML_BENCH_DUMP=<file> writes the generated document out for inspection.
  if (const char* dump = std::getenv("ORVANE_XML_BENCH_DUMP")) {
    // If the dump file cannot be opened, it is skipped silently.
    if (std::FILE* out = std::fopen(dump, "wb")) {
      std::fwrite(text.data(), 1, text.size(), out);
      std::fclose(out);
    }
  }

  // Colours and default output on a terminal, tabular output otherwise.
  MedianReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Measured after the benchmarks, with a separate parse.
  const MemoryUse memory = MeasureParse(text);
  std::printf("\nMedians, ours / peer:\n");
  PrintRatio(reporter, "parse: Orvane / pugixml", "OrvaneParse", "PugixmlParse", 1.0);
  PrintRatio(reporter, "serialize: Orvane / tinyxml2 print", "OrvaneSerialize", "Tinyxml2Print", 1.0);
  PrintRatio(reporter, "parse: Orvane / tinyxml2", "OrvaneParse", "Tinyxml2Parse", 0);
  PrintRatio(reporter, "serialize: Orvane / pugixml save", "OrvaneSerialize", "PugixmlSave", 0);
  // Peak heap over file size: for example, a 180 MB peak on a 70 MB file is 2.57x, which meets the
  // 3.0x target.
  const double peakRatio = static_cast<double>(memory.peak) / static_cast<double>(text.size());
  std::printf("Memory of a parsed document (heap, over the file size of %.1f MB):\n", megabytes);
  std::printf("  peak during parse %.1f MB = %.2fx   (target <= 3.0x: %s)\n",
              static_cast<double>(memory.peak) / 1e6, peakRatio, peakRatio <= 3.0 ? "met" : "NOT met");
  std::printf("  held by the document %.1f MB = %.2fx\n", static_cast<double>(memory.retained) / 1e6,
              static_cast<double>(memory.retained) / static_cast<double>(text.size()));
  benchmark::Shutdown();
  return 0;
}
