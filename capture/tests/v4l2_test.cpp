// The Video4Linux back ends against a simulated camera, the YUYV conversion, and dark frames.
#include <orvane/capture/brightness.hpp>
#include <orvane/capture/v4l2.hpp>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace orvane::capture {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

// ---- A simulated camera ----------------------------------------------------------------------------

// The camera's state lives here, apart from the open handle, so that it outlives a closed device
// and a test can unplug it, silence it or script its frames.
struct FakeCamera {
  // The order matters: S_FMT substitutes the first entry for a format the camera lacks.
  std::vector<std::uint32_t> formats{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_RGB24};
  // The discrete YUYV sizes ENUM_FRAMESIZES reports; an empty list means any size is taken.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> yuyvSizes{{640, 480}};
  // Starts as 640x480 YUYV: 1280 bytes per line at 2 bytes per pixel, 614400 bytes per image.
  v4l2_pix_format current{640, 480, V4L2_PIX_FMT_YUYV, V4L2_FIELD_NONE, 1280, 640 * 480 * 2, 0, 0, 0, 0,
                          0,   0};
  std::deque<Bytes> frames;  // what the camera will capture next, in order
  bool present = true;       // false: unplugged
  bool silent = false;       // true: streams, but no frame ever arrives

  // Counts every call of the opener, including those that fail while the camera is unplugged.
  int opens = 0;
  // Only polls with a positive timeout count.
  int waits = 0;  // polls that could wait
  // The Conversion each open asked for, in order.
  std::vector<Conversion> conversions;

  // One byte vector per REQBUFS buffer, sized to the image size at request time; FakeDevice::Map
  // hands out their storage.
  std::vector<Bytes> buffers;
  // Buffer indexes handed to the camera and not yet filled; filled holds those ready to dequeue.
  std::deque<std::uint32_t> queued;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> filled;  // index, bytes used
  bool streaming = false;

  // The camera captures one frame into the next queued buffer.
  bool CaptureOne() {
    // Moves nothing unless streaming, not silent, and with both a scripted frame and a queued
    // buffer.
    if (!streaming || silent || frames.empty() || queued.empty()) return false;
    const std::uint32_t index = queued.front();
    queued.pop_front();
    const Bytes frame = std::move(frames.front());
    frames.pop_front();
    // A longer frame is cut to the buffer size; a shorter one leaves bytesused smaller, e.g.
    // 614399 of a 614400-byte buffer, which is how tests make short samples.
    const auto used = static_cast<std::uint32_t>(std::min(frame.size(), buffers[index].size()));
    std::memcpy(buffers[index].data(), frame.data(), used);
    filled.emplace_back(index, used);
    return true;
  }

  // RGB24 takes 3 bytes per pixel; every other format is counted as 2.
  static std::uint32_t BytesPerPixel(std::uint32_t format) { return format == V4L2_PIX_FMT_RGB24 ? 3 : 2; }

  int SetFormat(v4l2_pix_format& asked) {
    const bool known = std::find(formats.begin(), formats.end(), asked.pixelformat) != formats.end();
    // E.g. with formats {YUYV}, a request for RGB24 comes back as YUYV.
    if (!known) asked.pixelformat = formats.front();  // drivers substitute what they have
    if (asked.pixelformat == V4L2_PIX_FMT_YUYV) {
      const std::pair size{asked.width, asked.height};
      // An empty list stands for a device that takes any size.
      if (!yuyvSizes.empty() && std::find(yuyvSizes.begin(), yuyvSizes.end(), size) == yuyvSizes.end()) {
        std::tie(asked.width, asked.height) = yuyvSizes.front();
      }
    } else {
      // Non-YUYV formats keep the size already set, e.g. 320x240 in the RGB test.
      asked.width = current.width;
      asked.height = current.height;
    }
    // E.g. 320x240 RGB24 gives 960 bytes per line and 230400 per image.
    asked.bytesperline = asked.width * BytesPerPixel(asked.pixelformat);
    asked.sizeimage = asked.bytesperline * asked.height;
    // S_FMT always succeeds, storing the adjusted request as the current format.
    current = asked;
    return 0;
  }

