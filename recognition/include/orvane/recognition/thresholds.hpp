#pragma once
// Automatic confidence thresholds: how far from the nearest stored photograph a face may lie
// and still count as that account, for each recogniser, when the administrator left c1, c2 or
// c3 at 0.
//
// Training measures the installation's own photographs: each photograph in turn is held out,
// the recogniser is trained on the rest, and the held-out photograph's distance to the nearest
// photograph of its own account and to the nearest photograph of any other account is noted.
// The threshold derived from these distances is stored on the model element as the attribute
// `autoconfidence`; other readers of the element ignore it. Where the photographs cannot tell
// (a single account, or no account with two photographs) the recogniser's reference value
// applies.
#include <orvane/recognition/models.hpp>

#include <opencv2/core.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::recognition {

// The attribute of a model element that holds its automatic threshold ("%.1f").
inline constexpr std::string_view kAutoConfidenceAttribute = "autoconfidence";

// The threshold a recogniser uses when the photographs cannot tell. Validated on the Yale faces;
// see thresholds.cpp for the reasoning.
double ReferenceThreshold(Method method);

// Distances measured by holding photographs out, in the recogniser's own measure.
struct HoldOutDistances {
  std::vector<double> own;    // to the nearest remaining photograph of the same account
  std::vector<double> other;  // to the nearest photograph of any other account
};

// Holds out the photographs of every account that has at least two, a few rounds at a time,
// trains `method` on the rest and measures the held-out ones. Photographs and labels are
// parallel. Rounds that OpenCV cannot train are left out.
HoldOutDistances MeasureHoldOutDistances(Method method, std::span<const cv::Mat> photos,
                                         std::span<const int> labels);

// The value below which `fraction` (0..1) of `values` lie, interpolating between neighbours;
// 0 for no values.
double Quantile(std::vector<double> values, double fraction);

// The automatic threshold for these distances, or nothing when they cannot tell (no distance to
// another account, or fewer than two between photographs of one account).
std::optional<double> DeriveThreshold(Method method, const HoldOutDistances& distances);

// The threshold stored on a model element: its `autoconfidence` when that reads as a number
// above 1 (at or below 1 the confidence test would switch off), else nothing. Reading does not
// create the attribute.
std::optional<double> MeasuredThreshold(const xml::XMLElement& model);

// The automatic threshold of a model element: the measured one, else the reference value.
double AutomaticThreshold(const xml::XMLElement& model, Method method);

// A threshold as stored and shown: "%.1f".
std::string FormatThreshold(double value);

// Where an effective confidence threshold comes from.
enum class ThresholdSource {
  kSetting,    // c1, c2 or c3 as the administrator stored it
  kMeasured,   // measured in training (`autoconfidence`)
  kReference,  // the reference value
};

struct EffectiveThreshold {
  double value = 0.0;
  ThresholdSource source = ThresholdSource::kReference;
};

// The confidence threshold that recognition applies for `method`: the setting when it is not 0,
// else the automatic threshold of the `train` element's model of that method (the reference
// value when there is none).
EffectiveThreshold EffectiveConfidenceThreshold(xml::XMLDocument& document, Method method);

// "measured", "reference" or "setting".
std::string_view SourceName(ThresholdSource source);

}  // namespace orvane::recognition
