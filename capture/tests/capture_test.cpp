/*
 * Exercises the capture layer from outside: ParseCameraSource turning source text into a
 * CameraChoice, ChooseCamera weighing mode, index, configured text, the ORVANE_CAMERA variable and
 * a device list, OpenCaptureSource building a source from an XML settings document, and GrabFrame
 * bringing whatever a source yields to owned 8-bit BGR frames. Image sequences, stills and an
 * MJPEG clip are written into a temporary folder that is removed afterwards. CaptureTest clears
 * ORVANE_CAMERA before and after each test and resets the source factory, so an override from one
 * test cannot reach the next. Tests that assume no cameras skip when ScanVideoDevices finds any.
 */
#include <orvane/capture/capture.hpp>
#include <orvane/capture/devices.hpp>
#include <orvane/xml/xml.hpp>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace orvane::capture {
namespace {

namespace fs = std::filesystem;
using Kind = CameraChoice::Kind;

// Makes a unique directory with mkdtemp and removes it recursively when destroyed.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "orvane-capture-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place inside the string's buffer; the constructor throws when
    // no directory could be made.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempFolder() {
    // Removal errors go into the error_code, so the destructor never throws.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A configuration document with these capture settings.
xml::XMLDocument Settings(int mode, int index, const std::string& source = {}) {
  // Mode goes into camera1 and index into camera2; camerasource is added only when given, e.g.
  // Settings(2, 0) yields <orvane><config camera1="2" camera2="0"/></orvane>.
  std::string text = "<orvane><config camera1=\"" + std::to_string(mode) + "\" camera2=\"" + std::to_string(index) + "\"";
  if (!source.empty()) text += " camerasource=\"" + source + "\"";
  return xml::XMLDocument(text + "/></orvane>");
}

// A frame of one colour; `shade` tells the frames of a sequence apart.
cv::Mat Solid(int shade, int type = CV_8UC3) { return cv::Mat(48, 64, type, cv::Scalar(shade, 255 - shade, 7, 255)); }

// Reads the first channel of pixel (10, 10), which Solid fills with `shade`; valid only for
// CV_8UC3 frames.
int ShadeOf(const cv::Mat& frame) { return frame.at<cv::Vec3b>(10, 10)[0]; }

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("ORVANE_CAMERA"); }
  void TearDown() override {
    ::unsetenv("ORVANE_CAMERA");
    // An empty factory restores normal opening, so a scripted source set by one test does not
    // survive it.
    SetCaptureSourceFactory({});
  }

  // Writes frame_000.png ... with shades 0, 40, 80, ...
  std::string WriteSequence(int count) {
    // Shade is 40 * i, e.g. a count of 3 writes frame_000.png, frame_001.png and frame_002.png
    // with shades 0, 40 and 80.
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "frame_%03d.png", i);
      EXPECT_TRUE(cv::imwrite((folder_.path() / name).string(), Solid(40 * i)));
    }
    // Returns the printf-style pattern, the form ParseCameraSource reads as an image sequence.
    return (folder_.path() / "frame_%03d.png").string();
  }

  std::vector<int> Shades(CaptureSource& source, int grabs) {
    std::vector<int> shades;
    for (int i = 0; i < grabs; ++i) {
      const auto frame = GrabFrame(source);
      // -1 marks a grab that gave no frame, so expected vectors show where a sequence ended.
      shades.push_back(frame ? ShadeOf(*frame) : -1);
    }
    return shades;
  }

  TempFolder folder_;
};