  int Ioctl(unsigned long request, void* arg) {
    // An unplugged camera fails every request with ENODEV.
    if (!present) return errno = ENODEV, -1;
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* caps = static_cast<v4l2_capability*>(arg);
        // Only the capability bits are filled; the other fields stay as the caller passed them.
        caps->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* description = static_cast<v4l2_fmtdesc*>(arg);
        // EINVAL past the last format ends the caller's enumeration.
        if (description->index >= formats.size()) return errno = EINVAL, -1;
        description->pixelformat = formats[description->index];
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* size = static_cast<v4l2_frmsizeenum*>(arg);
        // Only YUYV has sizes to list, so an empty yuyvSizes answers the first index with EINVAL.
        if (size->pixel_format != V4L2_PIX_FMT_YUYV || size->index >= yuyvSizes.size())
          return errno = EINVAL, -1;
        size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        std::tie(size->discrete.width, size->discrete.height) = yuyvSizes[size->index];
        return 0;
      }
      case VIDIOC_G_FMT:
        static_cast<v4l2_format*>(arg)->fmt.pix = current;
        return 0;
      case VIDIOC_S_FMT:
        return SetFormat(static_cast<v4l2_format*>(arg)->fmt.pix);
      case VIDIOC_REQBUFS: {
        auto* request_buffers = static_cast<v4l2_requestbuffers*>(arg);
        // At most 3 buffers are granted, each resized to the current image, and any queue state is
        // dropped.
        request_buffers->count = std::min<std::uint32_t>(request_buffers->count, 3);
        buffers.assign(request_buffers->count, Bytes(current.sizeimage));
        queued.clear();
        filled.clear();
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(arg);
        if (buffer->index >= buffers.size()) return errno = EINVAL, -1;
        buffer->length = static_cast<std::uint32_t>(buffers[buffer->index].size());
        // Offsets are index * 4096; FakeDevice::Map divides by 4096 to find the buffer again.
        buffer->m.offset = buffer->index * 4096;
        return 0;
      }
      case VIDIOC_QBUF:
        if (static_cast<v4l2_buffer*>(arg)->index >= buffers.size()) return errno = EINVAL, -1;
        queued.push_back(static_cast<v4l2_buffer*>(arg)->index);
        return 0;
      case VIDIOC_DQBUF: {
        // EAGAIN with nothing filled, as a non-blocking device answers.
        if (filled.empty()) return errno = EAGAIN, -1;
        auto* buffer = static_cast<v4l2_buffer*>(arg);
        std::tie(buffer->index, buffer->bytesused) = filled.front();
        filled.pop_front();
        return 0;
      }
      case VIDIOC_STREAMON:
        streaming = true;
        return 0;
      case VIDIOC_STREAMOFF:
        streaming = false;
        // Filled buffers go back to the queue so a restarted stream can fill them again.
        for (const auto& entry : filled) queued.push_back(entry.first);
        filled.clear();
        return 0;
      default:
        // Any other request is unsupported and fails with ENOTTY.
        return errno = ENOTTY, -1;
    }
  }

  PollResult Poll(milliseconds timeout) {
    if (!present) return PollResult::kFailed;
    // A zero timeout only checks; a positive one counts as a wait and lets the camera capture at
    // most one frame.
    if (timeout.count() > 0) {
      ++waits;
      CaptureOne();
    }
    return filled.empty() ? PollResult::kTimedOut : PollResult::kReady;
  }
};

