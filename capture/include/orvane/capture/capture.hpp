#pragma once
// Capture sources: the one object through which recognition gets camera pictures.
//
// A source is opened from the capture settings of the configuration document (`config`
// attributes `camera1`, the capture mode, and `camera2`, the camera number within that mode's
// device list) and hands out one frame per request: an 8-bit, three-channel, blue-green-red
// cv::Mat that the receiver owns.
//
// Modes: 0 "Direct Show" and 1 "Media Foundation" pick camera `camera2` of their device list
// (both lists are the Video4Linux capture devices; see devices.hpp) and read it through their
// own back end (v4l2.hpp): mode 0 as RGB frames converted by libv4l2, mode 1 as a 640 x 480
// YUYV stream. 2 "OpenCV" and 3 "Simulation" use the OpenCV camera. A mode whose camera number
// is past the end of its list (on a machine without cameras, any number) falls back to the
// OpenCV camera.
//
// The OpenCV camera is a cv::VideoCapture kept open across requests. It reads, in this order
// of precedence:
//   1. the environment variable ORVANE_CAMERA (for tests and demos; it also overrides the
//      device of modes 0 and 1);
//   2. the `config` attribute `camerasource`;
//   3. otherwise the first Video4Linux capture device.
// A source text is one of:
//   - a camera number ("0", "1", ...) or a device path ("/dev/video2");
//   - an image-sequence pattern with a printf-style number ("/frames/shot_%03d.png");
//   - a still picture (a file ending in .png, .jpg, .jpeg, .bmp, .pgm, .ppm, .tif, .tiff or
//     .webp): the same picture at every request;
//   - a video file path or a stream URL ("rtsp://...", "http://...").
// A file, sequence or stream that ends gives no more frames; prefixed with "loop:"
// ("loop:/frames/shot_%03d.png") it starts again from its first frame instead.
//
// Every failure is "no frame", returned quickly: no camera, a device that cannot be opened, a
// stream that does not answer (opening and reading a stream time out after 5 seconds), an
// unreadable picture. The caller tries again later; a camera that failed is opened afresh at a
// later request (at most once a second), so one plugged in later is picked up.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include <orvane/capture/devices.hpp>

namespace orvane::xml {
class XMLDocument;
}

namespace orvane::capture {

// Capture modes (`camera1`).
inline constexpr int kModeDirectShow = 0;
inline constexpr int kModeMediaFoundation = 1;
inline constexpr int kModeOpenCv = 2;
inline constexpr int kModeSimulation = 3;

// The `config` attribute that names the OpenCV camera's source, and the environment variable
// that overrides it.
inline constexpr std::string_view kCameraSourceSetting = "camerasource";
inline constexpr std::string_view kCameraEnvironment = "ORVANE_CAMERA";
// The prefix that makes a file, sequence or stream start again when it ends.
inline constexpr std::string_view kLoopPrefix = "loop:";

// Something that hands out frames. Sources are used from one thread at a time.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // The next frame, or nothing. Implementations may return any 8-bit or 16-bit image of 1, 3
  // or 4 channels; GrabFrame turns it into the frame contract.
  virtual std::optional<cv::Mat> Grab() = 0;
  // Where the frames come from, for people ("OpenCV camera /dev/video0", ...).
  virtual std::string Description() const = 0;
  // Why the last request gave no frame, for people ("/dev/video0 offers no YUYV format", ...);
  // empty after a frame, and from sources that cannot tell.
  virtual std::string Problem() const { return {}; }
};

using CaptureSourcePtr = std::unique_ptr<CaptureSource>;

// Opens the source for the settings in `document` (reads `camera1`, `camera2` and
// `camerasource`; never fails: a source without a camera yields no frames).
CaptureSourcePtr OpenCaptureSource(xml::XMLDocument& document);

// A new frame from `source` (8-bit BGR, owned by the caller), or nothing. Never throws.
std::optional<cv::Mat> GrabFrame(CaptureSource& source);

// Stops and releases everything the source holds.
void CloseCaptureSource(CaptureSourcePtr source);

// ---- What a source reads from ------------------------------------------------------------------

// The OpenCV camera's choice for the given settings, as OpenCaptureSource makes it.
struct CameraChoice {
  enum class Kind {
    kNone,          // no source (or a malformed source text): no frames
    kFirstCamera,   // the first Video4Linux capture device, looked up at each opening
    kDevice,        // a Video4Linux device path (a camera number N means /dev/videoN)
    kStill,         // one picture, every time
    kSequence,      // an image-sequence pattern
    kVideo,         // a video file or stream URL
  };
  // Who reads a kDevice: OpenCV, or the back end of capture mode 0 or 1.
  enum class Reader { kOpenCv, kRgbFrames, kYuyvStream };
  Kind kind = Kind::kNone;
  std::string target;  // path, pattern, URL, or the camera number as text
  bool loop = false;   // start again at the end (files, sequences, streams)
  Reader reader = Reader::kOpenCv;
};

// Interprets a source text (see above). Empty text, and a sequence pattern with anything but
// one "%d" conversion (optionally "%0<width>d"), give kNone.
CameraChoice ParseCameraSource(std::string_view text);

// The choice for mode `mode` and camera number `index` with the configured source text
// `configured` (the `camerasource` attribute). Reads ORVANE_CAMERA and the device lists.
CameraChoice ChooseCamera(int mode, int index, std::string_view configured);
// The same with the device list of mode `mode` given (it matters to modes 0 and 1 only).
CameraChoice ChooseCamera(int mode, int index, std::string_view configured,
                          std::span<const CaptureDevice> devices);

// ---- Sources for tests ---------------------------------------------------------------------------

// A source whose frames a test scripts: each request calls the supplier.
class ScriptedCaptureSource final : public CaptureSource {
 public:
  using Supplier = std::function<std::optional<cv::Mat>()>;
  explicit ScriptedCaptureSource(Supplier supplier, std::string description = "scripted frames");
  // Hands out `frames` in order (an empty optional is a failed grab), then nothing.
  static CaptureSourcePtr FromFrames(std::vector<std::optional<cv::Mat>> frames);

  std::optional<cv::Mat> Grab() override;
  std::string Description() const override { return description_; }

 private:
  Supplier supplier_;
  std::string description_;
};

// Makes OpenCaptureSource return what `factory` makes (for tests of the code that opens its
// own source). An empty function restores the real sources.
using CaptureSourceFactory = std::function<CaptureSourcePtr(xml::XMLDocument& document)>;
void SetCaptureSourceFactory(CaptureSourceFactory factory);

}  // namespace orvane::capture
