#pragma once
// The test from an image: finds the face in a picture file, runs every trained model on it
// with the confidence thresholds always applied, and reports each model's answer.
#include <orvane/recognition/models.hpp>
#include <orvane/recognition/prediction.hpp>
#include <orvane/xml/xml.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace orvane::recognition {

// What the test shows when the picture has no face (or cannot be read).
inline constexpr std::string_view kNoFaceMessage = "Could not detect the face from this image.";

// The report: "Prediction results:" and one line per model, "<method name>:\t\t\t " followed by
// the account's `u` and "(%.2f)" of the confidence, "None" for no match, or nothing for a
// label beyond the users list. Every line ends with "\r\n".
std::string PredictionReport(xml::XMLDocument& document, const ModelSet& models,
                             const PredictionResult& result);

// Runs the test on a picture file against the document's trained models. Nothing when no face
// is found. `cache`, when given, keeps the loaded models for the next test.
std::optional<std::string> TestFromImage(xml::XMLDocument& document,
                                         const std::filesystem::path& picture,
                                         ModelSetCache* cache = nullptr);

// The same for a picture already loaded as a grayscale image.
std::optional<std::string> TestFromGrayscale(xml::XMLDocument& document, const cv::Mat& picture,
                                             ModelSetCache* cache = nullptr);

}  // namespace orvane::recognition
