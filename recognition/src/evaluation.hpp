#pragma once
// How the models answer for one face: predict, the confidence test, an optional filter of the
// predicted label, and the similarity test. Shared by PredictFace and the probe decision.
//
// The models run side by side, and an LBPH model's comparisons with its stored histograms are
// split into slices that also run side by side. Every number is computed with the same OpenCV
// calls, on the same data and in the same order as the recogniser's own predict(), so answers
// are exactly those of a plain model-by-model run.
#include <orvane/recognition/prediction.hpp>

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace orvane::recognition::detail {

// Returns false when the predicted label must become kNoMatch (the logon tile's filter).
using LabelFilter = std::function<bool(int label)>;

// The answers of models[which[0]], models[which[1]], ... in that order.
std::vector<Answer> EvaluateModels(const ModelSet& models, std::span<const std::size_t> which,
                                   const cv::Mat& face, const AcceptanceSettings& settings,
                                   ConfidenceTest test, const LabelFilter& filter = {});

// The nearest training sample as the recogniser's predict() reports it: (-1, DBL_MAX) when no
// distance lies below the recogniser's threshold. Exposed for tests.
struct Nearest {
  int label = -1;
  double distance = 0.0;
};
Nearest PredictLikeOpenCv(const cv::face::FaceRecognizer& recognizer, const cv::Mat& face);

}  // namespace orvane::recognition::detail
