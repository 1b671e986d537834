#pragma once
// Telling a dark frame from an ordinary one, so that a camera that delivers only darkness (an
// infrared camera whose emitter is off, a covered lens) is reported as such and not as "no face".
#include <opencv2/core/mat.hpp>

namespace orvane::capture {

// How bright a frame is, in 8-bit luma: the mean and the level that 2 % of the pixels reach.
struct Brightness {
  double mean = 0;
  int highlight = 0;
};
Brightness MeasureBrightness(const cv::Mat& frame);

// Below this highlight level a frame shows nothing a detector could use: an infrared camera
// whose emitter is off, a covered lens, a room without light.
inline constexpr int kDarkHighlight = 40;

// Whether `frame` (8-bit, 1, 3 or 4 channels) is such a dark frame. An empty frame is dark.
bool IsDarkFrame(const cv::Mat& frame);

}  // namespace orvane::capture
