#pragma once
// How one model answers for one face: predict, the confidence test, an optional filter of the
// predicted label, and the similarity test. Shared by PredictFace and the probe decision.
#include <orvane/recognition/prediction.hpp>

#include <functional>

namespace orvane::recognition::detail {

// Returns false when the predicted label must become kNoMatch (the logon tile's filter).
using LabelFilter = std::function<bool(int label)>;

Answer EvaluateModel(const LoadedModel& model, const cv::Mat& face,
                     const AcceptanceSettings& settings, ConfidenceTest test,
                     const LabelFilter& filter = {});

}  // namespace orvane::recognition::detail
