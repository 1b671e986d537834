#include <orvane/recognition/face_detector.hpp>

#include "haar_cascade.hpp"

#include <orvane/platform/paths.hpp>
#include <orvane/platform/resources.hpp>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace orvane::recognition {
namespace fs = std::filesystem;

namespace {

// Detection parameters: scale step 1.1, three neighbours, faces of at least 100 x 100.
constexpr double kScaleFactor = 1.1;
constexpr int kMinNeighbours = 3;
constexpr int kDetectionFlags = cv::CASCADE_DO_CANNY_PRUNING | cv::CASCADE_FIND_BIGGEST_OBJECT;

using Bytes = std::vector<std::byte>;

// Writes `bytes` to `target` through a temporary file in the same folder and a rename, so a
// reader never sees half a file. False when the folder is missing or not writable.
bool ReplaceFile(const fs::path& target, std::span<const std::byte> bytes) {
  std::string pattern = (target.parent_path() / (target.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0644) == 0;
  const auto* data = reinterpret_cast<const char*>(bytes.data());
  std::size_t left = bytes.size();
  while (ok && left > 0) {
    const ssize_t written = write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  ok = (close(fd) == 0) && ok;
  if (ok) ok = std::rename(pattern.c_str(), target.c_str()) == 0;
  if (!ok) unlink(pattern.c_str());
  return ok;
}

Bytes ReadWholeFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  Bytes bytes;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes.resize(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

// The cascade bytes for this call: the embedded cascade, after writing it to hc.xml, or the
// hc.xml on disk when the binary carries none.
struct CascadeBytes {
  std::span<const std::byte> view;
  Bytes owned;  // holds the file's bytes when they came from disk
};

CascadeBytes CurrentCascade() {
  const fs::path file = platform::ConfigFolder() / kCascadeFileName;
  if (auto resource = platform::FindResource(kCascadeResourceType, kCascadeResourceName)) {
    ReplaceFile(file, *resource);  // a folder that cannot be written keeps its old file
    return {*resource, {}};
  }
  CascadeBytes result;
  result.owned = ReadWholeFile(file);
  result.view = result.owned;
  return result;
}

// A parsed cascade. Haar stump cascades (the frontal-face cascades) run on our own evaluator,
// which finds exactly what OpenCV's classifier finds, only faster; any other kind of cascade
// runs on OpenCV's classifier.
class Cascade {
 public:
  explicit Cascade(std::unique_ptr<detail::HaarCascade> haar) : haar_(std::move(haar)) {}
  explicit Cascade(std::unique_ptr<cv::CascadeClassifier> opencv) : opencv_(std::move(opencv)) {}

  std::vector<cv::Rect> Detect(const cv::Mat& source) {
    const cv::Size smallest(kFaceSize, kFaceSize);
    if (haar_) return haar_->DetectMultiScale(source, kScaleFactor, kMinNeighbours, smallest, cv::Size());
    std::vector<cv::Rect> faces;
    opencv_->detectMultiScale(source, faces, kScaleFactor, kMinNeighbours, kDetectionFlags, smallest,
                              cv::Size());
    return faces;
  }

 private:
  std::unique_ptr<detail::HaarCascade> haar_;
  std::unique_ptr<cv::CascadeClassifier> opencv_;
};

// Parses a cascade held in memory. New-format cascades are read straight from the text; the
// old Haar format can only be loaded from a file, which then lives in the private temp folder.
// Nothing when the cascade is unusable.
std::unique_ptr<Cascade> ParseCascade(std::span<const std::byte> bytes) {
  const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  try {
    cv::FileStorage storage(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    if (storage.isOpened()) {
      const cv::FileNode root = storage.getFirstTopLevelNode();
      auto parsed = detail::HaarCascade::Read(root);
      if (parsed.fit == detail::HaarCascade::Fit::kUsable) {
        return std::make_unique<Cascade>(std::move(parsed.cascade));
      }
      if (parsed.fit == detail::HaarCascade::Fit::kDamaged) return nullptr;
      auto classifier = std::make_unique<cv::CascadeClassifier>();
      if (classifier->read(root) && !classifier->empty()) {
        return std::make_unique<Cascade>(std::move(classifier));
      }
    }
  } catch (const cv::Exception&) {
    // Not readable from memory; try the file route below.
  }
  const fs::path file = platform::PrivateTempDir() / kCascadeFileName;
  if (!ReplaceFile(file, bytes)) return nullptr;
  auto classifier = std::make_unique<cv::CascadeClassifier>();
  const bool loaded = classifier->load(file.string());
  std::error_code ignored;
  fs::remove(file, ignored);
  if (!loaded || classifier->empty()) return nullptr;
  return std::make_unique<Cascade>(std::move(classifier));
}

// Parsed cascades for the current cascade bytes. A classifier is not safe for concurrent
// detection, so each caller borrows one of its own; idle ones are kept for the next call and
// dropped as soon as the bytes change.
class CascadePool {
 public:
  class Lease {
   public:
    Lease(CascadePool& pool, std::unique_ptr<Cascade> classifier,
          std::uint64_t generation)
        : pool_(pool), classifier_(std::move(classifier)), generation_(generation) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (classifier_) pool_.Return(std::move(classifier_), generation_);
    }
    explicit operator bool() const { return classifier_ != nullptr; }
    Cascade& operator*() { return *classifier_; }

   private:
    CascadePool& pool_;
    std::unique_ptr<Cascade> classifier_;
    std::uint64_t generation_;
  };

  Lease Borrow(std::span<const std::byte> bytes) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      if (!SameBytes(bytes)) {
        bytes_.assign(bytes.begin(), bytes.end());
        idle_.clear();
        ++generation_;
      }
      generation = generation_;
      if (!idle_.empty()) {
        auto classifier = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(classifier), generation);
      }
    }
    // Parsing takes tens of milliseconds: done outside the lock.
    return Lease(*this, ParseCascade(bytes), generation);
  }

 private:
  bool SameBytes(std::span<const std::byte> bytes) const {
    return generation_ != 0 && bytes.size() == bytes_.size() &&
           std::memcmp(bytes.data(), bytes_.data(), bytes.size()) == 0;
  }

  void Return(std::unique_ptr<Cascade> classifier, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation == generation_) idle_.push_back(std::move(classifier));
  }