TEST(ParseCameraSource, ReadsEachKindOfSource) {
  struct Case {
    const char* text;
    Kind kind;
    const char* target;
    bool loop;
  };
  // The loop: prefix sets loop for videos and sequences but not for a device; a bare "loop:" and
  // any pattern other than a single %d, with a width small enough, yields kNone.
  const Case cases[] = {
      {"", Kind::kNone, "", false},
      {"0", Kind::kDevice, "/dev/video0", false},
      {"12", Kind::kDevice, "/dev/video12", false},
      {"/dev/video3", Kind::kDevice, "/dev/video3", false},
      {"loop:/dev/video3", Kind::kDevice, "/dev/video3", false},
      {"rtsp://camera.local/stream", Kind::kVideo, "rtsp://camera.local/stream", false},
      {"/a/clip.mp4", Kind::kVideo, "/a/clip.mp4", false},
      {"loop:/a/clip.mp4", Kind::kVideo, "/a/clip.mp4", true},
      {"/a/shot_%03d.png", Kind::kSequence, "/a/shot_%03d.png", false},
      {"loop:/a/shot_%d.jpg", Kind::kSequence, "/a/shot_%d.jpg", true},
      {"/a/face.JPG", Kind::kStill, "/a/face.JPG", false},
      {"/a/face.webp", Kind::kStill, "/a/face.webp", false},
      {"loop:", Kind::kNone, "", false},
      // Only one "%d" conversion may reach the formatter.
      {"/a/shot_%s.png", Kind::kNone, "", false},
      {"/a/shot_%d_%d.png", Kind::kNone, "", false},
      {"/a/shot_%n.png", Kind::kNone, "", false},
      {"/a/shot_%%d.png", Kind::kNone, "", false},
      {"/a/shot_%99999d.png", Kind::kNone, "", false},
      {"/a/shot_%", Kind::kNone, "", false},
  };
  for (const auto& c : cases) {
    const CameraChoice choice = ParseCameraSource(c.text);
    EXPECT_EQ(choice.kind, c.kind) << c.text;
    // Target and loop are checked only when a source was recognised.
    if (c.kind != Kind::kNone) {
      EXPECT_EQ(choice.target, c.target) << c.text;
      EXPECT_EQ(choice.loop, c.loop) << c.text;
    }
  }
}

// This machine has no cameras: every mode and index ends at the OpenCV camera.
TEST_F(CaptureTest, ModesFallBackToTheOpenCvCamera) {
  // With real cameras present the fallback would pick one, so the test only holds on a machine
  // without them.
  if (!ScanVideoDevices().empty()) GTEST_SKIP() << "this machine has cameras";
  for (const int mode : {0, 1, 2, 3, 7, -1}) {
    // Negative and INT_MAX indexes show that out-of-range values still fall back instead of
    // failing.
    for (const int index : {0, 1, 5, -1, 2147483647}) {
      EXPECT_EQ(ChooseCamera(mode, index, "").kind, Kind::kFirstCamera) << mode << " " << index;
      // Configured source text wins over the fallback for every mode and index.
      const CameraChoice configured = ChooseCamera(mode, index, "/x/face.png");
      EXPECT_EQ(configured.kind, Kind::kStill);
      EXPECT_EQ(configured.target, "/x/face.png");
    }
  }
  // Both of these device lists are expected to be empty on this machine.
  EXPECT_TRUE(DirectShowDevices().empty());
  EXPECT_TRUE(MediaFoundationDevices().empty());
}

TEST_F(CaptureTest, EnvironmentOverridesTheSettings) {
  ::setenv("ORVANE_CAMERA", "loop:/y/shot_%02d.png", 1);
  for (const int mode : {0, 1, 2, 3}) {
    const CameraChoice choice = ChooseCamera(mode, 0, "/x/face.png");
    EXPECT_EQ(choice.kind, Kind::kSequence);
    EXPECT_EQ(choice.target, "/y/shot_%02d.png");
    EXPECT_TRUE(choice.loop);
  }
}

// Modes 0 and 1 read camera `camera2` of their list through their own back end; the source text
// and the environment keep overriding that.
TEST_F(CaptureTest, ModesZeroAndOneReadTheirListedCameraThroughTheirBackEnd) {
  using Reader = CameraChoice::Reader;
  // Index 0 names /dev/video4 and index 1 names /dev/video1, so the target shows which entry was
  // taken.
  const std::vector<CaptureDevice> devices{{"A cam", "/dev/video4"}, {"B cam", "/dev/video1"}};
  struct Case {
    int mode, index;
    Kind kind;
    const char* target;
    Reader reader;
  };
  // Mode 0 reads through kRgbFrames and mode 1 through kYuyvStream; index 2 past the two-entry
  // list, index -1, and modes 2 and 3 all fall to the configured still read by OpenCV.
  const Case cases[] = {
      {0, 0, Kind::kDevice, "/dev/video4", Reader::kRgbFrames},
      {0, 1, Kind::kDevice, "/dev/video1", Reader::kRgbFrames},
      {1, 1, Kind::kDevice, "/dev/video1", Reader::kYuyvStream},
      {1, 2, Kind::kStill, "/x/face.png", Reader::kOpenCv},
      {0, -1, Kind::kStill, "/x/face.png", Reader::kOpenCv},
      {2, 0, Kind::kStill, "/x/face.png", Reader::kOpenCv},
      {3, 1, Kind::kStill, "/x/face.png", Reader::kOpenCv},
  };
  for (const auto& c : cases) {
    const CameraChoice choice = ChooseCamera(c.mode, c.index, "/x/face.png", devices);
    EXPECT_EQ(choice.kind, c.kind) << c.mode << " " << c.index;
    EXPECT_EQ(choice.target, c.target) << c.mode << " " << c.index;
    EXPECT_EQ(choice.reader, c.reader) << c.mode << " " << c.index;
  }
  ::setenv("ORVANE_CAMERA", "/dev/video9", 1);
  const CameraChoice forced = ChooseCamera(0, 0, "", devices);
  EXPECT_EQ(forced.target, "/dev/video9");
  EXPECT_EQ(forced.reader, Reader::kOpenCv);
}

