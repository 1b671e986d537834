#pragma once
// A boosted cascade of Haar-feature stumps (the form of OpenCV's frontal-face cascades), run
// over an image eight neighbouring windows at a time.
//
// It finds exactly the rectangles cv::CascadeClassifier::detectMultiScale finds for the same
// cascade and arguments: the same scales, the same scaled images and integral images (made by
// the same OpenCV calls), the same window positions including the skip after a window fails the
// first stage, the same float and double arithmetic in the same order per window, and the same
// grouping of the candidates (cv::groupRectangles). What differs is only how the windows are
// visited: a row of windows is evaluated with vector instructions, and the rows of all scales
// are shared among threads. Candidates are collected in scale, row, column order, the order of
// a single-threaded OpenCV run, so the result does not depend on the number of threads.
#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace orvane::recognition::detail {

class HaarCascade {
 public:
  // How a cascade read from a file node fares.
  enum class Fit {
    kUsable,       // a Haar stump cascade this evaluator runs
    kUnsupported,  // a cascade of another kind (LBP, deeper trees, tilted features): use OpenCV
    kDamaged,      // a Haar stump cascade with numbers out of range: unusable by anybody
  };

  struct Parsed {
    Fit fit = Fit::kUnsupported;
    std::unique_ptr<HaarCascade> cascade;  // set when fit is kUsable
  };

  // Reads the root node of a cascade file (what cv::CascadeClassifier::read takes).
  static Parsed Read(const cv::FileNode& root);

  // Which vector unit the evaluator uses on this machine ("avx2" or "scalar").
  static const char* Engine();
  // Forces the plain per-window evaluation (for tests comparing both).
  static void ForceScalar(bool scalar);

  // As cv::CascadeClassifier::detectMultiScale(image, result, scaleFactor, minNeighbours, 0,
  // minSize, maxSize): 8-bit images of one, three or four channels (colour is converted to
  // gray first). Throws cv::Exception where OpenCV's call would.
  std::vector<cv::Rect> DetectMultiScale(const cv::Mat& image, double scaleFactor,
                                         int minNeighbours, cv::Size minSize,
                                         cv::Size maxSize) const;

  cv::Size WindowSize() const { return window_; }

  struct Feature {
    cv::Rect rects[3];
    float weights[3] = {0.f, 0.f, 0.f};
  };
  struct Stump {
    int feature = 0;
    float threshold = 0.f;
    float left = 0.f;
    float right = 0.f;
  };
  struct Stage {
    int first = 0;  // index of the stage's first stump
    int count = 0;
    float threshold = 0.f;
  };

 private:
  HaarCascade() = default;

  cv::Size window_;
  std::vector<Feature> features_;
  std::vector<Stump> stumps_;
  std::vector<Stage> stages_;
};

}  // namespace orvane::recognition::detail
