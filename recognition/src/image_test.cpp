/*
 * Builds a text report of what each loaded recognition model predicts for the face in a picture.
 * TestFromImage loads the picture in grayscale and passes it to TestFromGrayscale. That function
 * detects a face, reads both thresholds from the configuration document, gets models from the
 * cache if one is given, predicts, and formats the answers with PredictionReport. A picture
 * without a detected face gives no report.
 */
#include <orvane/recognition/image_test.hpp>

#include <orvane/config/config.hpp>
#include <orvane/recognition/face_detector.hpp>

#include <cstddef>
#include <cstdio>

namespace orvane::recognition {

namespace {

constexpr std::string_view kHeading = "Prediction results:\r\n";
constexpr std::string_view kSeparator = ":\t\t\t ";
constexpr std::string_view kNone = "None";
constexpr std::string_view kLineEnd = "\r\n";

// For example, 3.14159 becomes "(3.14)".
std::string FormatConfidence(double confidence) {
  char buffer[100];
  std::snprintf(buffer, sizeof buffer, "(%.2f)", confidence);
  return buffer;
}

}  // namespace

std::string PredictionReport(xml::XMLDocument& document, const ModelSet& models,
                             const PredictionResult& result) {
  xml::XMLElement& users = config::UsersElement(document);
  std::string report(kHeading);
  // Rows stop at the shorter of the model list and the result list, so extra entries in either are
  // left out.
  for (std::size_t i = 0; i < models.size() && i < result.size(); ++i) {
    report += MethodName(models[i].method);
    report += kSeparator;
    const Answer& answer = result[i];
    if (!IsMatch(answer.label)) {
      report += kNone;
    } else if (answer.label >= 1 &&
               static_cast<std::size_t>(answer.label - 1) < users.GetChildren().size()) {
      const auto& account = users.GetChildren()[static_cast<std::size_t>(answer.label - 1)];
      report += account->GetVariableValue(config::kUserAttribute);
      report += FormatConfidence(answer.confidence);
    }
    report += kLineEnd;
  }
  return report;
}

std::optional<std::string> TestFromGrayscale(xml::XMLDocument& document, const cv::Mat& picture,
                                             ModelSetCache* cache) {
  const std::optional<cv::Mat> face = DetectFace(picture);
  if (!face) return std::nullopt;

  const int threshold = config::AlgorithmThreshold(document);
  AcceptanceSettings settings;
  settings.similarity = config::SimilarityThreshold(document);
  // A null cache loads the recognisers afresh on each call.
  const ModelSet models =
      cache != nullptr ? cache->Load(document, threshold) : LoadRecognizers(document, threshold);
  const PredictionResult result =
      PredictFace(*face, models, settings, ConfidenceTest::kUnconditional);
  return PredictionReport(document, models, result);
}

std::optional<std::string> TestFromImage(xml::XMLDocument& document,
                                         const std::filesystem::path& picture,
                                         ModelSetCache* cache) {
  return TestFromGrayscale(document, LoadGrayscaleImage(picture), cache);
}

}  // namespace orvane::recognition
