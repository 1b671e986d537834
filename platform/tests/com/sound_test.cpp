/*
 * Checks the WAVE parser, the module's built-in sounds and picture, and the PlaySoundW entry
 * point. WaveBuilder writes a small RIFF file field by field, so a test can damage one field and
 * check that ParseWave refuses the file. SoundTest installs an observer that records every request
 * name, and it resets playback, the observer and the ORVANE_SOUND_* variables after each test. The
 * playback tests drive PlaySoundW with resource names and use the device and log variables to
 * steer where sound and request names go.
 */
#include <orvane/platform/sound.hpp>

#include <orvane/platform/resources.hpp>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

namespace orvane::platform {
namespace {

// A WAVE file in memory, built field by field so each test can break one thing.
struct WaveBuilder {
  // Defaults: mono, 16-bit, 8000 Hz, with block align 2 = channels × bits / 8.
  std::uint16_t tag = 1, channels = 1, bits = 16;
  std::uint32_t rate = 8000;
  std::uint16_t align = 2;
  std::uint32_t fmt_size = 16;
  std::vector<std::uint8_t> extra_chunk;  // placed between fmt and data
  // 8 bytes at align 2 is 4 frames.
  std::uint32_t data_bytes = 8;
  std::uint32_t data_claim = 0;  // 0: the real size
  bool data_first = false;

  // Little-endian, as RIFF requires.
  static void P16(std::vector<std::uint8_t>& o, std::uint32_t v) {
    o.push_back(v & 0xFF);
    o.push_back((v >> 8) & 0xFF);
  }
  static void P32(std::vector<std::uint8_t>& o, std::uint32_t v) {
    P16(o, v & 0xFFFF);
    P16(o, v >> 16);
  }
  static void Tag(std::vector<std::uint8_t>& o, const char* t) { o.insert(o.end(), t, t + 4); }

  // Layout: a 12-byte RIFF/WAVE header, the fmt chunk of 8 + fmt_size bytes, the optional extra
  // chunk, and the data chunk. The RIFF size stays 0, so the tests that pass show the parser does
  // not depend on it.
  std::vector<std::byte> Build() const {
    std::vector<std::uint8_t> fmt, data, o;
    Tag(fmt, "fmt ");
    P32(fmt, fmt_size);
    P16(fmt, tag);
    P16(fmt, channels);
    P32(fmt, rate);
    P32(fmt, rate * align);
    P16(fmt, align);
    P16(fmt, bits);
    // Zero-pads a larger fmt_size, or cuts a smaller one: 14 drops the bits field.
    fmt.resize(8 + fmt_size, 0);
    Tag(data, "data");
    P32(data, data_claim ? data_claim : data_bytes);
    // Sample bytes count up 0, 1, 2 …, so samples[3] must equal 3.
    for (std::uint32_t i = 0; i < data_bytes; ++i) data.push_back(static_cast<std::uint8_t>(i));
    Tag(o, "RIFF");
    P32(o, 0);
    Tag(o, "WAVE");
    if (data_first) o.insert(o.end(), data.begin(), data.end());
    o.insert(o.end(), fmt.begin(), fmt.end());
    o.insert(o.end(), extra_chunk.begin(), extra_chunk.end());
    if (!data_first) o.insert(o.end(), data.begin(), data.end());
    std::vector<std::byte> bytes(o.size());
    std::memcpy(bytes.data(), o.data(), o.size());
    return bytes;
  }
};

TEST(ParseWave, AcceptsLinearPcm) {
  WaveBuilder w;
  // Chunk size 3 is followed by one pad byte, so the parser must round odd chunk sizes up to even
  // to find the data chunk.
  w.extra_chunk = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};  // odd size, padded
  const auto bytes = w.Build();
  const auto sound = ParseWave(bytes);
  ASSERT_TRUE(sound);
  EXPECT_EQ(sound->channels, 1);
  EXPECT_EQ(sound->sample_rate, 8000u);
  EXPECT_EQ(sound->bits_per_sample, 16);
  EXPECT_EQ(sound->samples.size(), 8u);
  EXPECT_EQ(std::to_integer<int>(sound->samples[3]), 3);

  WaveBuilder stereo8;
  stereo8.channels = 2;
  stereo8.bits = 8;
  stereo8.align = 2;
  // 7 bytes at align 2 hold 3 whole frames, which is 6 bytes.
  stereo8.data_bytes = 7;  // a partial frame at the end is dropped
  const auto s8 = stereo8.Build();
  ASSERT_TRUE(ParseWave(s8));
  EXPECT_EQ(ParseWave(s8)->samples.size(), 6u);

