#pragma once
// The two Video4Linux back ends of the capture modes "Direct Show" (0) and "Media Foundation" (1),
// and the narrow device layer they talk through.
//
//   RGB frames (mode 0): the device's current frame size, delivered as RGB24 by libv4l2's
//     format conversion (whatever the camera sends natively), handed out as BGR. A device that
//     cannot deliver RGB24 at all gives no frames.
//   YUYV stream (mode 1): the camera's own YUYV format at 640 x 480, or the YUYV size nearest
//     to it, converted here with the fixed-point BT.601 studio-range formula of YuyvToBgr.
//     A device without YUYV gives no frames.
//
// Both stream through memory-mapped driver buffers that stay queued between requests. A request
// first hands back to the driver the frames that piled up since the last one, then waits for
// the next frame: at most `attempts` waits of `wait` each, so no request blocks for longer than
// attempts x wait (3 seconds by default). A sample shorter than its format's rows x bytes per
// line gives no frame. Frames come out upright (top row first, as the driver delivers them) and
// owned by the caller.
//
// A device that fails (unplugged, suspended, an I/O error) is closed; the next requests give no
// frame and open it afresh, at most once per `reopenPause`, so a camera that comes back is
// picked up again.
#include <orvane/capture/capture.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <opencv2/core/mat.hpp>

namespace orvane::capture {

// ---- The device layer ----------------------------------------------------------------------------

enum class PollResult { kReady, kTimedOut, kFailed };

// An open Video4Linux device. Calls follow the kernel's conventions so that the back ends read
// like any V4L2 program; a test drives the back ends with a simulated device instead.
class VideoDevice {
 public:
  virtual ~VideoDevice() = default;  // closes the device
  // A VIDIOC_* request on `arg`: 0, or -1 with errno set.
  virtual int Ioctl(unsigned long request, void* arg) = 0;
  // Maps `length` bytes of the driver buffer at `offset` (read/write, shared); nullptr on failure.
  virtual void* Map(std::size_t length, std::int64_t offset) = 0;
  virtual void Unmap(void* address, std::size_t length) = 0;
  // Waits until a filled buffer can be dequeued, at most `timeout`.
  virtual PollResult Poll(std::chrono::milliseconds timeout) = 0;
};

enum class Conversion {
  kLibv4l2,  // libv4l2 converts to the formats the caller asks for (RGB24, BGR24, ...)
  kNone,     // the device's own formats only
};

// Opens `path` through libv4l2, or gives nullptr (errno tells why).
std::unique_ptr<VideoDevice> OpenVideoDevice(const std::string& path, Conversion conversion);

using VideoDeviceOpener = std::function<std::unique_ptr<VideoDevice>(const std::string&, Conversion)>;

// ---- The back ends --------------------------------------------------------------------------------

enum class V4l2Backend {
  kRgbFrames,   // capture mode 0
  kYuyvStream,  // capture mode 1
};

struct V4l2Options {
  std::chrono::milliseconds wait{500};
  int attempts = 6;
  std::chrono::milliseconds reopenPause{1000};
  VideoDeviceOpener opener = OpenVideoDevice;
};

// The source for the device at `path`. Opening happens at the first request.
CaptureSourcePtr OpenV4l2CaptureSource(std::string path, V4l2Backend backend, V4l2Options options = {});

// The YUYV size the stream asks for.
inline constexpr int kYuyvWidth = 640;
inline constexpr int kYuyvHeight = 480;

// One pixel of the YUYV conversion: C = Y - 16, D = U - 128, E = V - 128 in 32-bit integers,
//   B = (298 C + 516 D + 128) >> 8, G = (298 C - 100 D - 208 E + 128) >> 8,
//   R = (298 C + 409 E + 128) >> 8, each clamped to 0..255.
struct Bgr {
  std::uint8_t b, g, r;
  friend bool operator==(const Bgr&, const Bgr&) = default;
};
Bgr YuyvPixelToBgr(int y, int u, int v);

// Converts a YUYV picture (pairs stored Y0 U Y1 V; `width` even; rows `bytesPerLine` apart)
// into a new BGR frame. Nothing when `yuyv` is shorter than the picture.
std::optional<cv::Mat> YuyvToBgr(std::span<const std::uint8_t> yuyv, int width, int height,
                                 std::size_t bytesPerLine);

}  // namespace orvane::capture
