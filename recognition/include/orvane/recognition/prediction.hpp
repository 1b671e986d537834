#pragma once
// Prediction and the acceptance rule: each loaded model predicts an account and a confidence;
// a confidence test and a similarity test (the face rebuilt from the model's eigenvectors must
// resemble the face) may reject that answer; the answers are then combined by the configured
// recognition method.
#include <orvane/recognition/models.hpp>

#include <opencv2/core.hpp>
#include <opencv2/face.hpp>

#include <cstddef>
#include <span>
#include <vector>

namespace orvane::recognition {

// ---- The acceptance rule's fixed numbers, all in one place ----------------------------------

// A label that names nobody. A label of 0 is treated the same way.
inline constexpr int kNoMatch = -1;
// A confidence threshold at or below this value switches the confidence test off.
inline constexpr double kConfidenceTestOff = 1.0;
// The camera's (switched) confidence test never rejects a confidence at or above this value.
inline constexpr double kConfidenceCeiling = 10000.0;
// The similarity score is FaceDistance x this factor.
inline constexpr double kSimilarityScale = 1000.0;
// FaceDistance of two images of different sizes.
inline constexpr double kDistanceOfMismatch = 1.0;

// The two variants of the confidence test.
enum class ConfidenceTest {
  kUnconditional,  // the test from an image: thresholds always apply
  kSwitched,       // the camera: thresholds apply only while `confidencetext` is on
};

// One model's answer: a 1-based position in `users` or kNoMatch (0 also means nobody), and the
// confidence the recogniser reported (0 after a similarity rejection or an error).
struct Answer {
  int label = kNoMatch;
  double confidence = 0.0;
  bool operator==(const Answer&) const = default;
};
using PredictionResult = std::vector<Answer>;

// True when a label names somebody (neither 0 nor kNoMatch).
constexpr bool IsMatch(int label) { return label != 0 && label != kNoMatch; }

// True when the confidence test rejects `confidence` against threshold C. `switchedOn` is
// `confidencetext` != 0 and matters only for the switched variant.
bool ConfidenceRejects(ConfidenceTest test, bool switchedOn, double threshold, double confidence);

// The confidence test for one loaded model. A threshold an administrator stored keeps the
// camera's ceiling; an automatic one has none, so a face far beyond it is refused however far.
bool ConfidenceRejects(ConfidenceTest test, bool switchedOn, const LoadedModel& model,
                       double confidence);

// The similarity score of a face and its reconstruction, and whether threshold D rejects it.
double SimilarityScore(const cv::Mat& reconstruction, const cv::Mat& face);
constexpr bool SimilarityRejects(double score, int threshold) {
  return score > static_cast<double>(threshold);
}

// The settings the acceptance tests read from `config`.
struct AcceptanceSettings {
  int similarity = 400;       // D: `sim` within 2..1000, else 400
  bool confidenceOn = false;  // `confidencetext` != 0
};

// Predicts with every model in order and applies the confidence test (variant `test`) and the
// similarity test. An OpenCV error in one model gives (kNoMatch, 0.0) for that model only.
PredictionResult PredictFace(const cv::Mat& face, const ModelSet& models,
                             const AcceptanceSettings& settings, ConfidenceTest test);

// The face projected into the recogniser's subspace and rebuilt, as an 8-bit single-channel
// image of the face's size; empty for LBPH (no eigenvectors) or when OpenCV fails.
cv::Mat ReconstructFace(const cv::face::FaceRecognizer& recognizer, const cv::Mat& face);

// The L2 distance of two images divided by their pixel count; kDistanceOfMismatch when their
// sizes differ or either is empty.
double FaceDistance(const cv::Mat& a, const cv::Mat& b);

// Combines the per-model labels by `method` into a 0-based position in `users`, or -1.
// method 1..3 takes the label at that position of the list; 0 ("All methods") takes the
// majority with fixed tie-breaks; 4 (face embeddings, the only model that runs then) takes the
// one label that names somebody. `userCount` is the number of children of `users` (with at
// most one account, a third answer that stands alone is ignored).
int CombinePredictions(std::span<const int> labels, int method, std::size_t userCount);

// The labels of a prediction result.
std::vector<int> LabelsOf(const PredictionResult& result);

}  // namespace orvane::recognition