  WaveBuilder truncated;
  // Claims 1000 bytes while only 8 follow, and the parser keeps those 8.
  truncated.data_claim = 1000;  // claims more than there is: cut to what is present
  const auto t = truncated.Build();
  ASSERT_TRUE(ParseWave(t));
  EXPECT_EQ(ParseWave(t)->samples.size(), 8u);

  WaveBuilder extensible;  // WAVE_FORMAT_EXTENSIBLE with the PCM sub-format
  extensible.tag = 0xFFFE;
  extensible.fmt_size = 40;
  auto e = extensible.Build();
  // The fmt body starts at byte 20 (12 header + 8 chunk header); cbSize sits at body offset 16,
  // and the sub-format's first byte at body offset 24.
  e[20 + 16] = std::byte{22};  // cbSize
  e[20 + 24] = std::byte{1};   // sub-format: PCM
  ASSERT_TRUE(ParseWave(e));
}

TEST(ParseWave, RejectsMalformedFiles) {
  // Each case damages one field of an otherwise valid file; for nine channels the align is
  // adjusted to 18 so only the channel count is wrong.
  const std::vector<std::pair<const char*, std::function<void(WaveBuilder&)>>> cases = {
      {"IEEE float", [](WaveBuilder& w) { w.tag = 3; }},
      {"no channels", [](WaveBuilder& w) { w.channels = 0; }},
      {"nine channels", [](WaveBuilder& w) { w.channels = 9; w.align = 18; }},
      {"12 bits", [](WaveBuilder& w) { w.bits = 12; }},
      {"block align mismatch", [](WaveBuilder& w) { w.align = 3; }},
      {"zero rate", [](WaveBuilder& w) { w.rate = 0; }},
      {"short fmt", [](WaveBuilder& w) { w.fmt_size = 14; }},
      {"data before fmt", [](WaveBuilder& w) { w.data_first = true; }},
      {"chunk larger than file", [](WaveBuilder& w) { w.extra_chunk = {'J', 'U', 'N', 'K', 0xFF, 0xFF, 0xFF, 0x7F}; }},
      {"extensible without sub-format", [](WaveBuilder& w) { w.tag = 0xFFFE; }},
  };
  for (const auto& [what, damage] : cases) {
    WaveBuilder w;
    damage(w);
    EXPECT_FALSE(ParseWave(w.Build())) << what;
  }
  const auto good = WaveBuilder{}.Build();
  // 44 = 12 header + 24 fmt chunk + 8 data header, so every cut that ends before the first sample
  // byte must be refused.
  for (std::size_t cut = 0; cut < 44; ++cut) {
    EXPECT_FALSE(ParseWave(std::span(good).first(cut))) << "cut at " << cut;
  }
  auto not_riff = good;
  not_riff[0] = std::byte{'X'};
  EXPECT_FALSE(ParseWave(not_riff));
}

TEST(ModuleResources, SoundsAndTilePictureAreWellFormed) {
  for (const char* name : {"SUCC", "LOOP", "ERRO"}) {
    const auto bytes = FindResource("WAVE", name);
    ASSERT_TRUE(bytes) << name;
    const auto sound = ParseWave(*bytes);
    ASSERT_TRUE(sound) << name;
    EXPECT_EQ(sound->channels, 1);
    EXPECT_EQ(sound->bits_per_sample, 16);
    EXPECT_GT(sound->samples.size(), 1000u) << name;
    EXPECT_LT(sound->samples.size(), 40000u) << name << " stays short";
  }
  const auto bitmap = FindResource("BITMAP", "LOGIN");
  ASSERT_TRUE(bitmap);
  // Wraps the resource bytes as a one-row 8-bit matrix without copying; the const_cast only
  // satisfies the constructor, since imdecode reads its input.
  const cv::Mat encoded(1, static_cast<int>(bitmap->size()), CV_8UC1, const_cast<std::byte*>(bitmap->data()));
  const cv::Mat picture = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(picture.empty());
  EXPECT_EQ(picture.cols, 256);
  EXPECT_EQ(picture.rows, 256);
  ASSERT_EQ(picture.channels(), 4);
  // OpenCV stores the channels as blue, green, red, alpha, so index 3 is alpha, 0 is blue and 1 is
  // green.
  EXPECT_EQ(picture.at<cv::Vec4b>(0, 0)[3], 0) << "corners are transparent";
  EXPECT_EQ(picture.at<cv::Vec4b>(128, 128)[3], 255) << "the pupil is opaque";
  EXPECT_LT(picture.at<cv::Vec4b>(128, 128)[0], 40) << "and dark";
  EXPECT_GT(picture.at<cv::Vec4b>(128, 70)[1], 200) << "the white of the eye";
}

class SoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mutex_ guards heard_, so Heard() can read it while the observer may still be called during
    // playback.
    SetSoundObserver([this](std::string_view name) {
      std::lock_guard lock(mutex_);
      heard_.emplace_back(name);
    });
  }
  void TearDown() override {
    // Stops playback before clearing the observer, so nothing calls back into a fixture that is
    // being destroyed.
    StopSound();
    SetSoundObserver({});
    ::unsetenv("ORVANE_SOUND_DEVICE");
    ::unsetenv("ORVANE_SOUND_LOG");
  }
  std::vector<std::string> Heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