class FakeDevice final : public VideoDevice {
 public:
  explicit FakeDevice(std::shared_ptr<FakeCamera> camera) : camera_(std::move(camera)) {}
  // Closing the device ends its stream, as the refused-RGB test checks.
  ~FakeDevice() override { camera_->streaming = false; }
  int Ioctl(unsigned long request, void* arg) override { return camera_->Ioctl(request, arg); }
  void* Map(std::size_t length, std::int64_t offset) override {
    const auto index = static_cast<std::size_t>(offset / 4096);
    // Storage is returned only when the offset names an existing buffer of exactly that length;
    // otherwise nullptr, like a failed mmap.
    if (index >= camera_->buffers.size() || camera_->buffers[index].size() != length) return nullptr;
    return camera_->buffers[index].data();
  }
  // The storage belongs to FakeCamera, so there is nothing to unmap.
  void Unmap(void*, std::size_t) override {}
  PollResult Poll(milliseconds timeout) override { return camera_->Poll(timeout); }

 private:
  std::shared_ptr<FakeCamera> camera_;
};

// Options that open `camera` and reopen at once after a failure.
V4l2Options Through(const std::shared_ptr<FakeCamera>& camera, milliseconds reopenPause = milliseconds(0)) {
  // A reopenPause of zero lets the next grab reopen at once.
  V4l2Options options;
  options.reopenPause = reopenPause;
  // Checks the path, counts the open and records its conversion; an unplugged camera yields
  // nullptr with ENOENT, which Problem shows as "No such file or directory".
  options.opener = [camera](const std::string& path, Conversion conversion) -> std::unique_ptr<VideoDevice> {
    EXPECT_EQ(path, "/dev/video7");
    ++camera->opens;
    camera->conversions.push_back(conversion);
    if (!camera->present) {
      errno = ENOENT;
      return nullptr;
    }
    return std::make_unique<FakeDevice>(camera);
  };
  return options;
}

// A YUYV picture of pixel pairs that all hold (y, u, y + 1, v).
Bytes YuyvFrame(std::uint32_t width, std::uint32_t height, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
  Bytes bytes;
  // Width * height / 2 pairs of 4 bytes each: 640x480 gives 614400 bytes, exactly one YUYV image.
  for (std::uint32_t i = 0; i < width * height / 2; ++i) {
    bytes.insert(bytes.end(), {y, u, static_cast<std::uint8_t>(y + 1), v});
  }
  return bytes;
}

// An RGB24 picture whose top half is (r, g, b) and bottom half black.
Bytes RgbFrame(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Bytes bytes(std::size_t{width} * height * 3, 0);
  // The first width * (height / 2) pixels are the top half: 38400 of them for 320x240.
  for (std::size_t i = 0; i < std::size_t{width} * (height / 2); ++i) {
    bytes[3 * i] = r, bytes[3 * i + 1] = g, bytes[3 * i + 2] = b;
  }
  return bytes;
}

cv::Vec3b At(const cv::Mat& frame, int row, int column) { return frame.at<cv::Vec3b>(row, column); }
// Puts the channels in cv::Vec3b order b, g, r so frames and Bgr values compare directly.
cv::Vec3b Vec(Bgr bgr) { return {bgr.b, bgr.g, bgr.r}; }

// ---- The YUYV formula --------------------------------------------------------------------------------

TEST(YuyvConversion, FixedPoints) {
  struct Case {
    const char* name;
    int y, u, v;
    Bgr expected;
  };
  // Luma 16 and 235 are the studio-range ends; values beyond them must clamp.
  const Case cases[] = {
      {"studio black", 16, 128, 128, {0, 0, 0}},      {"studio white", 235, 128, 128, {255, 255, 255}},
      {"below black clamps", 0, 128, 128, {0, 0, 0}}, {"above white clamps", 255, 128, 128, {255, 255, 255}},
      {"mid gray", 126, 128, 128, {128, 128, 128}},   {"full blue", 41, 240, 110, {255, 0, 0}},
      {"full red", 81, 90, 240, {0, 0, 255}},
  };
  for (const auto& c : cases) {
    const Bgr got = YuyvPixelToBgr(c.y, c.u, c.v);
    EXPECT_EQ(Vec(got), Vec(c.expected)) << c.name;
  }
}

