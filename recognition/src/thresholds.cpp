#include <orvane/recognition/thresholds.hpp>

#include <orvane/config/config.hpp>
#include <orvane/recognition/embedding_model.hpp>
#include <orvane/recognition/prediction.hpp>

#include "training.hpp"

#include <opencv2/face/predict_collector.hpp>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <new>

namespace orvane::recognition {

namespace {

// ---- The reference values -------------------------------------------------------------------
//
// Measured on the Yale faces (15 people, 11 photographs each, enrolment splits of 1 to 10 people
// with 4 to 8 photographs each, and the same faces with added noise, blur, enlargement and
// strong JPEG compression), with the distances each recogniser reports for a face against the
// nearest stored photograph:
//
// - LBPH separates people best. Three quarters of the owners' new photographs lie within about
//   68 to 70 of one of their stored photographs, while the nearest 1 % of strangers' photographs
//   start at about 72 (68 in the least favourable split). 70 sits between the two, on the side
//   of refusing. At 70 LBPH alone accepts 75 % or more of the owners' photographs and at most
//   one stranger's photograph in a hundred in the splits that have six photographs per person.
// - Eigenfaces and Fisherfaces overlap far more: strangers come within about 1750 (Eigenfaces)
//   and 550 (Fisherfaces) of an enrolled photograph while owners' photographs spread well beyond
//   that. Their reference values lie a third below those figures, so that either model, when an
//   administrator raises the algorithm threshold and lets it answer, names an account only for
//   faces that are clearly that account (about a fifth to a third of the owners' photographs).
//
// Neither set of figures is tuned to its last digit; the installation's own photographs move the
// threshold (DeriveThreshold), and these values only anchor it.
constexpr double kReferenceEigenfaces = 1200.0;
constexpr double kReferenceFisherfaces = 200.0;
constexpr double kReferenceLbph = 70.0;

// ---- How an installation's photographs move the threshold -----------------------------------
//
// The owners' side: a new camera shot of an account lies about as far from its stored
// photographs as a held-out photograph does from the rest of its account, so the median of
// those distances, with a little room, is what the owners need. A handful of photographs says
// little, so the estimate is weighed against the reference value as if the reference were this
// many measured photographs.
constexpr double kOwnerAllowance = 1.05;
constexpr double kReferenceWeight = 30.0;
// The strangers' side: the closest 5 % of distances between different accounts, less a margin,
// is as near as any other account's face may come and still be refused.
constexpr double kOtherQuantile = 0.05;
constexpr double kOtherMargin = 0.95;
// A few enrolled accounts show how close the people who use the machine come to each other, not
// how close a stranger may come: the photographs may make the threshold stricter than the
// reference value, never looser.
//
// The threshold is kept above the value at which the confidence test switches off.
constexpr double kLowestThreshold = kConfidenceTestOff + 0.1;

// Distances to the nearest photograph of the held-out photograph's own account and of any other.
void MeasureOne(const cv::face::FaceRecognizer& recognizer, const cv::Mat& photo, int label,
                HoldOutDistances& distances) {
  const cv::Ptr<cv::face::StandardCollector> collector = cv::face::StandardCollector::create();
  recognizer.predict(photo, collector);
  double own = DBL_MAX;
  double other = DBL_MAX;
  for (const auto& [candidate, distance] : collector->getResults()) {
    double& nearest = candidate == label ? own : other;
    nearest = std::min(nearest, distance);
  }
  if (own < DBL_MAX) distances.own.push_back(own);
  if (other < DBL_MAX) distances.other.push_back(other);
}

std::optional<double> ParsePositive(std::string_view text) {
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

double Quantile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const double position = fraction * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(position);
  const std::size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (values[above] - values[below]) * (position - static_cast<double>(below));
}

double ReferenceThreshold(Method method) {
  switch (method) {
    case Method::kEigenfaces: return kReferenceEigenfaces;
    case Method::kFisherfaces: return kReferenceFisherfaces;
    case Method::kLbph: return kReferenceLbph;
    case Method::kEmbeddings: return kEmbeddingReferenceThreshold;
  }
  return kReferenceLbph;
}

HoldOutDistances MeasureHoldOutDistances(Method method, std::span<const cv::Mat> photos,
                                         std::span<const int> labels) {
  // The plain form: one OpenCV training per round. Training itself measures the same distances
  // with shared work (training.hpp).
  HoldOutDistances distances;
  const std::size_t count = std::min(photos.size(), labels.size());
  for (const detail::HoldOutRound& round : detail::HoldOutRounds(labels.first(count))) {
    std::vector<cv::Mat> kept;
    std::vector<int> keptLabels;
    for (const std::size_t i : round.kept) {
      kept.push_back(photos[i]);
      keptLabels.push_back(labels[i]);
    }
    try {
      const cv::Ptr<cv::face::FaceRecognizer> recognizer = CreateRecognizer(method, DBL_MAX);
      recognizer->train(kept, keptLabels);
      for (const std::size_t i : round.heldOut) MeasureOne(*recognizer, photos[i], labels[i], distances);
    } catch (const cv::Exception&) {
      // This round cannot train (for Fisherfaces: one account left); the others still measure.
    } catch (const std::bad_alloc&) {
    }
  }
  return distances;
}

std::optional<double> DeriveThreshold(Method method, const HoldOutDistances& distances) {
  // A photograph stored twice lies at distance 0 from its copy and says nothing about how much
  // one face varies.
  std::vector<double> own;
  for (const double distance : distances.own) {
    if (distance > 0.0) own.push_back(distance);
  }
  if (own.size() < 2 || distances.other.empty()) return std::nullopt;

  const double reference = ReferenceThreshold(method);
  const auto measured = static_cast<double>(own.size());
  const double owners = kOwnerAllowance * Quantile(own, 0.5);
  const double estimate =
      (measured * owners + kReferenceWeight * reference) / (measured + kReferenceWeight);
  const double others = kOtherMargin * Quantile(distances.other, kOtherQuantile);
  const double threshold = std::max(std::min({estimate, reference, others}), kLowestThreshold);
  return std::floor(threshold * 10.0) / 10.0;
}

std::optional<double> MeasuredThreshold(const xml::XMLElement& model) {
  for (const auto& variable : model.GetVariables()) {
    if (variable->GetName() != kAutoConfidenceAttribute) continue;
    const std::optional<double> value = ParsePositive(variable->GetValue());
    // A value at or below 1 would switch the test off: never taken from a file.
    if (value && *value >= kLowestThreshold) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {
// Face-embedding distances lie below 1, so their measured threshold has its own bounds.
std::optional<double> MeasuredFor(const xml::XMLElement& model, Method method) {
  return method == Method::kEmbeddings ? MeasuredEmbeddingThreshold(model) : MeasuredThreshold(model);
}
}  // namespace

double AutomaticThreshold(const xml::XMLElement& model, Method method) {
  return MeasuredFor(model, method).value_or(ReferenceThreshold(method));
}

EffectiveThreshold EffectiveConfidenceThreshold(xml::XMLDocument& document, Method method) {
  const int setting = config::ConfidenceThreshold(document, static_cast<int>(method));
  if (setting != config::kAutomaticConfidence) {
    return {static_cast<double>(setting), ThresholdSource::kSetting};
  }
  for (const auto& child : config::TrainElement(document).GetChildren()) {
    const auto name = child->FindVariable(kModelNameAttribute);
    if (!name || MethodFromModelName(name->GetValue()) != method) continue;
    if (const std::optional<double> measured = MeasuredFor(*child, method)) {
      return {*measured, ThresholdSource::kMeasured};
    }
    break;
  }
  return {ReferenceThreshold(method), ThresholdSource::kReference};
}

std::string_view SourceName(ThresholdSource source) {
  switch (source) {
    case ThresholdSource::kSetting: return "setting";
    case ThresholdSource::kMeasured: return "measured";
    case ThresholdSource::kReference: return "reference";
  }
  return "";
}

std::string FormatThreshold(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

}  // namespace orvane::recognition
