#pragma once
// The face detector: turns a picture of a person into the system's face image, the largest
// frontal face cut out exactly as the cascade found it and scaled to 100 x 100 pixels. Every
// face that is stored, trained on or recognised has passed through DetectFace, so its
// parameters define what a face is throughout the system.
#include <opencv2/core.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvane::recognition {

// Width and height of a face image in pixels.
inline constexpr int kFaceSize = 100;

// The cascade file in the configuration folder, rewritten from the embedded resource.
inline constexpr std::string_view kCascadeFileName = "hc.xml";

// The embedded cascade: resource "HAAR" of type "DATA" of the calling binary.
inline constexpr std::string_view kCascadeResourceType = "DATA";
inline constexpr std::string_view kCascadeResourceName = "HAAR";

// The largest frontal face of `source` (by area; the first of equal ones), cropped exactly and
// resized to kFaceSize x kFaceSize with area interpolation. The face keeps the depth and
// channel count of the source: no colour conversion, no equalisation. Faces smaller than
// kFaceSize x kFaceSize are not looked for.
//
// Nothing when `source` is empty (then no file is touched), when no face is found, or when
// OpenCV fails. Each call rewrites hc.xml in the configuration folder from the embedded
// cascade; without the resource the hc.xml on disk is used. The parsed cascade is kept while
// the cascade bytes stay the same. Safe to call from several threads.
std::optional<cv::Mat> DetectFace(const cv::Mat& source);

// A picture file as an 8-bit grayscale image, or an empty image when the file cannot be read
// or decoded. Never throws.
cv::Mat LoadGrayscaleImage(const std::filesystem::path& file);

// Encoded picture bytes (JPEG, PNG, ...) as an 8-bit grayscale image, or an empty image.
cv::Mat DecodeGrayscaleImage(std::span<const unsigned char> bytes);

// The stored form of a face image: the bytes of a JPEG file (empty when it cannot be encoded).
std::vector<unsigned char> EncodeFaceImage(const cv::Mat& face);

}  // namespace orvane::recognition