// Every (Y, U, V) lands within one step of the BT.601 studio-range conversion in double precision.
TEST(YuyvConversion, AgreesWithBt601EverywhereWithinOneStep) {
  // Rounds to the nearest integer and clamps to 0..255.
  auto reference = [](double value) { return std::clamp(std::lround(value), 0L, 255L); };
  for (int y = 0; y < 256; ++y) {
    for (int u = 0; u < 256; ++u) {
      for (int v = 0; v < 256; ++v) {
        // c stretches luma 16..235 to 0..255; d and e centre the chroma, which 255 / 224 stretches
        // to full range.
        const double c = 255.0 / 219.0 * (y - 16);
        const double d = u - 128.0;
        const double e = v - 128.0;
        const long b = reference(c + 255.0 / 224.0 * 1.772 * d);
        const long g =
            reference(c - 255.0 / 224.0 * (1.772 * 0.114 / 0.587 * d + 1.402 * 0.299 / 0.587 * e));
        const long r = reference(c + 255.0 / 224.0 * 1.402 * e);
        const Bgr got = YuyvPixelToBgr(y, u, v);
        const int off =
            static_cast<int>(std::max({std::labs(got.b - b), std::labs(got.g - g), std::labs(got.r - r)}));
        // Stops at the first pixel more than one step off, so a wrong formula reports once instead
        // of across all 16.7 million inputs.
        if (off > 1) {
          ADD_FAILURE() << "Y " << y << " U " << u << " V " << v << " is " << off << " steps off";
          return;
        }
      }
    }
  }
}

TEST(YuyvConversion, PairsShareTheirChromaAndRowsKeepTheirOrder) {
  // Two rows of 4 pixels, each row padded to 12 bytes.
  const Bytes picture{16, 128, 235, 128, 41,  240, 41,  110, 0xEE, 0xEE, 0xEE, 0xEE,
                      81, 90,  81,  240, 126, 128, 126, 128, 0xEE, 0xEE, 0xEE, 0xEE};
  const auto frame = YuyvToBgr(picture, 4, 2, 12);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), cv::Size(4, 2));
  EXPECT_EQ(At(*frame, 0, 0), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(At(*frame, 0, 1), cv::Vec3b(255, 255, 255));
  // Both pixels of a pair take its one U and V, so they come out the same blue.
  EXPECT_EQ(At(*frame, 0, 2), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(At(*frame, 0, 3), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(At(*frame, 1, 0), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(At(*frame, 1, 3), cv::Vec3b(128, 128, 128));

  // Needed bytes are stride * (height - 1) + width * 2 = 12 + 8 = 20, so 19 is short while 20
  // passes without the last row's padding.
  EXPECT_FALSE(YuyvToBgr(std::span(picture).first(12 + 7), 4, 2, 12)) << "short";
  EXPECT_TRUE(YuyvToBgr(std::span(picture).first(12 + 8), 4, 2, 12)) << "last row without padding";
  // Pixels come in pairs, so an odd width is refused; a stride of 6 is less than a row's 8 bytes.
  EXPECT_FALSE(YuyvToBgr(picture, 3, 2, 12)) << "odd width";
  EXPECT_FALSE(YuyvToBgr(picture, 4, 2, 6)) << "rows overlap";
  EXPECT_FALSE(YuyvToBgr(picture, 0, 2, 12)) << "no width";
}

// ---- The YUYV stream (mode 1) ---------------------------------------------------------------------

TEST(YuyvStream, AsksTheDeviceForItsOwnYuyvAndConvertsIt) {
  auto camera = std::make_shared<FakeCamera>();
  // YUYV is listed last and 640x480 is not the first size, yet the stream must still pick both and
  // open without conversion.
  camera->formats = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_YUYV};
  camera->yuyvSizes = {{1280, 720}, {320, 240}, {640, 480}};
  camera->frames.push_back(YuyvFrame(640, 480, 81, 90, 240));
  auto source = OpenV4l2CaptureSource("/dev/video7", V4l2Backend::kYuyvStream, Through(camera));
  const auto frame = GrabFrame(*source);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), cv::Size(640, 480));
  EXPECT_EQ(frame->type(), CV_8UC3);
  // The last pair of the last row: column 638 has luma 81 and column 639 has 82, sharing one
  // chroma.
  EXPECT_EQ(At(*frame, 479, 638), Vec(YuyvPixelToBgr(81, 90, 240)));
  EXPECT_EQ(At(*frame, 479, 639), Vec(YuyvPixelToBgr(82, 90, 240)));
  EXPECT_EQ(camera->conversions, std::vector{Conversion::kNone});
  EXPECT_EQ(camera->current.pixelformat, V4L2_PIX_FMT_YUYV);
}

