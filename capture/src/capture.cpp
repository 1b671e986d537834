/*
 * Turns the camera settings into a capture source and normalizes the frames it gives.
 * OpenCaptureSource first tries a factory installed through SetCaptureSourceFactory. Otherwise
 * ChooseCamera reads the mode, index, environment and configured text and picks a choice. Reader
 * kRgbFrames or kYuyvStream goes to the V4L2 back ends; everything else goes to CameraSource,
 * which wraps one cv::VideoCapture or a cached still picture. GrabFrame calls a source's Grab,
 * turns any exception into no frame, and converts the result to 8-bit, three-channel BGR.
 * ScriptedCaptureSource serves frames from a function or a fixed list.
 */
#include <orvane/capture/capture.hpp>

#include <orvane/capture/devices.hpp>
#include <orvane/capture/v4l2.hpp>
#include <orvane/config/settings.hpp>
#include <orvane/platform/environment.hpp>
#include <orvane/xml/xml.hpp>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <sys/stat.h>

namespace orvane::capture {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRetryPause = std::chrono::seconds(1);
constexpr int kStreamTimeoutMs = 5000;

// Accepts one to four ASCII digits, "0" to "9999", so the std::stoi in ParseCameraSource always
// gets a number that fits.
bool IsDigits(std::string_view text) {
  return !text.empty() && text.size() <= 4 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only the characters of `text` are lowered, so `suffix` must already be written in lower case.
bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char lower, char c) { return std::tolower(static_cast<unsigned char>(c)) == lower; });
}

// Decides by extension alone: "Shot.JPG" counts, and the file need not exist.
bool IsStillPicture(std::string_view path) {
  for (const std::string_view ext : {".png", ".jpg", ".jpeg", ".bmp", ".pgm", ".ppm", ".tif", ".tiff", ".webp"}) {
    if (EndsWithIgnoringCase(path, ext)) return true;
  }
  return false;
}

// An image-sequence pattern holds exactly one conversion "%d" with an optional zero flag and
// width ("%03d"), and no other '%': the pattern reaches a printf-style formatter.
bool IsSequencePattern(std::string_view text) {
  const auto at = text.find('%');
  if (at == std::string_view::npos) return false;
  std::size_t i = at + 1;
  while (i < text.size() && i - at <= 3 && text[i] >= '0' && text[i] <= '9') ++i;
  if (i >= text.size() || text[i] != 'd') return false;
  // Any '%' after the conversion rejects the pattern, for example "a%d%d".
  return text.find('%', i) == std::string_view::npos;
}

// Checks existence only, so directories and unreadable files also pass.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An absent setting gives an empty string, which ChooseCamera treats as "use the first camera".
std::string ConfiguredSource(xml::XMLDocument& document) {
  const auto variable = config::ConfigElement(document).FindVariable(kCameraSourceSetting, false);
  return variable ? variable->GetValue() : std::string();
}

// ---- The camera ---------------------------------------------------------------------------------

class CameraSource final : public CaptureSource {
 public:
  // Serves every choice that is not a V4L2 back end. Grab turns each outcome into problem_, so
  // Problem() describes the most recent Grab.
  explicit CameraSource(CameraChoice choice) : choice_(std::move(choice)) {}
  ~CameraSource() override { capture_.release(); }

  std::optional<cv::Mat> Grab() override {
    auto frame = GrabAny();
    if (frame) {
      problem_.clear();
    } else if (choice_.kind == CameraChoice::Kind::kNone) {
      problem_ = "no camera source is set";
    } else if (ended_) {
      problem_ = Description() + " has ended";
    } else {
      problem_ = Description() + " gave no frame (missing, busy or unreadable)";
    }
    return frame;
  }

  std::string Problem() const override { return problem_; }

  std::string Description() const override {
    switch (choice_.kind) {
      case CameraChoice::Kind::kNone:
        return "no camera";
      case CameraChoice::Kind::kFirstCamera:
        return "OpenCV camera (first camera)";
      case CameraChoice::Kind::kDevice:
        return "OpenCV camera " + choice_.target;
      case CameraChoice::Kind::kStill:
        return "still picture " + choice_.target;
      case CameraChoice::Kind::kSequence:
        return "image sequence " + choice_.target + (choice_.loop ? " (looping)" : "");
      case CameraChoice::Kind::kVideo:
        return "video " + choice_.target + (choice_.loop ? " (looping)" : "");
    }
    return {};
  }

