#pragma once
// The text FaceRecognizer::save writes for the models training makes, written without OpenCV's
// printf-based writer: numbers go through std::to_chars, which rounds exactly as printf does.
#include <opencv2/face.hpp>

#include <optional>
#include <string>

namespace orvane::recognition::detail {

// Character for character what OpenCV's XML writer produces for `recognizer` (the document
// with the root `opencv_storage` and the model under its default name), for a trained
// Eigenfaces, Fisherfaces or LBPH model without label texts. Nothing for anything else (another
// kind of model, label texts, an empty matrix, a matrix of several channels or of another
// element type): OpenCV writes those.
std::optional<std::string> SavedModelText(const cv::face::FaceRecognizer& recognizer);

}  // namespace orvane::recognition::detail