TEST(YuyvStream, TakesTheYuyvSizeNearestTo640x480) {
  struct Case {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    cv::Size expected;
  };
  // The rows give the expected pick from each size list; an exact 640x480 wins over nearby sizes.
  const Case cases[] = {
      {{{640, 480}}, {640, 480}},
      {{{160, 120}, {1280, 720}, {800, 600}}, {800, 600}},
      {{{1920, 1080}, {320, 240}}, {320, 240}},
      {{{640, 360}, {704, 480}, {640, 480}}, {640, 480}},
      {{}, {640, 480}},  // no fixed sizes listed: the request stands
  };
  for (const auto& c : cases) {
    auto camera = std::make_shared<FakeCamera>();
    camera->yuyvSizes = c.sizes;
    // The frame is made at the expected size, so the size check tells which size was set.
    camera->frames.push_back(YuyvFrame(static_cast<std::uint32_t>(c.expected.width),
                                       static_cast<std::uint32_t>(c.expected.height), 126, 128, 128));
    auto source = OpenV4l2CaptureSource("/dev/video7", V4l2Backend::kYuyvStream, Through(camera));
    const auto frame = GrabFrame(*source);
    ASSERT_TRUE(frame) << c.expected;
    EXPECT_EQ(frame->size(), c.expected);
  }
}

TEST(YuyvStream, ShortSamplesSilenceAndMissingYuyvGiveNoFrame) {
  auto camera = std::make_shared<FakeCamera>();
  Bytes whole = YuyvFrame(640, 480, 126, 128, 128);
  // One byte short: bytesused is 614399 of 614400.
  camera->frames.push_back(Bytes(whole.begin(), whole.end() - 1));  // one byte short
  camera->frames.push_back(whole);
  auto source = OpenV4l2CaptureSource("/dev/video7", V4l2Backend::kYuyvStream, Through(camera));
  EXPECT_FALSE(GrabFrame(*source)) << "short sample";
  EXPECT_EQ(source->Problem(), "/dev/video7 delivered a short sample");
  // A short sample does not end the stream; the next whole one passes and clears Problem.
  EXPECT_TRUE(GrabFrame(*source)) << "the stream goes on after a short sample";
  EXPECT_EQ(source->Problem(), "");

  // A camera that stops answering: six waits, no frame, and it stays open.
  camera->silent = true;
  camera->frames.push_back(whole);
  camera->waits = 0;
  EXPECT_FALSE(GrabFrame(*source));
  // The silent camera is polled six times before the grab gives up, and the device stays open.
  EXPECT_EQ(camera->waits, 6);
  EXPECT_EQ(source->Problem(), "/dev/video7 delivered no frame in time");
  camera->silent = false;
  EXPECT_TRUE(GrabFrame(*source));
  EXPECT_EQ(camera->opens, 1);

  auto noYuyv = std::make_shared<FakeCamera>();
  // Only MJPEG is offered, so YUYV cannot be negotiated.
  noYuyv->formats = {V4L2_PIX_FMT_MJPEG};
  noYuyv->frames.push_back(whole);
  auto other = OpenV4l2CaptureSource("/dev/video7", V4l2Backend::kYuyvStream, Through(noYuyv));
  EXPECT_FALSE(GrabFrame(*other));
  EXPECT_EQ(other->Problem(), "/dev/video7 offers no YUYV format");
}

