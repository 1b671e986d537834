// The Video4Linux back ends: format negotiation, the mmap stream, and the frame conversions.
#include <orvane/capture/v4l2.hpp>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <linux/videodev2.h>

namespace orvane::capture {
namespace {

using Clock = std::chrono::steady_clock;

// Driver buffers: one being filled while another waits for us.
constexpr std::uint32_t kBufferCount = 3;
// Sizes beyond this are a confused driver, not a camera.
constexpr std::uint32_t kMaxSide = 16384;
// Formats and sizes a device may list before we stop asking.
constexpr std::uint32_t kMaxListed = 256;

// The generic category's text for an errno value.
std::string ErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// The negotiated picture layout.
struct Layout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytesPerLine = 0;
  std::uint32_t bytesPerPixel = 0;

  // 64-bit, so the product cannot overflow: 1280 bytes per line times 480 rows is 614400.
  std::uint64_t Bytes() const { return std::uint64_t{bytesPerLine} * height; }
};

// The format the device agreed to, when it is `pixelFormat` with a usable size; bytes per line
// left at 0 by a driver mean packed rows.
std::optional<Layout> Agreed(const v4l2_format& format, std::uint32_t pixelFormat,
                             std::uint32_t bytesPerPixel) {
  // The driver may change what was asked for. A different pixel format, or a side outside 1 to
  // 16384, is refused. For example, RGB24 640 wide with bytesperline 0 becomes 1920; a reported
  // 1800 is refused as too short.
  const v4l2_pix_format& pix = format.fmt.pix;
  if (pix.pixelformat != pixelFormat) return std::nullopt;
  if (pix.width == 0 || pix.height == 0 || pix.width > kMaxSide || pix.height > kMaxSide)
    return std::nullopt;
  Layout layout{pix.width, pix.height, pix.bytesperline, bytesPerPixel};
  if (layout.bytesPerLine == 0) layout.bytesPerLine = pix.width * bytesPerPixel;
  if (layout.bytesPerLine < pix.width * bytesPerPixel) return std::nullopt;
  return layout;
}

// Mode 0: RGB24 at the size the device is set to now.
std::optional<Layout> NegotiateRgb(VideoDevice& device) {
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Reads the current format first so the device keeps its present size; only the pixel format
  // changes. bytesperline and sizeimage are cleared so the driver works them out for RGB24.
  if (device.Ioctl(VIDIOC_G_FMT, &format) < 0) return std::nullopt;
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
  format.fmt.pix.field = V4L2_FIELD_ANY;
  format.fmt.pix.bytesperline = 0;
  format.fmt.pix.sizeimage = 0;
  if (device.Ioctl(VIDIOC_S_FMT, &format) < 0) return std::nullopt;
  return Agreed(format, V4L2_PIX_FMT_RGB24, 3);
}

bool OffersYuyv(VideoDevice& device) {
  for (std::uint32_t index = 0; index < kMaxListed; ++index) {
    v4l2_fmtdesc description{};
    description.index = index;
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The first failing index ends the list; at most 256 formats are checked.
    if (device.Ioctl(VIDIOC_ENUM_FMT, &description) < 0) return false;
    if (description.pixelformat == V4L2_PIX_FMT_YUYV) return true;
  }
  return false;
}

// The listed YUYV size nearest to 640 x 480 (by area, then by width), or 640 x 480 itself when
// the device lists no fixed sizes (a range lets the driver fit the request).
std::pair<std::uint32_t, std::uint32_t> PickYuyvSize(VideoDevice& device) {
  std::pair<std::uint32_t, std::uint32_t> best{kYuyvWidth, kYuyvHeight};
  // Pairs compare area difference first, then width difference. Against 307200: 320 x 240 is
  // 230400 away and 800 x 600 is 172800 away, so 800 x 600 wins. On a tie the earlier size stays.
  auto distance = [](std::pair<std::uint32_t, std::uint32_t> size) {
    const auto area = static_cast<std::int64_t>(size.first) * size.second;
    return std::pair{std::llabs(area - std::int64_t{kYuyvWidth} * kYuyvHeight),
                     std::llabs(static_cast<std::int64_t>(size.first) - kYuyvWidth)};
  };
  bool found = false;
  for (std::uint32_t index = 0; index < kMaxListed; ++index) {
    v4l2_frmsizeenum size{};
    size.index = index;
    size.pixel_format = V4L2_PIX_FMT_YUYV;
    // The list ends at the first failing index or at a stepwise or continuous entry. When that is
    // the first entry, 640 x 480 itself is asked for.
    if (device.Ioctl(VIDIOC_ENUM_FRAMESIZES, &size) < 0 || size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
    const std::pair candidate{size.discrete.width, size.discrete.height};
    if (!found || distance(candidate) < distance(best)) best = candidate;
    found = true;
  }
  return best;
}

// Mode 1: YUYV, 640 x 480 or the nearest size the device has.
std::optional<Layout> NegotiateYuyv(VideoDevice& device) {
  if (!OffersYuyv(device)) return std::nullopt;
  const auto [width, height] = PickYuyvSize(device);
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = width;
  format.fmt.pix.height = height;
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
  format.fmt.pix.field = V4L2_FIELD_ANY;
  // S_FMT may adjust the size; Agreed accepts whatever size the driver settled on.
  if (device.Ioctl(VIDIOC_S_FMT, &format) < 0) return std::nullopt;
  auto layout = Agreed(format, V4L2_PIX_FMT_YUYV, 2);
  if (layout && layout->width % 2 != 0) return std::nullopt;  // YUYV comes in pixel pairs
  return layout;
}

bool IsStreamingCaptureDevice(VideoDevice& device) {
  v4l2_capability caps{};
  if (device.Ioctl(VIDIOC_QUERYCAP, &caps) < 0) return false;
  const std::uint32_t own =
      (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
  // Needs single-plane capture and streaming I/O on this node itself.
  return (own & V4L2_CAP_VIDEO_CAPTURE) != 0 && (own & V4L2_CAP_STREAMING) != 0;
}

// An open, streaming device with its mapped buffers. Destroying it stops the stream, unmaps the
// buffers, frees them in the driver and closes the device, in that order.
class Stream {
 public:
  // The streaming device, or nothing with `problem` saying why.
  static std::unique_ptr<Stream> Start(std::unique_ptr<VideoDevice> device, V4l2Backend backend,
                                       std::string& problem) {
    auto fail = [&problem](std::string why) {
      problem = std::move(why);
      return std::unique_ptr<Stream>();
    };
    // errno is read straight away, before any other call can change it.
    if (!device) return fail("cannot be opened: " + ErrorText(errno));
    if (!IsStreamingCaptureDevice(*device)) return fail("is not a streaming capture device");
    const bool rgb = backend == V4l2Backend::kRgbFrames;
    const auto layout = rgb ? NegotiateRgb(*device) : NegotiateYuyv(*device);
    if (!layout) return fail(rgb ? "cannot deliver RGB24 frames" : "offers no YUYV format");
    // The constructor is private, so the stream is built with new instead of make_unique.
    std::unique_ptr<Stream> stream(new Stream(std::move(device), *layout));
    // On failure the returned null drops the stream; its destructor unmaps what was mapped and
    // frees the driver buffers, because requested_ is already set.
    if (!stream->MapBuffers() || !stream->QueueAll()) {
      return fail("refused its capture buffers: " + ErrorText(errno));
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (stream->device_->Ioctl(VIDIOC_STREAMON, &type) < 0) {
      return fail("would not start streaming: " + ErrorText(errno));
    }
    // Set only after STREAMON succeeds, so the destructor stops only a stream that started.
    stream->streaming_ = true;
    return stream;
  }

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  ~Stream() {
    if (streaming_) {
      v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // Teardown results are ignored; a destructor has no way to report them.
      device_->Ioctl(VIDIOC_STREAMOFF, &type);
    }
    for (const auto& buffer : buffers_) device_->Unmap(buffer.address, buffer.length);
    if (requested_) {
      v4l2_requestbuffers request{};
      request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      request.memory = V4L2_MEMORY_MMAP;
      // A request for zero buffers frees them in the driver, which is why it comes after the
      // unmapping.
      device_->Ioctl(VIDIOC_REQBUFS, &request);
    }
  }

  const Layout& layout() const { return layout_; }
  VideoDevice& device() { return *device_; }

  // A dequeued buffer: its bytes as the driver filled them (`bytesused`, never more than mapped).
  struct Sample {
    std::uint32_t index;
    std::span<const std::uint8_t> bytes;
  };

  enum class Dequeue { kSample, kNothing, kFailed };

  Dequeue Take(Sample& sample) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (device_->Ioctl(VIDIOC_DQBUF, &buffer) < 0) {
      // EAGAIN means no filled buffer is waiting; any other error ends the stream.
      return errno == EAGAIN ? Dequeue::kNothing : Dequeue::kFailed;
    }
    if (buffer.index >= buffers_.size()) return Dequeue::kFailed;
    const auto& mapped = buffers_[buffer.index];
    const std::size_t used = std::min<std::size_t>(buffer.bytesused, mapped.length);
    // The span points into mapped memory and is meaningful only until Give hands the buffer back.
    sample = {buffer.index, {static_cast<const std::uint8_t*>(mapped.address), used}};
    return Dequeue::kSample;
  }

  bool Give(std::uint32_t index) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    return device_->Ioctl(VIDIOC_QBUF, &buffer) == 0;
  }

 private:
  struct Mapped {
    void* address;
    std::size_t length;
  };

  Stream(std::unique_ptr<VideoDevice> device, Layout layout) : device_(std::move(device)), layout_(layout) {}

  bool MapBuffers() {
    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (device_->Ioctl(VIDIOC_REQBUFS, &request) < 0) return false;
    requested_ = true;
    // The driver may grant a count other than 3; zero, or more than 32, is refused.
    if (request.count == 0 || request.count > 32) return false;
    for (std::uint32_t index = 0; index < request.count; ++index) {
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      buffer.index = index;
      if (device_->Ioctl(VIDIOC_QUERYBUF, &buffer) < 0 || buffer.length == 0) return false;
      void* address = device_->Map(buffer.length, buffer.m.offset);
      if (address == nullptr) return false;
      // Buffers are added one at a time, so the destructor unmaps exactly those that were mapped.
      buffers_.push_back({address, buffer.length});
    }
    return true;
  }

  bool QueueAll() {
    for (std::uint32_t index = 0; index < buffers_.size(); ++index) {
      if (!Give(index)) return false;
    }
    return true;
  }

  std::unique_ptr<VideoDevice> device_;
  Layout layout_;
  std::vector<Mapped> buffers_;
  bool requested_ = false;
  bool streaming_ = false;
};

std::uint8_t Clamp(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

class V4l2CaptureSource final : public CaptureSource {
 public:
  V4l2CaptureSource(std::string path, V4l2Backend backend, V4l2Options options)
      : path_(std::move(path)), backend_(backend), options_(std::move(options)) {}

  // Reopens when needed, drops stale frames, then tries up to `attempts` polls. A timeout or an
  // empty dequeue uses up one attempt, so with the defaults a request takes at most 6 x 500 ms.
  std::optional<cv::Mat> Grab() override {
    if (!stream_ && !Reopen()) return std::nullopt;
    if (!DropWaitingFrames()) return Fail();
    for (int attempt = 0; attempt < options_.attempts; ++attempt) {
      switch (stream_->device().Poll(options_.wait)) {
        case PollResult::kFailed:
          return Fail();
        case PollResult::kTimedOut:
          continue;
        case PollResult::kReady:
          break;
      }
      Stream::Sample sample{};
      switch (stream_->Take(sample)) {
        case Stream::Dequeue::kFailed:
          return Fail();
        case Stream::Dequeue::kNothing:
          continue;
        case Stream::Dequeue::kSample:
          break;
      }
      // Converting copies the pixels before Give, because a buffer handed back may be overwritten
      // by the driver.
      auto frame = Convert(sample.bytes);
      // A buffer the driver will not take back ends the whole stream.
      if (!stream_->Give(sample.index)) return Fail();
      // A short sample gives no frame; the stream goes on.
      problem_ = frame ? std::string() : path_ + " delivered a short sample";
      return frame;
    }
    problem_ = path_ + " delivered no frame in time";
    return std::nullopt;
  }

  std::string Problem() const override { return problem_; }

  std::string Description() const override {
    return (backend_ == V4l2Backend::kRgbFrames ? "V4L2 camera (RGB frames) "
                                                : "V4L2 camera (YUYV stream) ") +
           path_;
  }

 private:
  bool Reopen() {
    const auto now = Clock::now();
    // lastOpen_ is set on every attempt, successful or not. During the pause an earlier reason in
    // problem_ is kept; the generic text appears only when there is none.
    if (lastOpen_ && now - *lastOpen_ < options_.reopenPause) {
      if (problem_.empty()) problem_ = path_ + " failed a moment ago";
      return false;
    }
    lastOpen_ = now;
    // RGB frames rely on libv4l2's conversion; the YUYV stream uses only the device's own formats.
    const auto conversion = backend_ == V4l2Backend::kRgbFrames ? Conversion::kLibv4l2 : Conversion::kNone;
    // An empty opener gives no device, and Start then reports that it cannot be opened.
    auto device = options_.opener ? options_.opener(path_, conversion) : nullptr;
    std::string problem;
    stream_ = Stream::Start(std::move(device), backend_, problem);
    if (!stream_) problem_ = path_ + " " + problem;
    return stream_ != nullptr;
  }

  std::optional<cv::Mat> Fail() {
    problem_ = path_ + " stopped working (unplugged, or in error)";
    // Dropping the stream stops it and closes the device. The next Grab goes through Reopen,
    // paused by lastOpen_.
    stream_.reset();
    return std::nullopt;
  }

  // Frames filled while nobody asked are old; the request wants the picture of now.
  bool DropWaitingFrames() {
    // Drops at most six waiting frames and stops as soon as none is waiting. Each buffer goes
    // straight back to the driver, so all of them stay queued.
    for (std::uint32_t i = 0; i < kBufferCount * 2; ++i) {
      const auto ready = stream_->device().Poll(std::chrono::milliseconds(0));
      if (ready == PollResult::kFailed) return false;
      if (ready == PollResult::kTimedOut) return true;
      Stream::Sample sample{};
      const auto taken = stream_->Take(sample);
      if (taken == Stream::Dequeue::kFailed) return false;
      if (taken == Stream::Dequeue::kNothing) return true;
      if (!stream_->Give(sample.index)) return false;
    }
    return true;
  }

  std::optional<cv::Mat> Convert(std::span<const std::uint8_t> bytes) const {
    const Layout& layout = stream_->layout();
    // The check uses the full stride for every row: 640 x 480 YUYV with 1280 bytes per line needs
    // 614400 bytes.
    if (bytes.size() < layout.Bytes()) return std::nullopt;
    const int width = static_cast<int>(layout.width);
    const int height = static_cast<int>(layout.height);
    if (backend_ == V4l2Backend::kYuyvStream) return YuyvToBgr(bytes, width, height, layout.bytesPerLine);
    // Wraps the mapped bytes without copying and only reads them; cvtColor writes a new matrix, so
    // the returned frame owns its pixels.
    const cv::Mat rgb(height, width, CV_8UC3, const_cast<std::uint8_t*>(bytes.data()), layout.bytesPerLine);
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    return bgr;
  }

  std::string path_;
  V4l2Backend backend_;
  V4l2Options options_;
  std::unique_ptr<Stream> stream_;
  std::optional<Clock::time_point> lastOpen_;
  std::string problem_;
};

}  // namespace

CaptureSourcePtr OpenV4l2CaptureSource(std::string path, V4l2Backend backend, V4l2Options options) {
  return std::make_unique<V4l2CaptureSource>(std::move(path), backend, std::move(options));
}

Bgr YuyvPixelToBgr(int y, int u, int v) {
  // Black: y 16 with u and v 128 gives c = d = e = 0, so each channel is 128 >> 8 = 0. White: y
  // 235 gives 298 x 219 + 128 = 65390, and >> 8 gives 255.
  const int c = y - 16;
  const int d = u - 128;
  const int e = v - 128;
  return {Clamp((298 * c + 516 * d + 128) >> 8), Clamp((298 * c - 100 * d - 208 * e + 128) >> 8),
          Clamp((298 * c + 409 * e + 128) >> 8)};
}

std::optional<cv::Mat> YuyvToBgr(std::span<const std::uint8_t> yuyv, int width, int height,
                                 std::size_t bytesPerLine) {
  if (width <= 0 || height <= 0 || width % 2 != 0) return std::nullopt;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 2;
  if (bytesPerLine < rowBytes) return std::nullopt;
  // The last row needs only its own pixels, not a full stride: 1280 x 479 + 1280 = 614400 for 640
  // x 480.
  if (yuyv.size() < bytesPerLine * static_cast<std::size_t>(height - 1) + rowBytes) return std::nullopt;
  cv::Mat bgr(height, width, CV_8UC3);
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* in = yuyv.data() + bytesPerLine * static_cast<std::size_t>(row);
    auto* out = bgr.ptr<std::uint8_t>(row);
    for (int pair = 0; pair < width / 2; ++pair, in += 4, out += 6) {
      // Both pixels of a pair share its U (byte 1) and V (byte 3) and differ only in Y.
      const Bgr first = YuyvPixelToBgr(in[0], in[1], in[3]);
      const Bgr second = YuyvPixelToBgr(in[2], in[1], in[3]);
      out[0] = first.b, out[1] = first.g, out[2] = first.r;
      out[3] = second.b, out[4] = second.g, out[5] = second.r;
    }
  }
  return bgr;
}

}  // namespace orvane::capture