TEST_F(CaptureTest, NoCameraGivesNoFrameAgainAndAgain) {
  if (!ScanVideoDevices().empty()) GTEST_SKIP() << "this machine has cameras";
  // Mode 2 with no source text and no cameras ends at the OpenCV camera.
  auto document = Settings(2, 0);
  auto source = OpenCaptureSource(document);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->Description(), "OpenCV camera (first camera)");
  // Repeated grabs keep returning nothing instead of failing once and stopping.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(GrabFrame(*source));
  CloseCaptureSource(std::move(source));

  // A configured device that is not there, and missing files, give no frames either.
  for (const std::string& missing : {std::string("/dev/video9"), (folder_.path() / "none_%03d.png").string(),
                                    (folder_.path() / "none.png").string(), (folder_.path() / "none.avi").string()}) {
    auto doc = Settings(2, 0, missing);
    auto s = OpenCaptureSource(doc);
    EXPECT_FALSE(GrabFrame(*s)) << missing;
    EXPECT_FALSE(GrabFrame(*s)) << missing;
    EXPECT_NE(s->Problem().find("gave no frame"), std::string::npos) << s->Problem();
  }
}

TEST_F(CaptureTest, ImageSequenceEndsOrLoops) {
  const std::string pattern = WriteSequence(3);
  auto document = Settings(3, 0, pattern);
  auto source = OpenCaptureSource(document);
  // Three frames in order, then Problem stays empty until the grab past the end, which gives -1
  // and the ended message.
  EXPECT_EQ(Shades(*source, 3), (std::vector<int>{0, 40, 80}));
  EXPECT_EQ(source->Problem(), "");
  EXPECT_EQ(Shades(*source, 2), (std::vector<int>{-1, -1}));
  EXPECT_EQ(source->Problem(), "image sequence " + pattern + " has ended");

  auto looping_doc = Settings(2, 0, "loop:" + pattern);
  auto looping = OpenCaptureSource(looping_doc);
  // With loop: the fourth grab wraps to the first image: seven grabs give 0, 40, 80, 0, 40, 80, 0.
  EXPECT_EQ(Shades(*looping, 7), (std::vector<int>{0, 40, 80, 0, 40, 80, 0}));

  // The environment variable wins over the document.
  ::setenv("ORVANE_CAMERA", ("loop:" + pattern).c_str(), 1);
  // The document names a missing still, but the variable set above replaces it.
  auto other_doc = Settings(2, 0, (folder_.path() / "none.png").string());
  auto overridden = OpenCaptureSource(other_doc);
  EXPECT_EQ(Shades(*overridden, 4), (std::vector<int>{0, 40, 80, 0}));
}

