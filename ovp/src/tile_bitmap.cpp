/*
 * Decodes the module's "LOGIN" bitmap resource once into an 8-bit blue, green, red, alpha picture,
 * and builds a new 32-bit bitmap from those pixels on each LoadTileBitmap call. The picture is
 * cached in a function-local static, so a resource that failed to decode stays empty and every
 * later call returns null.
 */
#include "tile_bitmap.hpp"

#include <orvane/platform/resources.hpp>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

namespace orvane::ovp {
namespace {

// The decoded picture as blue, green, red, alpha; empty when it could not be made.
const cv::Mat& DecodedPicture() {
  static const cv::Mat picture = [] {
    cv::Mat bgra;
    const auto bytes = platform::FindResource("BITMAP", "LOGIN");
    if (!bytes || bytes->empty()) return bgra;
    try {
      // Wraps the resource bytes as one row without copying them; the const_cast only fits
      // cv::Mat's non-const pointer parameter.
      const cv::Mat encoded(1, static_cast<int>(bytes->size()), CV_8UC1,
                            const_cast<std::byte*>(bytes->data()));
      const cv::Mat decoded = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
      if (decoded.empty() || decoded.depth() != CV_8U) return bgra;
      // Only 8-bit pictures with 4, 3 or 1 channels become BGRA; any other channel count leaves
      // the picture empty.
      switch (decoded.channels()) {
        case 4: bgra = decoded; break;
        case 3: cv::cvtColor(decoded, bgra, cv::COLOR_BGR2BGRA); break;
        case 1: cv::cvtColor(decoded, bgra, cv::COLOR_GRAY2BGRA); break;
        default: break;
      }
    } catch (const cv::Exception&) {
      bgra.release();
    }
    // LoadTileBitmap passes the pixels as one span of total() * elemSize() bytes, so the buffer
    // must be continuous.
    return bgra.isContinuous() ? bgra : bgra.clone();
  }();
  return picture;
}

}  // namespace

platform::HBITMAP LoadTileBitmap() noexcept {
  try {
    const cv::Mat& picture = DecodedPicture();
    if (picture.empty()) return nullptr;
    const auto* bits = reinterpret_cast<const std::byte*>(picture.data);
    return platform::CreateBitmap32(static_cast<std::uint32_t>(picture.cols), static_cast<std::uint32_t>(picture.rows),
                                    {bits, picture.total() * picture.elemSize()});
  } catch (...) {
    return nullptr;
  }
}

}  // namespace orvane::ovp