constexpr DWORD kAsyncResource = SND_RESOURCE | SND_ASYNC;

TEST_F(SoundTest, ObserverSeesRequestsInOrder) {
  static_assert(kAsyncResource == 0x40005);
  // Every request with the resource flag reaches the observer by name, even one for a missing
  // resource such as NOPE. A request without that flag, a non-ASCII name and the null-name stop
  // are never recorded.
  EXPECT_EQ(PlaySoundW(u"LOOP", nullptr, kAsyncResource), 1);
  EXPECT_EQ(PlaySoundW(u"LOOP", nullptr, kAsyncResource), 1);
  EXPECT_EQ(PlaySoundW(u"ERRO", nullptr, kAsyncResource), 1);
  EXPECT_EQ(PlaySoundW(u"NOPE", nullptr, kAsyncResource), 0);  // asked for, but missing
  EXPECT_EQ(PlaySoundW(u"SUCC", nullptr, kAsyncResource), 1);
  EXPECT_EQ(PlaySoundW(u"SUCC", nullptr, SND_ASYNC), 0) << "only resources are played";
  EXPECT_EQ(PlaySoundW(u"S\u00dcCC", nullptr, kAsyncResource), 0);
  EXPECT_EQ(PlaySoundW(nullptr, nullptr, 0), 1) << "a null name stops the sound";
  // Lets playback finish before the recorded names are compared.
  WaitForSoundIdle();
  EXPECT_EQ(Heard(), (std::vector<std::string>{"LOOP", "LOOP", "ERRO", "NOPE", "SUCC"}));
}

TEST_F(SoundTest, RequestsAreLoggedToTheNamedFile) {
  // The process id in the name keeps runs in parallel from sharing a log file.
  const auto log = std::filesystem::temp_directory_path() / ("orvane-sound-log-" + std::to_string(::getpid()));
  std::filesystem::remove(log);
  ::setenv("ORVANE_SOUND_LOG", log.c_str(), 1);
  PlaySoundW(u"LOOP", nullptr, kAsyncResource);
  PlaySoundW(u"SUCC", nullptr, kAsyncResource);
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // Each request appends its name and a newline, and it is already in the file when PlaySoundW
  // returns.
  EXPECT_EQ(text, "LOOP\nSUCC\n");
  std::filesystem::remove(log);
}

// This machine may have no sound card; "default" then fails to open and must stay silent.
// The "null" device swallows samples, exercising the whole playback path.
TEST_F(SoundTest, PlaysThroughAlsaOrStaysSilentWithoutADevice) {
  for (const char* device : {"default", "null", "no-such-device"}) {
    ::setenv("ORVANE_SOUND_DEVICE", device, 1);
    // Playing succeeds whether the device works, swallows samples, or cannot be opened.
    EXPECT_EQ(PlaySoundW(u"ERRO", nullptr, kAsyncResource), 1) << device;
    EXPECT_EQ(PlaySoundW(u"SUCC", nullptr, kAsyncResource), 1) << device;  // cuts ERRO off
    EXPECT_EQ(PlaySoundW(u"LOOP", nullptr, SND_RESOURCE | SND_SYNC), 1) << device;  // waits for its end
    WaitForSoundIdle();
    EXPECT_EQ(PlaySoundW(u"SUCC", nullptr, kAsyncResource), 1) << device;
    StopSound();
  }
  // Four requests per device for three devices gives 12 names.
  EXPECT_EQ(Heard().size(), 12u);
}

}  // namespace
}  // namespace orvane::platform