TEST_F(CaptureTest, FramesAreOwnedEightBitBgr) {
  const fs::path gray = folder_.path() / "gray.png";
  // A single-channel 40x30 image must come out as three channels of 99 at the same size.
  ASSERT_TRUE(cv::imwrite(gray.string(), cv::Mat(30, 40, CV_8UC1, cv::Scalar(99))));
  auto document = Settings(2, 0, gray.string());
  auto source = OpenCaptureSource(document);
  auto first = GrabFrame(*source);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type(), CV_8UC3);
  EXPECT_EQ(first->size(), cv::Size(40, 30));
  // Blacking out the first frame must leave the second grab untouched, showing each grab owns its
  // pixels.
  first->setTo(cv::Scalar(0, 0, 0));  // the caller's own copy
  const auto second = GrabFrame(*source);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at<cv::Vec3b>(5, 5), cv::Vec3b(99, 99, 99));

  // Whatever a source hands out is brought to the frame contract, or refused.
  auto scripted = ScriptedCaptureSource::FromFrames({
      Solid(30, CV_8UC4),
      cv::Mat(8, 8, CV_16UC1, cv::Scalar(256 * 77)),
      cv::Mat(8, 8, CV_32FC3, cv::Scalar(0.5)),
      cv::Mat(),
      std::nullopt,
      cv::Mat(8, 8, CV_8UC2, cv::Scalar(1)),
      Solid(60),
  });
  const auto bgra = GrabFrame(*scripted);
  ASSERT_TRUE(bgra);
  EXPECT_EQ(bgra->type(), CV_8UC3);
  EXPECT_EQ(ShadeOf(*bgra), 30);
  const auto wide = GrabFrame(*scripted);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->type(), CV_8UC3);
  // 16-bit values are scaled to 8 bits: 256 * 77 = 19712 becomes 77.
  EXPECT_EQ(wide->at<cv::Vec3b>(0, 0), cv::Vec3b(77, 77, 77));
  EXPECT_FALSE(GrabFrame(*scripted)) << "float";
  EXPECT_FALSE(GrabFrame(*scripted)) << "empty";
  EXPECT_FALSE(GrabFrame(*scripted)) << "failed grab";
  EXPECT_FALSE(GrabFrame(*scripted)) << "two channels";
  const auto last = GrabFrame(*scripted);
  ASSERT_TRUE(last);
  EXPECT_EQ(ShadeOf(*last), 60);
  // After its seven entries the script yields nothing more.
  EXPECT_FALSE(GrabFrame(*scripted)) << "the script is over";

  // A grab function that throws gives no frame; GrabFrame does not let the exception out.
  ScriptedCaptureSource throwing([]() -> std::optional<cv::Mat> { throw std::runtime_error("camera gone"); });
  EXPECT_FALSE(GrabFrame(throwing));
}

TEST_F(CaptureTest, VideoFilePlaysToItsEnd) {
  const fs::path clip = folder_.path() / "clip.avi";
  {
    // Three 64x48 frames at 5 fps through OpenCV's own MJPEG writer; the block closes the writer
    // so the file is complete before it is read.
    cv::VideoWriter writer(clip.string(), cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5,
                           cv::Size(64, 48));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 3; ++i) writer.write(Solid(40 * i + 20));
  }
  auto document = Settings(2, 0, clip.string());
  auto source = OpenCaptureSource(document);
  int frames = 0;
  // Six grabs from a three-frame clip without loop: must give exactly three frames.
  for (int i = 0; i < 6; ++i) {
    if (const auto frame = GrabFrame(*source)) {
      ++frames;
      EXPECT_EQ(frame->type(), CV_8UC3);
    }
  }
  EXPECT_EQ(frames, 3);
}

TEST_F(CaptureTest, TestsCanReplaceTheSourceThatCodeOpens) {
  // OpenCaptureSource hands the document to this factory; its one frame gives 123, then -1.
  SetCaptureSourceFactory([](xml::XMLDocument&) { return ScriptedCaptureSource::FromFrames({Solid(123)}); });
  auto document = Settings(0, 0);
  auto source = OpenCaptureSource(document);
  EXPECT_EQ(source->Description(), "scripted frames");
  EXPECT_EQ(Shades(*source, 2), (std::vector<int>{123, -1}));
  SetCaptureSourceFactory({});
  // Once the factory is reset, the same document opens a real source again.
  EXPECT_NE(OpenCaptureSource(document)->Description(), "scripted frames");
}

TEST_F(CaptureTest, DeviceScanSkipsWhatIsNotACaptureDevice) {
  // A regular file, a directory, names without a number or with a negative one, and a link to
  // /dev/null must all be skipped.
  std::ofstream(folder_.path() / "video0") << "not a device";
  fs::create_directory(folder_.path() / "video1");
  std::ofstream(folder_.path() / "videox") << "";
  std::ofstream(folder_.path() / "video-1") << "";
  fs::create_symlink("/dev/null", folder_.path() / "video2");  // a character device, but no camera
  EXPECT_TRUE(ScanVideoDevices(folder_.path()).empty());
  // A folder that does not exist gives an empty list rather than an error.
  EXPECT_TRUE(ScanVideoDevices(folder_.path() / "missing").empty());
}

}  // namespace
}  // namespace orvane::capture
