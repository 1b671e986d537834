// The face-embedding network against the package's own JavaScript output, and the loader's
// refusal of missing, damaged and altered model files.
#include <orvane/recognition/embedding.hpp>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::recognition {
namespace {
namespace fs = std::filesystem;

// Paths come from the ORVANE_TEST_* macros; the model folder must hold the manifest and shard, and
// the faces folder the Yale photographs used by YaleChip.
const fs::path kModelDir = ORVANE_TEST_MODEL_DIR;
const fs::path kFacesDir = ORVANE_TEST_FACES_DIR;
const fs::path kReferenceFile = fs::path(ORVANE_TEST_DATA_DIR) / "embedding_reference.txt";

// The descriptors of tests/data/embedding_reference.txt were computed once by the package's own
// JavaScript (face-api 1.7.15 on TensorFlow.js's CPU backend, computeFaceDescriptor on the same
// 150 x 150 RGB pixels; scripts/embedding-reference.mjs), and must agree to this much per number.
constexpr float kReferenceTolerance = 1e-5f;

// True only when both model files exist, so tests that need the model skip instead of failing when
// either is absent.
bool ModelPresent() {
  return fs::exists(kModelDir / kEmbeddingManifestName) && fs::exists(kModelDir / kEmbeddingShardName);
}

// Expands to an unbraced if statement, so it must stand as a whole statement at the top of a test
// body; GTEST_SKIP returns from the test, so nothing after it runs without the model.
#define SKIP_WITHOUT_MODEL()                                                                    \
  if (!ModelPresent())                                                                          \
  GTEST_SKIP() << "the face-embedding model is not in " << kModelDir                            \
               << " (scripts/fetch-model.sh " << kModelDir << " fetches it)"

// A drawn face: coloured background gradient, a skin-coloured oval, eyes, brows, nose and mouth.
cv::Mat DrawnFace() {
  // Background: the three channels vary with the column, half the row and the row, so different
  // regions of the chip never share a colour.
  cv::Mat chip(kChipSize, kChipSize, CV_8UC3);
  for (int y = 0; y < kChipSize; ++y) {
    for (int x = 0; x < kChipSize; ++x) {
      chip.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(40 + x), static_cast<uchar>(60 + y / 2),
                                           static_cast<uchar>(200 - y));
    }
  }
  // Coordinates are fixed pixels laid out around (75, 80), which suits the 150 × 150 chip the
  // reference file was computed on.
  const cv::Point centre(75, 80);
  cv::ellipse(chip, centre, cv::Size(45, 60), 0, 0, 360, cv::Scalar(224, 180, 150), cv::FILLED);
  // side -1 draws the left eye, pupil and brow, side 1 the right, mirrored about column 75.
  for (const int side : {-1, 1}) {
    cv::ellipse(chip, cv::Point(75 + side * 20, 65), cv::Size(10, 5), 0, 0, 360,
                cv::Scalar(250, 250, 250), cv::FILLED);
    cv::circle(chip, cv::Point(75 + side * 20, 65), 4, cv::Scalar(60, 40, 30), cv::FILLED);
    cv::line(chip, cv::Point(75 + side * 10, 52), cv::Point(75 + side * 32, 50), cv::Scalar(70, 50, 40), 3);
  }
  cv::line(chip, cv::Point(75, 70), cv::Point(70, 95), cv::Scalar(180, 130, 110), 2);
  // Angles 0 to 180 draw only the lower half of the ellipse, a curved mouth 3 pixels thick.
  cv::ellipse(chip, cv::Point(75, 112), cv::Size(18, 7), 0, 0, 180, cv::Scalar(150, 60, 60), 3);
  return chip;
}

// A fixed square around the face of a Yale photograph, grey in all three channels.
cv::Mat YaleChip(const std::string& relative, cv::Rect square) {
  // An unreadable or missing photograph gives an empty Mat, which is returned as an empty chip so
  // callers can skip it.
  const cv::Mat grey = cv::imread((kFacesDir / relative).string(), cv::IMREAD_GRAYSCALE);
  if (grey.empty()) return {};
  cv::Mat resized;
  // The square must lie inside the photograph or the region throws; INTER_AREA averages when
  // shrinking, as from 170 pixels in yale12.
  cv::resize(grey(square), resized, cv::Size(kChipSize, kChipSize), 0, 0, cv::INTER_AREA);
  cv::Mat chip;
  // Gray is copied into all three channels, since Compute refuses one-channel chips.
  cv::cvtColor(resized, chip, cv::COLOR_GRAY2RGB);
  return chip;
}

// The name keys a line of the reference file and the .rgb file written for it; make builds the
// chip only when called.
struct ReferenceChip {
  std::string name;
  std::function<cv::Mat()> make;
};

// Built once on first call; the comparing test demands as many reference lines as entries here, so
// a new chip needs a regenerated reference file.
const std::vector<ReferenceChip>& ReferenceChips() {
  static const std::vector<ReferenceChip> chips = {
      {"drawn", DrawnFace},
      {"yale01", [] { return YaleChip("yale/subject01/normal.png", {90, 40, 150, 150}); }},
      {"yale07", [] { return YaleChip("yale/subject07/happy.png", {85, 45, 150, 150}); }},
      {"yale12", [] { return YaleChip("yale/subject12/glasses.png", {80, 30, 170, 170}); }},
  };
  return chips;
}

