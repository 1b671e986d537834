/*
 * Decides when a confidence value rejects a prediction, rebuilds a face from an Eigenfaces or
 * Fisherfaces subspace to score it, and merges the per-model labels into one account index.
 * PredictFace runs every model in the set through detail::EvaluateModels. LabelsOf pulls the
 * labels out of that result, and CombinePredictions turns them into a zero-based account or -1.
 */
#include <orvane/recognition/prediction.hpp>

#include "evaluation.hpp"
#include "subspace.hpp"

#include <opencv2/core.hpp>

namespace orvane::recognition {


bool ConfidenceRejects(ConfidenceTest test, bool switchedOn, double threshold,
                       double confidence) {
  // A threshold at or below kConfidenceTestOff switches the test off whatever the confidence.
  const bool above = threshold > kConfidenceTestOff && confidence > threshold;
  if (test == ConfidenceTest::kUnconditional) return above;
  // The switched test also needs switchedOn, and confidences at or above kConfidenceCeiling never
  // reject.
  return switchedOn && above && confidence < kConfidenceCeiling;
}

bool ConfidenceRejects(ConfidenceTest test, bool switchedOn, const LoadedModel& model,
                       double confidence) {
  // An automatic threshold under the switched test skips both the off value and the ceiling.
  if (model.automaticThreshold && test == ConfidenceTest::kSwitched) {
    return switchedOn && confidence > model.confidenceThreshold;
  }
  return ConfidenceRejects(test, switchedOn, model.confidenceThreshold, confidence);
}

double SimilarityScore(const cv::Mat& reconstruction, const cv::Mat& face) {
  return FaceDistance(reconstruction, face) * kSimilarityScale;
}

PredictionResult PredictFace(const cv::Mat& face, const ModelSet& models,
                             const AcceptanceSettings& settings, ConfidenceTest test) {
  std::vector<std::size_t> all(models.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return detail::EvaluateModels(models, all, face, settings, test);
}

cv::Mat ReconstructFace(const cv::face::FaceRecognizer& recognizer, const cv::Mat& face) {
  // Eigenfaces and Fisherfaces share this base; LBPH has no subspace to rebuild from.
  const auto* subspace = dynamic_cast<const cv::face::BasicFaceRecognizer*>(&recognizer);
  // Recognisers without a subspace give an empty matrix, which FaceDistance scores as a mismatch.
  if (subspace == nullptr) return {};
  try {
    const cv::Mat eigenvectors = subspace->getEigenVectors();
    const cv::Mat mean = subspace->getMean();
    const int rows = face.rows;
    const cv::Mat projection = detail::SubspaceProject(eigenvectors, mean, face);
    const cv::Mat rebuilt = cv::LDA::subspaceReconstruct(eigenvectors, mean, projection);
    cv::Mat result;
    // The rebuilt row is laid back out with the face's row count and saturated to 8 bits.
    rebuilt.reshape(1, rows).convertTo(result, CV_8U, 1, 0);
    return result;
  } catch (const cv::Exception&) {
    return {};
  }
}

double FaceDistance(const cv::Mat& a, const cv::Mat& b) {
  if (a.rows > 0 && a.rows == b.rows && a.cols > 0 && a.cols == b.cols) {
    // The L2 distance is divided by the pixel count. For example, 10x10 faces with a norm of 50
    // give 0.5.
    return cv::norm(a, b, cv::NORM_L2) / (static_cast<double>(a.cols) * a.rows);
  }
  return kDistanceOfMismatch;
}

int CombinePredictions(std::span<const int> labels, int method, std::size_t userCount) {
  if (method >= 1 && method <= 3) {
    const auto index = static_cast<std::size_t>(method - 1);
    // Methods 1 to 3 read the label at position method-1, and -1 when that model gave no answer.
    if (labels.size() <= index) return -1;
    const int label = labels[index];
    // Labels are stored one-based, so subtracting 1 gives the account index.
    return label == kNoMatch ? -1 : label - 1;
  }
  if (method == static_cast<int>(Method::kEmbeddings)) {
    // Only the face-embedding model runs under method 4: its label is the one that names
    // somebody, if any.
    for (const int label : labels) {
      if (IsMatch(label)) return label - 1;
    }
    return -1;
  }
  if (method != 0) return -1;

  // All methods: collect every answer that names somebody, in model order.
  std::vector<int> collected;
  for (std::size_t position = 0; position < labels.size(); ++position) {
    const int label = labels[position];
    if (!IsMatch(label)) continue;
    // A third answer that stands alone does not decide when only one account exists.
    if (position == 2 && collected.empty() && userCount <= 1) continue;
    collected.push_back(label - 1);
  }
  switch (collected.size()) {
    case 1:
    case 2: return collected[0];
    // The second and third answers override the first only when they agree. For example, labels 3,
    // 5, 5 give 4.
    case 3: return collected[1] == collected[2] ? collected[1] : collected[0];
    default: return -1;
  }
}

std::vector<int> LabelsOf(const PredictionResult& result) {
  std::vector<int> labels;
  labels.reserve(result.size());
  for (const Answer& answer : result) labels.push_back(answer.label);
  return labels;
}

}  // namespace orvane::recognition