  std::mutex mutex_;
  Bytes bytes_;
  std::uint64_t generation_ = 0;
  std::vector<std::unique_ptr<Cascade>> idle_;
};

CascadePool& Cascades() {
  static CascadePool pool;
  return pool;
}

// The largest rectangle by area; the first of equal ones.
cv::Rect LargestFace(const std::vector<cv::Rect>& faces) {
  return *std::max_element(faces.begin(), faces.end(),
                           [](const cv::Rect& a, const cv::Rect& b) { return a.area() < b.area(); });
}

}  // namespace

std::optional<cv::Mat> DetectFace(const cv::Mat& source) {
  if (source.empty()) return std::nullopt;
  try {
    const CascadeBytes cascade = CurrentCascade();
    if (cascade.view.empty()) return std::nullopt;
    CascadePool::Lease classifier = Cascades().Borrow(cascade.view);
    if (!classifier) return std::nullopt;

    const std::vector<cv::Rect> faces = (*classifier).Detect(source);
    if (faces.empty()) return std::nullopt;

    cv::Mat face;
    cv::resize(source(LargestFace(faces)), face, cv::Size(kFaceSize, kFaceSize), 0, 0,
               cv::INTER_AREA);
    return face;
  } catch (const std::exception&) {
    // OpenCV errors and exhausted memory alike mean: no face.
    return std::nullopt;
  }
}

cv::Mat LoadGrayscaleImage(const fs::path& file) {
  try {
    return cv::imread(file.string(), cv::IMREAD_GRAYSCALE);
  } catch (const std::exception&) {
    return {};
  }
}

cv::Mat DecodeGrayscaleImage(std::span<const unsigned char> bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return {};
  try {
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8U,
                         const_cast<unsigned char*>(bytes.data()));
    return cv::imdecode(buffer, cv::IMREAD_GRAYSCALE);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<unsigned char> EncodeFaceImage(const cv::Mat& face) {
  std::vector<unsigned char> bytes;
  try {
    if (!face.empty() && !cv::imencode(".jpg", face, bytes)) bytes.clear();
  } catch (const std::exception&) {
    bytes.clear();
  }
  return bytes;
}

}  // namespace orvane::recognition