// Each line is a name then whitespace-separated floats; a repeated name keeps its last line, a
// blank line stores an empty name with no values, and a missing file gives an empty map.
std::map<std::string, std::vector<float>> ReadReference() {
  std::map<std::string, std::vector<float>> reference;
  std::ifstream in(kReferenceFile);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    // Reading stops at the first token that is not a float, so anything after it on the line is
    // dropped.
    std::vector<float> values{std::istream_iterator<float>(fields), std::istream_iterator<float>()};
    reference[name] = values;
  }
  return reference;
}

// Writes the reference chips as raw RGB files for scripts/embedding-reference.mjs. Run once by
// hand: ORVANE_CHIP_DIR=/tmp/chips recognition_tests --gtest_also_run_disabled_tests
// --gtest_filter='*WriteReferenceChips*'
TEST(EmbeddingNetworkTest, DISABLED_WriteReferenceChips) {
  // Disabled tests run only when asked for, so the normal suite never writes these files.
  const char* folder = std::getenv("ORVANE_CHIP_DIR");
  ASSERT_NE(folder, nullptr) << "set ORVANE_CHIP_DIR";
  for (const ReferenceChip& chip : ReferenceChips()) {
    const cv::Mat pixels = chip.make();
    // Yale chips whose photographs are absent get no file.
    if (pixels.empty()) continue;
    std::ofstream out(fs::path(folder) / (chip.name + ".rgb"), std::ios::binary);
    // Writes total() × 3 bytes, the three 8-bit channels row by row with no header; this relies on
    // the chip being one continuous block, as the chips made above are.
    out.write(reinterpret_cast<const char*>(pixels.data), static_cast<std::streamsize>(pixels.total() * 3));
  }
}

// Loads the model once for the whole suite; both tests only read it.
class EmbeddingNetworkLoaded : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Left null when the model is absent; each test runs SKIP_WITHOUT_MODEL before touching
    // loaded_, so the null is not dereferenced.
    if (ModelPresent()) loaded_ = new EmbeddingNetwork::Loaded(EmbeddingNetwork::Load(kModelDir));
  }
  static void TearDownTestSuite() {
    delete loaded_;
    loaded_ = nullptr;
  }
  static EmbeddingNetwork::Loaded* loaded_;
};
EmbeddingNetwork::Loaded* EmbeddingNetworkLoaded::loaded_ = nullptr;

TEST_F(EmbeddingNetworkLoaded, MatchesThePackagesOwnDescriptors) {
  SKIP_WITHOUT_MODEL();
  // A failed load leaves network empty, and its error text becomes the failure message.
  ASSERT_TRUE(loaded_->network) << loaded_->error;
  const auto reference = ReadReference();
  // Catches a stale or missing fixture: a missing reference file gives size 0.
  ASSERT_EQ(reference.size(), ReferenceChips().size()) << "fixture " << kReferenceFile;
  int compared = 0;
  for (const ReferenceChip& chip : ReferenceChips()) {
    SCOPED_TRACE(chip.name);
    const cv::Mat pixels = chip.make();
    // A missing photograph is reported on stdout and skipped, not failed; DrawnFace never returns
    // empty, so the final count check still has one chip.
    if (pixels.empty()) {
      std::cout << "[ SKIPPED  ] chip " << chip.name << ": the face photographs are not in " << kFacesDir
                << "\n";
      continue;
    }
    const Descriptor descriptor = loaded_->network->Compute(pixels);
    const std::vector<float>& expected = reference.at(chip.name);
    // Lengths must agree before the element loop, so a network of another size fails here instead
    // of reading past expected.
    ASSERT_EQ(expected.size(), descriptor.size());
    for (std::size_t i = 0; i < descriptor.size(); ++i) {
      // Stops at the first element off by more than kReferenceTolerance, reporting its index.
      ASSERT_NEAR(descriptor[i], expected[i], kReferenceTolerance) << "element " << i;
    }
    ++compared;
  }
  EXPECT_GE(compared, 1);
}

TEST_F(EmbeddingNetworkLoaded, RefusesChipsOfAnotherForm) {
  SKIP_WITHOUT_MODEL();
  ASSERT_TRUE(loaded_->network) << loaded_->error;
  // Empty, 100 × 100, one channel and float pixels: each of these four must throw cv::Exception
  // instead of giving a descriptor.
  const cv::Mat wrong[] = {cv::Mat(), cv::Mat(100, 100, CV_8UC3), cv::Mat(kChipSize, kChipSize, CV_8UC1),
                           cv::Mat(kChipSize, kChipSize, CV_32FC3)};
  for (const cv::Mat& chip : wrong) EXPECT_THROW(loaded_->network->Compute(chip), cv::Exception);
}