TEST(YuyvStream, HandsOutTheFrameOfNowNotOnesThatWaited) {
  auto camera = std::make_shared<FakeCamera>();
  auto source = OpenV4l2CaptureSource("/dev/video7", V4l2Backend::kYuyvStream, Through(camera));
  camera->frames.push_back(YuyvFrame(640, 480, 126, 128, 128));
  ASSERT_TRUE(GrabFrame(*source));
  // Two frames arrive while nobody asks, then the one of the next request.
  camera->frames.push_back(YuyvFrame(640, 480, 16, 128, 128));
  camera->frames.push_back(YuyvFrame(640, 480, 16, 128, 128));
  // Both frames wait in filled buffers; the next grab must pass over them and return the one
  // captured for it, luma 234.
  ASSERT_TRUE(camera->CaptureOne() && camera->CaptureOne());
  camera->frames.push_back(YuyvFrame(640, 480, 234, 128, 128));
  const auto frame = GrabFrame(*source);
  ASSERT_TRUE(frame);
  EXPECT_EQ(At(*frame, 0, 0), Vec(YuyvPixelToBgr(234, 128, 128)));
}

TEST(YuyvStream, ADeviceThatDisappearsIsOpenedAgainWhenItComesBack) {
  auto camera = std::make_shared<FakeCamera>();
  const Bytes frame = YuyvFrame(640, 480, 126, 128, 128);
  camera->frames.push_back(frame);
  auto source = OpenV4l2CaptureSource("/dev/video7", V4l2Backend::kYuyvStream, Through(camera));
  ASSERT_TRUE(GrabFrame(*source));

  camera->present = false;
  // The first failing grab reports the stopped device; the next one reopens at once and fails with
  // ENOENT.
  EXPECT_FALSE(GrabFrame(*source)) << "unplugged while streaming";
  EXPECT_EQ(source->Problem(), "/dev/video7 stopped working (unplugged, or in error)");
  EXPECT_FALSE(GrabFrame(*source)) << "still away";
  EXPECT_EQ(source->Problem(), "/dev/video7 cannot be opened: No such file or directory");
  EXPECT_EQ(camera->opens, 2);
  camera->present = true;
  camera->frames.push_back(frame);
  EXPECT_TRUE(GrabFrame(*source)) << "back again";
  // The third open finds the camera back and streams again.
  EXPECT_EQ(camera->opens, 3);

  // Within the pause after a failed open nothing is tried.
  auto slow = std::make_shared<FakeCamera>();
  slow->present = false;
  auto paused =
      OpenV4l2CaptureSource("/dev/video7", V4l2Backend::kYuyvStream, Through(slow, std::chrono::hours(1)));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(GrabFrame(*paused));
  EXPECT_EQ(slow->opens, 1);
}

// ---- RGB frames (mode 0) -------------------------------------------------------------------------------

TEST(RgbFrames, DeliversTheNegotiatedSizeUprightAsBgr) {
  auto camera = std::make_shared<FakeCamera>();
  // Set before opening: RGB24 keeps the current size, so frames come out 320x240.
  camera->current.width = 320;
  camera->current.height = 240;
  camera->frames.push_back(RgbFrame(320, 240, 10, 20, 30));
  auto source = OpenV4l2CaptureSource("/dev/video7", V4l2Backend::kRgbFrames, Through(camera));
  const auto frame = GrabFrame(*source);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), cv::Size(320, 240));
  // Stored RGB (10, 20, 30) must read as BGR (30, 20, 10) in row 0, with rows not flipped.
  EXPECT_EQ(At(*frame, 0, 0), cv::Vec3b(30, 20, 10)) << "the top row comes first";
  EXPECT_EQ(At(*frame, 239, 319), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(camera->conversions, std::vector{Conversion::kLibv4l2});
  EXPECT_EQ(camera->current.pixelformat, V4L2_PIX_FMT_RGB24);

  Bytes whole = RgbFrame(320, 240, 1, 2, 3);
  // 239 of 240 rows must be refused.
  camera->frames.push_back(Bytes(whole.begin(), whole.begin() + 320 * 3 * 239));
  EXPECT_FALSE(GrabFrame(*source)) << "a row short";
}