 private:
  // Whether a new attempt to open may start now (at most one a second after a failure).
  bool MayTryNow() {
    const auto now = Clock::now();
    // The first attempt is always allowed. Each allowed attempt, successful or not, restarts the
    // one-second pause; a refused call leaves the timestamp unchanged.
    if (last_attempt_ && now - *last_attempt_ < kRetryPause) return false;
    last_attempt_ = now;
    return true;
  }

  // An OpenCV exception from opening or reading drops the capture so that a later request opens it
  // afresh. Other exceptions reach the caller, where GrabFrame catches them.
  std::optional<cv::Mat> GrabAny() {
    try {
      switch (choice_.kind) {
        case CameraChoice::Kind::kNone:
          return std::nullopt;
        case CameraChoice::Kind::kStill:
          return GrabStill();
        default:
          return GrabFromCapture();
      }
    } catch (const cv::Exception&) {
      capture_.release();
      return std::nullopt;
    }
  }

  // The picture is decoded once and cached; each request gets its own clone. A missing or
  // undecodable file is retried at most once per kRetryPause.
  std::optional<cv::Mat> GrabStill() {
    if (still_.empty()) {
      if (!MayTryNow() || !FileExists(choice_.target)) return std::nullopt;
      still_ = cv::imread(choice_.target, cv::IMREAD_COLOR);
      if (still_.empty()) return std::nullopt;
    }
    return still_.clone();
  }

  bool Open() {
    // Releasing first makes every Open, including a looping restart, begin at the first frame.
    capture_.release();
    switch (choice_.kind) {
      case CameraChoice::Kind::kFirstCamera: {
        // The first camera is the first entry ScanVideoDevices lists, which is ordered by device
        // number.
        const auto devices = ScanVideoDevices();
        if (devices.empty()) return false;  // no camera: do not even ask OpenCV
        return OpenDevice(devices.front().path);
      }
      case CameraChoice::Kind::kDevice:
        return FileExists(choice_.target) && OpenDevice(choice_.target);
      case CameraChoice::Kind::kSequence: {
        if (!capture_.open(choice_.target, cv::CAP_IMAGES)) return false;
        // The files present now: reading past the last one is the end (and not a failed read).
        sequence_length_ = static_cast<long>(capture_.get(cv::CAP_PROP_FRAME_COUNT));
        sequence_read_ = 0;
        return true;
      }
      case CameraChoice::Kind::kVideo: {
        // URLs skip the file check. A local path must exist, so a missing file fails without
        // asking OpenCV.
        const bool url = choice_.target.find("://") != std::string::npos;
        if (!url && !FileExists(choice_.target)) return false;
        // Opening and reading each time out after 5000 ms, so a stalled stream cannot hold a
        // request indefinitely.
        return capture_.open(choice_.target, cv::CAP_ANY,
                             {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, kStreamTimeoutMs, cv::CAP_PROP_READ_TIMEOUT_MSEC,
                              kStreamTimeoutMs});
      }
      default:
        return false;
    }
  }

  bool OpenDevice(const std::string& path) {
    if (!capture_.open(path, cv::CAP_V4L2)) return false;
    // One buffer: a frame asked for twice a second is the current picture, not an old one
    // that waited in the driver's queue.
    capture_.set(cv::CAP_PROP_BUFFERSIZE, 1);
    return true;
  }

  bool IsCamera() const {
    return choice_.kind == CameraChoice::Kind::kFirstCamera || choice_.kind == CameraChoice::Kind::kDevice;
  }

  std::optional<cv::Mat> ReadOne() {
    // Once all the files counted at Open are read, the sequence reports its end without reading
    // again.
    if (choice_.kind == CameraChoice::Kind::kSequence && sequence_length_ > 0 && sequence_read_ >= sequence_length_) {
      return std::nullopt;
    }
    cv::Mat frame;
    if (!capture_.read(frame) || frame.empty()) return std::nullopt;
    // Counts frames of every kind; only sequences use the count, and only a sequence's Open resets
    // it.
    ++sequence_read_;
    return frame.clone();  // the capture may reuse its buffer at the next read
  }

