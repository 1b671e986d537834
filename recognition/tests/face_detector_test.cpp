/*
 * Checks DetectFace, the image encode and decode helpers, and the cascade file DetectFace writes
 * into a configuration folder. Each fixture test first runs REQUIRE_YALE and holds a
 * TempSystemRoot, whose ConfigFolder is where the cascade file is expected. Scenes are built by
 * pasting scaled photographs onto flat gray canvases, and results are compared pixel for pixel
 * with SameImage, so a crop can be matched to one face without knowing where the detector cut it.
 */
#include "support.hpp"

#include <orvane/recognition/face_detector.hpp>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace orvane::recognition {
namespace {

using testing::TempSystemRoot;
using testing::Yale;

// Equal only when size, type and every element match; NORM_INF is the largest absolute difference,
// so 0 means identical.
bool SameImage(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// `picture` scaled by `scale` and pasted with its top-left corner at `at` into `canvas`.
void Paste(cv::Mat& canvas, const cv::Mat& picture, double scale, cv::Point at) {
  cv::Mat scaled;
  cv::resize(picture, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
  // The scaled picture must fit inside canvas from at, or the region throws.
  scaled.copyTo(canvas(cv::Rect(at, scaled.size())));
}

class FaceDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_YALE(); }
  TempSystemRoot root_;
};

TEST_F(FaceDetectorTest, EveryYaleSubjectGivesOneGrayscaleFaceOf100x100) {
  for (int subject = 1; subject <= 15; ++subject) {
    const auto face = DetectFace(Yale(subject, "normal"));
    ASSERT_TRUE(face.has_value()) << "subject " << subject;
    EXPECT_EQ(face->size(), cv::Size(kFaceSize, kFaceSize));
    EXPECT_EQ(face->type(), CV_8UC1);
  }
}

TEST_F(FaceDetectorTest, TwoFacesGiveTheLargerOne) {
  const cv::Mat large = Yale(1, "normal");
  const cv::Mat small = Yale(2, "normal");
  cv::Mat both(500, 900, CV_8UC1, cv::Scalar(128));
  // At 1.5 the 320 × 243 photograph becomes about 480 × 364, spanning columns 20 to about 500,
  // clear of the small face pasted at column 560.
  Paste(both, large, 1.5, {20, 20});
  // Cloned before the second face is pasted, so largeOnly holds the same large face in the same
  // place.
  cv::Mat largeOnly = both.clone();
  Paste(both, small, 1.0, {560, 100});

  const auto fromBoth = DetectFace(both);
  const auto fromLargeOnly = DetectFace(largeOnly);
  ASSERT_TRUE(fromBoth && fromLargeOnly);
  // Identical crops show the second face did not change which face was chosen.
  EXPECT_TRUE(SameImage(*fromBoth, *fromLargeOnly));

  // The small face alone is found too, so the choice above was by size.
  cv::Mat smallOnly(500, 900, CV_8UC1, cv::Scalar(128));
  Paste(smallOnly, small, 1.0, {560, 100});
  const auto fromSmallOnly = DetectFace(smallOnly);
  ASSERT_TRUE(fromSmallOnly.has_value());
  EXPECT_FALSE(SameImage(*fromBoth, *fromSmallOnly));
}

TEST_F(FaceDetectorTest, FaceSmallerThan100PixelsIsNotLookedFor) {
  cv::Mat canvas(300, 300, CV_8UC1, cv::Scalar(128));
  Paste(canvas, Yale(1, "normal"), 0.45, {40, 60});  // the face is about 65 pixels wide
  EXPECT_FALSE(DetectFace(canvas).has_value());

  // At full size the same face is found, so the miss above came from its size alone.
  cv::Mat larger(600, 600, CV_8UC1, cv::Scalar(128));
  Paste(larger, Yale(1, "normal"), 1.0, {40, 60});
  EXPECT_TRUE(DetectFace(larger).has_value());
}

TEST_F(FaceDetectorTest, ColourSourceGivesColourFace) {
  cv::Mat colour;
  cv::cvtColor(Yale(3, "normal"), colour, cv::COLOR_GRAY2BGR);
  // Setting the third channel to 255 leaves a mark that gray conversion would erase; the check at
  // (50, 50) shows the crop kept colour.
  colour.forEach<cv::Vec3b>([](cv::Vec3b& pixel, const int*) { pixel[2] = 255; });
  const auto face = DetectFace(colour);
  ASSERT_TRUE(face.has_value());
  EXPECT_EQ(face->type(), CV_8UC3);
  EXPECT_EQ(face->size(), cv::Size(kFaceSize, kFaceSize));
  EXPECT_EQ(face->at<cv::Vec3b>(50, 50)[2], 255);  // not converted to gray
}

TEST_F(FaceDetectorTest, FaceAtTheBorderIsCutAsFound) {
  const cv::Mat picture = Yale(4, "normal");
  const auto centred = DetectFace(picture);
  ASSERT_TRUE(centred.has_value());
  // The same picture shifted left until the face touches the image's edge.
  for (int shift : {40, 70}) {
    // Dropping the left columns moves the face toward the left edge; the crop must still come out
    // kFaceSize square.
    cv::Mat shifted = picture(cv::Rect(shift, 0, picture.cols - shift, picture.rows)).clone();
    const auto face = DetectFace(shifted);
    ASSERT_TRUE(face.has_value()) << shift;
    EXPECT_EQ(face->size(), cv::Size(kFaceSize, kFaceSize));
  }
}

TEST_F(FaceDetectorTest, SourceIsLeftUnchanged) {
  const cv::Mat picture = Yale(5, "happy");
  // A deep copy, since a plain Mat copy would share pixels and always compare equal.
  const cv::Mat before = picture.clone();
  ASSERT_TRUE(DetectFace(picture).has_value());
  EXPECT_TRUE(SameImage(picture, before));
}

TEST_F(FaceDetectorTest, CascadeFileIsWrittenOnEveryCallButNotForAnEmptySource) {
  const auto file = root_.ConfigFolder() / kCascadeFileName;
  // An empty image gives no face and no file.
  EXPECT_FALSE(DetectFace(cv::Mat()).has_value());
  EXPECT_FALSE(std::filesystem::exists(file));

  const auto first = DetectFace(Yale(6, "normal"));
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_GT(std::filesystem::file_size(file), 100000u);

  // Deleting the file shows the next call writes it again; identical crops show the rewritten file
  // detects the same way.
  std::filesystem::remove(file);
  const auto second = DetectFace(Yale(6, "normal"));
  EXPECT_TRUE(std::filesystem::exists(file));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(SameImage(*first, *second));
}

TEST_F(FaceDetectorTest, MissingConfigurationFolderStillDetects) {
  // With the folder gone, detection must still succeed.
  std::filesystem::remove_all(root_.ConfigFolder());
  EXPECT_TRUE(DetectFace(Yale(7, "normal")).has_value());
}

TEST(FaceDetectorInputs, UnusualImagesGiveNoFaceWithoutFailing) {
  TempSystemRoot root;
  // Tiny, just below 100 pixels, 16-bit, two channels, float and plain white: none may throw, and
  // each must give no face.
  const std::vector<cv::Mat> inputs = {
      cv::Mat(1, 1, CV_8UC1, cv::Scalar(0)),
      cv::Mat(99, 99, CV_8UC1, cv::Scalar(0)),
      cv::Mat(300, 300, CV_16UC1, cv::Scalar(1000)),
      cv::Mat(300, 300, CV_8UC2, cv::Scalar(10, 20)),
      cv::Mat(300, 300, CV_32FC1, cv::Scalar(0.5)),
      cv::Mat(400, 400, CV_8UC1, cv::Scalar(255)),
  };
  for (const cv::Mat& input : inputs) EXPECT_FALSE(DetectFace(input).has_value());
}

TEST(ImageCodecs, BadBytesAndMissingFilesGiveEmptyImages) {
  EXPECT_TRUE(DecodeGrayscaleImage({}).empty());
  // Starts like a JPEG header but breaks off, so decoding must give an empty image.
  const std::vector<unsigned char> junk = {0xff, 0xd8, 0xff, 0x00, 0x12, 0x34};
  EXPECT_TRUE(DecodeGrayscaleImage(junk).empty());
  EXPECT_TRUE(LoadGrayscaleImage("/nonexistent/picture.png").empty());
  EXPECT_TRUE(EncodeFaceImage(cv::Mat()).empty());

  const cv::Mat face(kFaceSize, kFaceSize, CV_8UC1, cv::Scalar(77));
  // A round trip through the encoder must keep the size and give one-channel 8-bit pixels.
  const std::vector<unsigned char> jpeg = EncodeFaceImage(face);
  ASSERT_FALSE(jpeg.empty());
  const cv::Mat decoded = DecodeGrayscaleImage(jpeg);
  EXPECT_EQ(decoded.size(), face.size());
  EXPECT_EQ(decoded.type(), CV_8UC1);
}

}  // namespace
}  // namespace orvane::recognition