TEST(RgbFrames, ADeviceThatCannotDeliverRgbGivesNoFrame) {
  auto camera = std::make_shared<FakeCamera>();
  // S_FMT swaps RGB24 for YUYV; the back end must refuse, leave the camera not streaming and
  // report why.
  camera->formats = {V4L2_PIX_FMT_YUYV};  // S_FMT hands back YUYV instead
  camera->frames.push_back(YuyvFrame(640, 480, 126, 128, 128));
  auto source = OpenV4l2CaptureSource("/dev/video7", V4l2Backend::kRgbFrames, Through(camera));
  EXPECT_FALSE(GrabFrame(*source));
  EXPECT_FALSE(camera->streaming);
  EXPECT_EQ(source->Problem(), "/dev/video7 cannot deliver RGB24 frames");
}

// ---- Dark frames
// ------------------------------------------------------------------------------------------

TEST(DarkFrames, TellsADarkPictureFromADimOne) {
  auto noise = [&](int high) {
    cv::Mat frame(120, 160, CV_8UC3);
    // Each channel is uniform in [0, high).
    cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(high));
    return frame;
  };
  auto withSpot = [&](int percent) {
    cv::Mat frame = noise(12);
    // The top `percent` of rows becomes 200 over dim noise: 5 % of 120 rows is 6 lit rows, 1 %
    // only 1.
    frame.rowRange(0, frame.rows * percent / 100).setTo(cv::Scalar::all(200));
    return frame;
  };
  struct Case {
    const char* name;
    cv::Mat frame;
    bool dark;
  };
  const Case cases[] = {
      {"black", cv::Mat(120, 160, CV_8UC3, cv::Scalar::all(0)), true},
      {"sensor noise of a covered lens", noise(25), true},
      {"infrared without emitter, gray", cv::Mat(120, 160, CV_8UC1, cv::Scalar(20)), true},
      {"dim room", noise(90), false},
      {"daylight", cv::Mat(120, 160, CV_8UC3, cv::Scalar(120, 140, 160)), false},
      {"dark with a lit face (5 %)", withSpot(5), false},
      {"dark, one bright speck (1 %)", withSpot(1), true},
      {"empty", cv::Mat(), true},
  };
  // A single-channel frame is accepted and an empty frame counts as dark.
  for (const auto& c : cases) EXPECT_EQ(IsDarkFrame(c.frame), c.dark) << c.name;
  // A uniform 77 must measure a mean of 77.
  EXPECT_NEAR(MeasureBrightness(cv::Mat(4, 4, CV_8UC1, cv::Scalar(77))).mean, 77.0, 1e-9);
}

// ---- The real device layer -------------------------------------------------------------------------------

TEST(VideoDeviceLayer, RefusesWhatIsNotAVideoDevice) {
  // /dev/null opens but is no video device, so each conversion must be refused.
  for (const char* path : {"/nonexistent/video0", "/dev/null"}) {
    for (const auto conversion : {Conversion::kLibv4l2, Conversion::kNone}) {
      EXPECT_FALSE(OpenVideoDevice(path, conversion)) << path;
    }
  }
  // Without options the real device layer is used.
  auto source = OpenV4l2CaptureSource("/nonexistent/video0", V4l2Backend::kYuyvStream);
  EXPECT_FALSE(GrabFrame(*source));
  EXPECT_EQ(source->Problem(), "/nonexistent/video0 cannot be opened: No such file or directory");
  EXPECT_FALSE(GrabFrame(*source));
  EXPECT_EQ(source->Problem(), "/nonexistent/video0 cannot be opened: No such file or directory")
      << "within a second of a failure the device is not tried again";
}