  // For a looping video at its end, the read fails, the capture is released, Open runs again
  // without the MayTryNow pause, and the first frame is returned. If that also fails, the capture
  // stays released and the next request waits for MayTryNow.
  std::optional<cv::Mat> GrabFromCapture() {
    if (ended_) return std::nullopt;
    if (!capture_.isOpened()) {
      if (!MayTryNow() || !Open()) return std::nullopt;
    }
    if (auto frame = ReadOne()) return frame;
    capture_.release();
    if (IsCamera()) return std::nullopt;  // unplugged or busy: opened afresh later
    if (!choice_.loop) {
      ended_ = true;  // the file, sequence or stream is over
      return std::nullopt;
    }
    // Start again from the first frame.
    if (!Open()) return std::nullopt;
    auto frame = ReadOne();
    if (!frame) capture_.release();
    return frame;
  }

  CameraChoice choice_;
  cv::VideoCapture capture_;
  cv::Mat still_;
  // The time of the last allowed open attempt. Stills and captures share it.
  std::optional<Clock::time_point> last_attempt_;
  // Once set it never clears: the source gives no frame from then on.
  bool ended_ = false;
  std::string problem_;
  long sequence_length_ = 0;  // files of an image sequence, when known
  long sequence_read_ = 0;
};

// ---- Frames ---------------------------------------------------------------------------------------

// The frame contract: 8 bits per channel, three channels, blue-green-red.
std::optional<cv::Mat> ToFrame(cv::Mat image) {
  if (image.empty() || image.dims != 2) return std::nullopt;
  // 16-bit values are divided by 256, so 65535 becomes 255 and 32768 becomes 128.
  if (image.depth() == CV_16U) {
    cv::Mat narrow;
    image.convertTo(narrow, CV_MAKETYPE(CV_8U, image.channels()), 1.0 / 256.0);
    image = narrow;
  } else if (image.depth() != CV_8U) {
    return std::nullopt;
  }
  switch (image.channels()) {
    case 3:
      // Three channels pass unchanged and are taken to be BGR already.
      return image;
    case 1: {
      cv::Mat bgr;
      cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
      return bgr;
    }
    case 4: {
      cv::Mat bgr;
      cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
      return bgr;
    }
    default:
      return std::nullopt;
  }
}

// ---- Test hook ------------------------------------------------------------------------------------

std::mutex& FactoryMutex() {
  // Function-local statics are built on first use. The mutex guards only copying and assigning the
  // factory.
  static std::mutex mutex;
  return mutex;
}

CaptureSourceFactory& Factory() {
  static CaptureSourceFactory factory;
  return factory;
}

}  // namespace

CameraChoice ParseCameraSource(std::string_view text) {
  CameraChoice choice;
  if (text.starts_with(kLoopPrefix)) {
    choice.loop = true;
    text.remove_prefix(kLoopPrefix.size());
  }
  if (text.empty() || text.find('\0') != std::string_view::npos) return CameraChoice{};
  choice.target = std::string(text);
  if (IsDigits(text)) {
    choice.kind = CameraChoice::Kind::kDevice;
    choice.target = "/dev/video" + std::to_string(std::stoi(choice.target));
  } else if (text.starts_with("/dev/")) {
    choice.kind = CameraChoice::Kind::kDevice;
  } else if (text.find("://") != std::string_view::npos) {
    choice.kind = CameraChoice::Kind::kVideo;
  } else if (text.find('%') != std::string_view::npos) {
    if (!IsSequencePattern(text)) return CameraChoice{};
    choice.kind = CameraChoice::Kind::kSequence;
  } else if (IsStillPicture(text)) {
    choice.kind = CameraChoice::Kind::kStill;
  } else {
    choice.kind = CameraChoice::Kind::kVideo;
  }
  if (choice.kind == CameraChoice::Kind::kDevice || choice.kind == CameraChoice::Kind::kStill) choice.loop = false;
  return choice;
}