// Binary mode keeps every byte as stored; a missing file gives an empty string.
std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Only the first occurrence is replaced; if from is absent the text comes back unchanged and the
// case would not alter the manifest.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Damaged or altered files: each is refused with a message, never loaded.
TEST(EmbeddingNetworkTest, RefusesDamagedModels) {
  SKIP_WITHOUT_MODEL();
  // Both files are held in memory so each case alters its own copy and loads it with FromBytes,
  // without touching disk.
  const std::string manifest = ReadText(kModelDir / kEmbeddingManifestName);
  const std::string shardText = ReadText(kModelDir / kEmbeddingShardName);
  const std::vector<unsigned char> shard(shardText.begin(), shardText.end());
  struct Case {
    std::string name;
    std::string manifest;
    std::vector<unsigned char> shard;
    std::string expected;  // part of the message
  };
  // One byte short and one byte long: the shard length must match the manifest exactly in both
  // directions.
  std::vector<unsigned char> shortShard(shard.begin(), shard.end() - 1);
  std::vector<unsigned char> longShard = shard;
  longShard.push_back(0);
  // expected is a substring of the error; the empty string is found in any message, so that case
  // only demands that loading fail.
  const Case cases[] = {
      {"truncated manifest", manifest.substr(0, manifest.size() / 2), shard, "JSON"},
      {"empty manifest", "", shard, "JSON"},
      {"manifest not an array of groups", "{\"a\":1}", shard, "one group"},
      {"truncated shard", manifest, shortShard, "shorter"},
      {"shard too long", manifest, longShard, "longer"},
      {"empty shard", manifest, {}, "shorter"},
      {"filter shape transposed", Replace(manifest, "[7,7,3,32]", "[7,7,32,3]"), shard, "wrong shape"},
      // Later tensors are read from the wrong place: whatever they hold, the load fails.
      {"smaller filter", Replace(manifest, "[7,7,3,32]", "[7,7,3,16]"), shard, ""},
      {"renamed tensor", Replace(manifest, "\"fc\"", "\"fc2\""), shard, "no tensor fc"},
      {"another shard", Replace(manifest, "face_recognition_model.bin", "other.bin"), shard, "shard"},
      {"not float32", Replace(manifest, "\"float32\"", "\"int32\""), shard, "float32"},
      {"huge shape", Replace(manifest, "[7,7,3,32]", "[7,7,3,99999999]"), shard, "impossible"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EmbeddingNetwork::Loaded loaded = EmbeddingNetwork::FromBytes(c.manifest, c.shard);
    EXPECT_EQ(loaded.network, nullptr);
    EXPECT_NE(loaded.error.find(c.expected), std::string::npos) << loaded.error;
  }
}

// Files on disk: missing or altered ones fail the load with a message naming the problem.
TEST(EmbeddingNetworkTest, RefusesMissingOrAlteredFiles) {
  SKIP_WITHOUT_MODEL();
  // The process id keeps two runs at once from sharing the folder.
  const fs::path folder = fs::temp_directory_path() / ("orvane-model-test-" + std::to_string(getpid()));
  fs::create_directories(folder);
  // Restores both files from the model folder, overwriting whatever an earlier step changed.
  const auto copy = [&] {
    for (const auto name : {kEmbeddingManifestName, kEmbeddingShardName}) {
      fs::copy_file(kModelDir / name, folder / name, fs::copy_options::overwrite_existing);
    }
  };
  copy();
  EXPECT_TRUE(EmbeddingNetwork::Load(folder).network) << "an intact copy loads";

  fs::remove(folder / kEmbeddingShardName);
  EXPECT_NE(EmbeddingNetwork::Load(folder).error.find("missing"), std::string::npos);

  copy();
  {
    // One weight byte changed: the format still reads, the hash does not match.
    std::fstream shard(folder / kEmbeddingShardName, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 1000 lies inside a shard of more than 1000 bytes, so the size is unchanged and only
    // the hash can reveal the change; the closing brace closes the stream so the byte reaches the
    // file before Load reads it.
    shard.seekp(1000);
    shard.put('\x7f');
  }
  const EmbeddingNetwork::Loaded altered = EmbeddingNetwork::Load(folder);
  EXPECT_EQ(altered.network, nullptr);
  EXPECT_NE(altered.error.find("SHA-256"), std::string::npos) << altered.error;
  // EXPECT failures do not leave the test, so the folder is removed even when a check above fails.
  fs::remove_all(folder);
}

TEST(EmbeddingNetworkTest, DescriptorDistanceIsEuclidean) {
  // Value-initialised: every element is zero.
  Descriptor a{};
  Descriptor b{};
  b[0] = 3.0f;
  b[127] = 4.0f;
  // 3 and 4 on two axes give sqrt(9 + 16) = 5, the square root of summed squared differences;
  // b[127] needs at least 128 elements.
  EXPECT_DOUBLE_EQ(DescriptorDistance(a, b), 5.0);
  EXPECT_DOUBLE_EQ(DescriptorDistance(b, b), 0.0);
}

}  // namespace
}  // namespace orvane::recognition
