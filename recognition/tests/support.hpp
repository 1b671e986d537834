#pragma once
// Shared helpers for the recognition tests: the Yale faces, a private system root, and small
// configuration documents with accounts and photographs.
#include <orvane/config/config.hpp>
#include <orvane/recognition/face_detector.hpp>
#include <orvane/recognition/models.hpp>
#include <orvane/xml/xml.hpp>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::recognition::testing {

namespace fs = std::filesystem;

inline fs::path YaleDir() { return fs::path(ORVANE_FACES_DIR) / "yale"; }

#define REQUIRE_YALE()                                                                  \
  do {                                                                                  \
    if (!std::filesystem::is_directory(::orvane::recognition::testing::YaleDir()))      \
      GTEST_SKIP() << "Yale face photographs not found in " << ORVANE_FACES_DIR         \
                   << " (set the CMake cache variable ORVANE_FACES_DIR)";               \
  } while (false)

// A Yale photograph as grayscale, e.g. Yale(1, "normal").
inline cv::Mat Yale(int subject, const std::string& condition) {
  const fs::path file =
      YaleDir() / cv::format("subject%02d", subject) / (condition + ".png");
  cv::Mat image = cv::imread(file.string(), cv::IMREAD_GRAYSCALE);
  EXPECT_FALSE(image.empty()) << file;
  return image;
}

// A subject's photographs, sorted by name.
inline std::vector<fs::path> SubjectFiles(int subject) {
  std::vector<fs::path> files;
  const fs::path folder = YaleDir() / cv::format("subject%02d", subject);
  if (fs::is_directory(folder)) {
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A system root of its own for every test: the configuration folder lives inside it.
class TempSystemRoot {
 public:
  TempSystemRoot() {
    std::string pattern = (fs::temp_directory_path() / "orvane-rec-test-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    fs::create_directories(root_ / "var" / "lib" / "orvane");
    setenv("ORVANE_SYSROOT", root_.c_str(), 1);
  }
  ~TempSystemRoot() {
    unsetenv("ORVANE_SYSROOT");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  TempSystemRoot(const TempSystemRoot&) = delete;
  TempSystemRoot& operator=(const TempSystemRoot&) = delete;

  fs::path ConfigFolder() const { return root_ / "var" / "lib" / "orvane"; }
  fs::path ConfigFile() const { return ConfigFolder() / "config.xml"; }

 private:
  fs::path root_;
};

// The face photograph stored for a picture file (detected, JPEG bytes).
inline std::vector<unsigned char> FacePhoto(const fs::path& file) {
  const auto face = DetectFace(cv::imread(file.string(), cv::IMREAD_GRAYSCALE));
  EXPECT_TRUE(face.has_value()) << file;
  return face ? EncodeFaceImage(*face) : std::vector<unsigned char>{};
}

// Appends an account with these photographs, as the user editor writes one.
inline xml::XMLElement& AddAccount(xml::XMLDocument& document, const std::string& user,
                                   const std::vector<std::vector<unsigned char>>& photos,
                                   int disabled = 0, int application = 0) {
  auto account = config::UsersElement(document).AddElement("u");
  account->FindVariable("u", true)->SetValue(user);
  account->FindVariable("d", true)->SetValue("");
  account->FindVariable("disabled", true)->SetValueInt(disabled);
  account->FindVariable("application", true)->SetValueInt(application);
  auto bitmaps = account->FindElement("bitmaps", true);
  for (const auto& photo : photos) bitmaps->AddElement("b")->AddContent("")->SetBinaryValue(photo);
  return *account;
}

// Face photographs of a Yale subject: `count` of its pictures from the `first` (name order).
inline std::vector<std::vector<unsigned char>> SubjectPhotos(int subject, std::size_t count,
                                                             std::size_t first = 0) {
  std::vector<std::vector<unsigned char>> photos;
  const std::vector<fs::path> files = SubjectFiles(subject);
  for (std::size_t i = first; i < first + count && i < files.size(); ++i) {
    photos.push_back(FacePhoto(files[i]));
  }
  return photos;
}

// Sets a `config` attribute to a text.
inline void SetConfig(xml::XMLDocument& document, const std::string& name,
                      const std::string& value) {
  config::ConfigElement(document).FindVariable(name, true)->SetValue(value);
}

// What FaceRecognizer::save writes for a model.
inline std::string SavedText(const cv::face::FaceRecognizer& recognizer) {
  cv::FileStorage storage(".xml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  storage << recognizer.getDefaultName() << "{";
  recognizer.write(storage);
  storage << "}";
  return storage.releaseAndGetString();
}

}  // namespace orvane::recognition::testing

namespace orvane::recognition::testing {

// Three accounts ("alice", "bob", "carol": Yale subjects 1, 2 and 3) trained on their first
// four photographs, shared by a test suite; the remaining photographs are probes. The
// algorithm threshold is high enough that Eigenfaces and Fisherfaces name somebody (their
// distances are in the thousands, so the default of 10 refuses every face).
class TrainedAccounts {
 public:
  static constexpr std::size_t kTrainedPhotos = 4;
  static constexpr int kThreshold = 1000000;

  TrainedAccounts() {
    AddAccount(document, "alice", SubjectPhotos(1, kTrainedPhotos));
    AddAccount(document, "bob", SubjectPhotos(2, kTrainedPhotos));
    AddAccount(document, "carol", SubjectPhotos(3, kTrainedPhotos));
    SetConfig(document, "threshold", std::to_string(kThreshold));
    TrainRecognizersForTests();
  }

  // A probe face of subject `subject` (a photograph not trained on, by index from the first
  // untrained one).
  static cv::Mat Probe(int subject, std::size_t index = 0) {
    const auto files = SubjectFiles(subject);
    const auto face =
        DetectFace(cv::imread(files.at(kTrainedPhotos + index).string(), cv::IMREAD_GRAYSCALE));
    EXPECT_TRUE(face.has_value());
    return face ? *face : cv::Mat();
  }

  TempSystemRoot root;
  xml::XMLDocument document{root.ConfigFile()};

 private:
  void TrainRecognizersForTests() { TrainRecognizers(document); }
};

}  // namespace orvane::recognition::testing