// Lists devices only for modes 0 and 1. Other modes pass an empty list, which always leads to the
// OpenCV camera.
CameraChoice ChooseCamera(int mode, int index, std::string_view configured) {
  std::vector<CaptureDevice> devices;
  if (mode == kModeDirectShow) devices = DirectShowDevices();
  if (mode == kModeMediaFoundation) devices = MediaFoundationDevices();
  return ChooseCamera(mode, index, configured, devices);
}

CameraChoice ChooseCamera(int mode, int index, std::string_view configured,
                          std::span<const CaptureDevice> devices) {
  // The environment setting overrides mode, index and the configured source alike.
  if (const auto forced = platform::EnvironmentSetting(kCameraEnvironment)) {
    return ParseCameraSource(*forced);
  }
  // The index is compared as an unsigned number: a negative one is past the end.
  const bool listed = static_cast<unsigned>(index) < devices.size();
  if ((mode == kModeDirectShow || mode == kModeMediaFoundation) && listed) {
    using Reader = CameraChoice::Reader;
    CameraChoice choice;
    choice.kind = CameraChoice::Kind::kDevice;
    choice.target = devices[static_cast<unsigned>(index)].path;
    // Mode 0 reads RGB frames and mode 1 reads the YUYV stream, both from the listed device's
    // path.
    choice.reader = mode == kModeDirectShow ? Reader::kRgbFrames : Reader::kYuyvStream;
    return choice;
  }
  // The OpenCV camera: modes 2 and 3, any other mode, and the fallback of modes 0 and 1.
  if (!configured.empty()) return ParseCameraSource(configured);
  CameraChoice first;
  first.kind = CameraChoice::Kind::kFirstCamera;
  return first;
}

CaptureSourcePtr OpenCaptureSource(xml::XMLDocument& document) {
  CaptureSourceFactory factory;
  {
    std::lock_guard lock(FactoryMutex());
    // The factory is copied under the lock and called after it is released, so it runs without the
    // lock held.
    factory = Factory();
  }
  if (factory) {
    // A factory that returns nothing falls back to the normal choice from the settings.
    if (auto source = factory(document)) return source;
  }
  const int mode = config::CaptureMode(document);
  const int index = config::CameraIndex(document);
  CameraChoice choice = ChooseCamera(mode, index, ConfiguredSource(document));
  switch (choice.reader) {
    case CameraChoice::Reader::kRgbFrames:
      return OpenV4l2CaptureSource(std::move(choice.target), V4l2Backend::kRgbFrames);
    case CameraChoice::Reader::kYuyvStream:
      return OpenV4l2CaptureSource(std::move(choice.target), V4l2Backend::kYuyvStream);
    case CameraChoice::Reader::kOpenCv:
      break;
  }
  return std::make_unique<CameraSource>(std::move(choice));
}

std::optional<cv::Mat> GrabFrame(CaptureSource& source) {
  try {
    auto image = source.Grab();
    if (!image) return std::nullopt;
    return ToFrame(std::move(*image));
  } catch (...) {
    return std::nullopt;
  }
}

void CloseCaptureSource(CaptureSourcePtr source) { source.reset(); }

ScriptedCaptureSource::ScriptedCaptureSource(Supplier supplier, std::string description)
    : supplier_(std::move(supplier)), description_(std::move(description)) {}

CaptureSourcePtr ScriptedCaptureSource::FromFrames(std::vector<std::optional<cv::Mat>> frames) {
  // The list and the position are shared pointers, so every copy of the std::function shares one
  // position. Each frame is moved out once; after the last, only nothing is given.
  auto queue = std::make_shared<std::vector<std::optional<cv::Mat>>>(std::move(frames));
  auto next = std::make_shared<std::size_t>(0);
  return std::make_unique<ScriptedCaptureSource>([queue, next]() -> std::optional<cv::Mat> {
    if (*next >= queue->size()) return std::nullopt;
    return std::move((*queue)[(*next)++]);
  });
}

// A source built with an empty supplier gives no frame.
std::optional<cv::Mat> ScriptedCaptureSource::Grab() { return supplier_ ? supplier_() : std::nullopt; }

void SetCaptureSourceFactory(CaptureSourceFactory factory) {
  std::lock_guard lock(FactoryMutex());
  Factory() = std::move(factory);
}

}  // namespace orvane::capture
