/*
 * Measures a frame's brightness as its mean gray level and a highlight: the brightest gray value
 * that at least a fiftieth of the pixels reach or exceed. IsDarkFrame calls a frame dark when that
 * highlight is below kDarkHighlight.
 */
#include <orvane/capture/brightness.hpp>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cstdint>

namespace orvane::capture {

Brightness MeasureBrightness(const cv::Mat& frame) {
  // Empty frames, frames that are not 8-bit, and channel counts other than 1, 3 or 4 give the
  // default Brightness.
  if (frame.empty() || frame.depth() != CV_8U) return {};
  cv::Mat gray;
  switch (frame.channels()) {
    case 1:
      gray = frame;
      break;
    case 3:
      cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
      break;
    case 4:
      cv::cvtColor(frame, gray, cv::COLOR_BGRA2GRAY);
      break;
    default:
      return {};
  }
  std::array<std::uint64_t, 256> counts{};
  std::uint64_t sum = 0;
  for (int row = 0; row < gray.rows; ++row) {
    const auto* pixel = gray.ptr<std::uint8_t>(row);
    for (int column = 0; column < gray.cols; ++column) {
      ++counts[pixel[column]];
      sum += pixel[column];
    }
  }
  const std::uint64_t total = gray.total();
  // The highest level that at least 2 % of the pixels reach.
  const std::uint64_t top = std::max<std::uint64_t>(1, total / 50);
  std::uint64_t seen = 0;
  int highlight = 255;
  while (highlight > 0 && (seen += counts[static_cast<std::size_t>(highlight)]) < top) --highlight;
  return {static_cast<double>(sum) / static_cast<double>(total), highlight};
}

bool IsDarkFrame(const cv::Mat& frame) { return MeasureBrightness(frame).highlight < kDarkHighlight; }

}  // namespace orvane::capture
