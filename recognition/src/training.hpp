#pragma once
// Training the three OpenCV recognisers together, with their held-out distances.
//
// The results are the ones OpenCV's own train() and MeasureHoldOutDistances give, bit for bit;
// only the work is shared and spread over the processor's cores:
// - Eigenfaces and Fisherfaces start from the same principal component analysis of the same
//   photographs (OpenCV's PCA computes every component and keeps the first ones, so Fisherfaces'
//   shorter list is a prefix of Eigenfaces'): one decomposition serves both, for the full set and
//   for every held-out round;
// - a photograph's LBPH histogram does not depend on the other photographs, so the held-out
//   distances of LBPH are the distances between the histograms of the one trained model;
// - projections and chi-square distances use the exact fast twins of OpenCV's routines
//   (subspace.hpp, histogram_distance.hpp), and model elements are written by the exact twin of
//   OpenCV's XML writer (model_text.hpp);
// - the full models, the held-out rounds and the writing of each model element are tasks of
//   their own, run on up to as many threads as the processor has cores; a model's element is
//   written as soon as the model is there.
#include <orvane/recognition/models.hpp>
#include <orvane/recognition/thresholds.hpp>
#include <orvane/xml/xml.hpp>

#include <opencv2/core.hpp>
#include <opencv2/face.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace orvane::recognition::detail {

// One held-out round: the photographs (indices) a recogniser is trained on and the ones it is
// asked about.
struct HoldOutRound {
  std::vector<std::size_t> kept;
  std::vector<std::size_t> heldOut;
};

// The rounds in which every photograph of an account with at least two is held out once: at
// most three, a photograph going to the round of its position within its account. Rounds that
// hold nothing out are left out; no rounds when no account has two photographs.
std::vector<HoldOutRound> HoldOutRounds(std::span<const int> labels);

// One method's training: the trained recogniser (empty when OpenCV refuses to train it on these
// photographs), its model element (ModelToElement, without attributes; nothing when the
// recogniser did not train or could not be written) and the distances measured by holding
// photographs out.
struct TrainedMethod {
  Method method;
  cv::Ptr<cv::face::FaceRecognizer> recognizer;
  HoldOutDistances distances;
  std::optional<xml::XMLElement> element;
};

// Eigenfaces, Fisherfaces and LBPH (in that order) trained on `photos` with `labels` (parallel),
// as CreateRecognizer(method, threshold)->train() trains them, each with the distances
// MeasureHoldOutDistances(method, photos, labels) measures. Never throws for OpenCV errors or a
// lack of memory: a method that fails has no recogniser.
std::vector<TrainedMethod> TrainOpenCvMethods(std::span<const cv::Mat> photos,
                                              std::span<const int> labels, double threshold);

// Tasks run on a few threads; a running task may add more. Not copyable.
class TaskGroup {
 public:
  enum class Order { kLast, kFirst };  // after or before the tasks waiting
  // Thread-safe. The task must not throw.
  void Add(std::function<void()> task, Order order = Order::kLast);
  // Runs the tasks added so far and those they add, on up to `threads` threads at once (at
  // least one: the caller's), and returns when none is left. Call once.
  void Run(unsigned threads);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> pending_;
  std::size_t running_ = 0;
};

// The number of threads training uses: the processor's cores.
unsigned TrainingThreads();

}  // namespace orvane::recognition::detail