// ---- A real device, where the machine has one ---------------------------------------------------------

namespace loopback {

// The first v4l2loopback device, or nothing.
std::optional<std::string> FindDevice() {
  // Probes /dev/video0 to /dev/video63, opening non-blocking so a busy node cannot stall the
  // probe.
  for (int number = 0; number < 64; ++number) {
    const std::string path = "/dev/video" + std::to_string(number);
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    v4l2_capability caps{};
    const bool found = ::ioctl(fd, VIDIOC_QUERYCAP, &caps) == 0 &&
                       std::string_view(reinterpret_cast<const char*>(caps.driver)) == "v4l2 loopback";
    ::close(fd);
    if (found) return path;
  }
  return std::nullopt;
}

// Writes a sequence of flat YUYV pictures of the given luma levels into the device, over and
// over, until destroyed.
class Producer {
 public:
  Producer(const std::string& path, std::vector<std::uint8_t> levels) : levels_(std::move(levels)) {
    // Opened blocking, so each write hands over one whole frame.
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // On failure fd_ stays -1, ok() is false and no thread starts.
    if (fd_ < 0) return;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix = {640, 480, V4L2_PIX_FMT_YUYV, V4L2_FIELD_NONE, 1280, 640 * 480 * 2, 0, 0, 0, 0, 0, 0};
    if (::ioctl(fd_, VIDIOC_S_FMT, &format) < 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // Cycles through the levels every 30 ms until stop is requested or a write fails.
    thread_ = std::jthread([this](std::stop_token stop) {
      for (std::size_t i = 0; !stop.stop_requested(); ++i) {
        const Bytes frame = YuyvFrame(640, 480, levels_[i % levels_.size()], 128, 128);
        if (::write(fd_, frame.data(), frame.size()) < 0) return;
        std::this_thread::sleep_for(milliseconds(30));
      }
    });
  }
  ~Producer() {
    // Assigning an empty jthread requests stop and joins before the descriptor is closed, so the
    // thread never writes to a closed descriptor.
    thread_ = {};
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  std::vector<std::uint8_t> levels_;
  int fd_ = -1;
  std::jthread thread_;
};

}  // namespace loopback

TEST(Loopback, BothBackEndsReadWhatIsStreamedIntoTheDevice) {
  const auto path = loopback::FindDevice();
  if (!path) GTEST_SKIP() << "no v4l2loopback device on this machine (modprobe v4l2loopback to run this)";
  // Three levels far apart, so each frame's level can be told apart.
  const std::vector<std::uint8_t> levels{40, 120, 200};
  loopback::Producer producer(*path, levels);
  ASSERT_TRUE(producer.ok()) << "cannot write YUYV 640x480 into " << *path;
  for (const auto backend : {V4l2Backend::kYuyvStream, V4l2Backend::kRgbFrames}) {
    auto source = OpenV4l2CaptureSource(*path, backend);
    int frames = 0;
    for (int i = 0; i < 6; ++i) {
      const auto frame = GrabFrame(*source);
      if (!frame) continue;
      ++frames;
      EXPECT_EQ(frame->size(), cv::Size(640, 480));
      // The top-left pixel is one of the streamed levels: exactly so through our own formula,
      // within libv4l2's rounding through its conversion.
      const int tolerance = backend == V4l2Backend::kYuyvStream ? 0 : 6;
      // The green channel of the top-left pixel is compared against each level's expected green.
      const int got = At(*frame, 0, 0)[1];
      EXPECT_TRUE(std::any_of(levels.begin(), levels.end(),
                              [&](std::uint8_t level) {
                                return std::abs(got - YuyvPixelToBgr(level, 128, 128).g) <= tolerance;
                              }))
          << source->Description() << " read " << got;
    }
    // At least 4 of 6 grabs must give a frame, allowing for frames missed at start-up.
    EXPECT_GE(frames, 4) << source->Description();
  }
}

}  // namespace
}  // namespace orvane::capture
