// The cascade evaluator must find exactly what OpenCV's classifier finds.
#include "../src/haar_cascade.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace orvane::recognition {
namespace {

namespace fs = std::filesystem;
using detail::HaarCascade;

// A fixed system folder; tests skip or pass over cascades not installed there.
const fs::path kCascades = "/usr/share/opencv4/haarcascades";

fs::path CascadeFile(const std::string& name) { return kCascades / name; }

// Parses the file's first top-level node; gives null when Read yields no cascade, which callers
// check with ASSERT_NE.
std::unique_ptr<HaarCascade> OurCascade(const fs::path& file) {
  cv::FileStorage storage(file.string(), cv::FileStorage::READ);
  auto parsed = HaarCascade::Read(storage.getFirstTopLevelNode());
  return std::move(parsed.cascade);
}

// Orders by x, then y, width and height, so the same rectangles returned in different orders
// compare equal.
std::vector<cv::Rect> Sorted(std::vector<cv::Rect> rects) {
  std::sort(rects.begin(), rects.end(), [](const cv::Rect& a, const cv::Rect& b) {
    return std::tie(a.x, a.y, a.width, a.height) < std::tie(b.x, b.y, b.width, b.height);
  });
  return rects;
}

// Smallest and largest window to search; an empty size leaves that bound open, as in
// detectMultiScale.
struct Search {
  cv::Size minSize;
  cv::Size maxSize;
};

// Pictures with and without faces, of several sizes, in gray and colour.
std::vector<std::pair<std::string, cv::Mat>> Pictures() {
  std::vector<std::pair<std::string, cv::Mat>> pictures;
  // A fixed seed makes every picture the same on every run, so a mismatch can be reproduced.
  cv::RNG rng(20261216);
  cv::Mat noise(480, 640, CV_8UC1);
  rng.fill(noise, cv::RNG::NORMAL, 110, 30);
  pictures.emplace_back("noise 640x480", noise);

  cv::Mat shapes(360, 500, CV_8UC1, cv::Scalar(90));
  for (int i = 0; i < 40; ++i) {
    // Thickness is drawn from -1 to 5; -1 fills the ellipse, positive values draw outlines.
    cv::ellipse(shapes, {rng.uniform(0, 500), rng.uniform(0, 360)},
                {rng.uniform(5, 80), rng.uniform(5, 80)}, rng.uniform(0, 180), 0, 360,
                cv::Scalar(rng.uniform(0, 256)), rng.uniform(-1, 6));
  }
  pictures.emplace_back("shapes 500x360", shapes);

  cv::Mat gradient(300, 301, CV_8UC1);
  for (int y = 0; y < gradient.rows; ++y) {
    // x + 2y modulo 256 gives diagonal stripes that wrap from 255 to 0; the width 301 is odd.
    for (int x = 0; x < gradient.cols; ++x) gradient.at<uchar>(y, x) = static_cast<uchar>((x + 2 * y) % 256);
  }
  pictures.emplace_back("gradient 301x300", gradient);
  pictures.emplace_back("flat 200x200", cv::Mat(200, 200, CV_8UC1, cv::Scalar(128)));

  // Face pictures are added only when the photographs exist; without them every test runs on
  // faceless pictures alone.
  if (fs::is_directory(testing::YaleDir())) {
    const char* conditions[] = {"normal", "noglasses", "leftlight", "happy", "wink"};
    // Odd subjects 1 to 15, eight in all; subject % 5 picks the condition, so subject 7 gets
    // leftlight.
    for (int subject = 1; subject <= 15; subject += 2) {
      const cv::Mat face = testing::Yale(subject, conditions[subject % 5]);
      // In a camera-sized frame, off centre, over noise.
      cv::Mat frame = noise.clone();
      // The offset grows with the subject: subject 1 sits at x 11, subject 15 at x 165, and 165 +
      // 320 still fits in 640 columns.
      face.copyTo(frame(cv::Rect(subject * 11, 480 - face.rows - subject * 7, face.cols, face.rows)));
      pictures.emplace_back("frame " + std::to_string(subject), frame);
      // Scaled up and down, and in colour.
      cv::Mat large;
      cv::resize(face, large, {}, 1.7, 1.7, cv::INTER_LINEAR);
      pictures.emplace_back("large " + std::to_string(subject), large);
      cv::Mat small;
      cv::resize(face, small, {}, 0.45, 0.45, cv::INTER_AREA);
      pictures.emplace_back("small " + std::to_string(subject), small);
      cv::Mat colour;
      cv::cvtColor(face, colour, cv::COLOR_GRAY2BGR);
      colour.forEach<cv::Vec3b>([](cv::Vec3b& pixel, const int* position) {
        // Halving the first channel and adding the column modulo 64 makes the channels differ, so
        // matching OpenCV needs the same colour-to-gray conversion.
        pixel[0] = static_cast<uchar>(pixel[0] / 2 + position[1] % 64);
      });
      pictures.emplace_back("colour " + std::to_string(subject), colour);
    }
    // Faces of 30 to 40 pixels, found only at scales below 2 with their coarser grid.
    cv::Mat tiny(160, 260, CV_8UC1, cv::Scalar(100));
    for (int i = 0; i < 3; ++i) {
      cv::Mat face;
      // Scales 0.16, 0.19 and 0.22, each face placed 85 columns right and 30 rows down from the
      // last.
      cv::resize(testing::Yale(3 + 4 * i, "normal"), face, {}, 0.16 + 0.03 * i, 0.16 + 0.03 * i,
                 cv::INTER_AREA);
      face.copyTo(tiny(cv::Rect(10 + 85 * i, 20 + 30 * i, face.cols, face.rows)));
    }
    pictures.emplace_back("tiny faces", tiny);
    // Two faces side by side.
    cv::Mat two(300, 700, CV_8UC1, cv::Scalar(60));
    // The regions are exactly 320 × 243, the photograph size; copyTo into a region of another size
    // would reallocate it and leave two unchanged.
    testing::Yale(4, "normal").copyTo(two(cv::Rect(10, 20, 320, 243)));
    testing::Yale(9, "normal").copyTo(two(cv::Rect(370, 40, 320, 243)));
    pictures.emplace_back("two faces", two);
  }
  cv::Mat bgra;
  // A four-channel picture is added whether or not the photographs exist.
  cv::cvtColor(shapes, bgra, cv::COLOR_GRAY2BGRA);
  pictures.emplace_back("shapes bgra", bgra);
  return pictures;
}

class HaarCascadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(CascadeFile("haarcascade_frontalface_default.xml"))) {
      GTEST_SKIP() << "OpenCV's cascades are not installed in " << kCascades;
    }
  }
  // ForceScalar is a static switch, so each test resets it to keep the plain engine from leaking
  // into later tests.
  void TearDown() override { HaarCascade::ForceScalar(false); }

  // Our result and OpenCV's for every picture and search, with both evaluation engines.
  void ExpectSameAsOpenCv(const std::string& cascadeName, const std::vector<Search>& searches,
                          const std::vector<std::pair<std::string, cv::Mat>>& pictures) {
    // OpenCV's own classifier on the same file gives the rectangles ours must equal.
    cv::CascadeClassifier reference(CascadeFile(cascadeName).string());
    ASSERT_FALSE(reference.empty());
    const auto ours = OurCascade(CascadeFile(cascadeName));
    ASSERT_NE(ours, nullptr) << cascadeName;
    int withFaces = 0;
    // Every comparison runs twice, first on the default engine, then with ForceScalar(true) on the
    // plain one; Engine() names which ran.
    for (const bool scalar : {false, true}) {
      HaarCascade::ForceScalar(scalar);
      for (std::size_t p = 0; p < pictures.size(); ++p) {
        // The plain engine is the slow one: a sample of the pictures is enough for it.
        if (scalar && p % 3 != 0) continue;
        const auto& [name, picture] = pictures[p];
        for (const Search& search : searches) {
          // Searches down to the smallest windows are slow: small pictures only.
          if (search.minSize.width < 48 && picture.total() > 120000) continue;
          std::vector<cv::Rect> expected;
          // Both sides use scale factor 1.1, 3 neighbours and the same bounds, so results can be
          // compared rectangle for rectangle.
          reference.detectMultiScale(picture, expected, 1.1, 3, 0, search.minSize, search.maxSize);
          const auto actual = ours->DetectMultiScale(picture, 1.1, 3, search.minSize, search.maxSize);
          EXPECT_EQ(Sorted(actual), Sorted(expected))
              << cascadeName << ", " << name << ", min " << search.minSize << ", max "
              << search.maxSize << ", engine " << HaarCascade::Engine();
          // Counts searches where OpenCV found something, so passing on empty results alone can be
          // told apart.
          if (!expected.empty()) ++withFaces;
        }
      }
    }
    if (fs::is_directory(testing::YaleDir())) {
      // Required only with photographs; faceless pictures alone may find nothing.
      EXPECT_GT(withFaces, 0) << "no picture had a face";
    }
  }
};

TEST_F(HaarCascadeTest, FindsWhatOpenCvFindsWithTheFrontalFaceCascade) {
  const std::vector<Search> searches = {
      {{100, 100}, {}},   // the face detector's own search
      {{24, 24}, {}},     // every scale, including those below 2 with their coarser grid
      {{40, 40}, {120, 120}},
      {{300, 300}, {}},   // beyond some pictures: the scale nearest the smallest size is used
  };
  ExpectSameAsOpenCv("haarcascade_frontalface_default.xml", searches, Pictures());
}

TEST_F(HaarCascadeTest, FindsWhatOpenCvFindsWithOtherStumpCascades) {
  auto pictures = Pictures();
  // Keeps the first eight: the four synthetic pictures and subject 1's frame, large, small and
  // colour; without photographs the five faceless ones remain.
  pictures.resize(std::min<std::size_t>(pictures.size(), 8));
  for (const std::string name : {"haarcascade_frontalface_alt.xml", "haarcascade_eye.xml"}) {
    // Cascades not installed are passed over silently.
    if (!fs::exists(CascadeFile(name))) continue;
    ExpectSameAsOpenCv(name, {{{30, 30}, {}}}, pictures);
  }
}

TEST_F(HaarCascadeTest, TellsWhichCascadesItRuns) {
  struct Case {
    fs::path file;
    HaarCascade::Fit fit;
  };
  // A Haar stump cascade must be kUsable and an LBP cascade kUnsupported; files not installed are
  // passed over.
  const std::vector<Case> cases = {
      {CascadeFile("haarcascade_frontalface_default.xml"), HaarCascade::Fit::kUsable},
      {"/usr/share/opencv4/lbpcascades/lbpcascade_frontalface.xml", HaarCascade::Fit::kUnsupported},
  };
  for (const Case& c : cases) {
    if (!fs::exists(c.file)) continue;
    cv::FileStorage storage(c.file.string(), cv::FileStorage::READ);
    EXPECT_EQ(HaarCascade::Read(storage.getFirstTopLevelNode()).fit, c.fit) << c.file;
  }
}

TEST_F(HaarCascadeTest, DamagedNumbersMakeTheCascadeUnusable) {
  // A minimal 24 × 24 cascade of one stage, one stump with threshold 0.5 and one two-rectangle
  // feature; parse splices in the stump's feature index and the first rectangle's text.
  const std::string head =
      "<?xml version=\"1.0\"?><opencv_storage><cascade><stageType>BOOST</stageType>"
      "<featureType>HAAR</featureType><height>24</height><width>24</width>"
      "<featureParams><maxCatCount>0</maxCatCount></featureParams><stages><_>"
      "<stageThreshold>-1.</stageThreshold><weakClassifiers><_><internalNodes>0 -1 ";
  const auto parse = [&](const std::string& featureIndex, const std::string& rect) {
    const std::string text = head + featureIndex +
                             " 0.5</internalNodes><leafValues>-1. 1.</leafValues></_>"
                             "</weakClassifiers></_></stages><features><_><rects><_>" +
                             rect + "</_><_>0 0 2 2 1.</_></rects><tilted>0</tilted></_>"
                             "</features></cascade></opencv_storage>";
    // MEMORY makes FileStorage parse the string itself instead of opening a file by that name.
    cv::FileStorage storage(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    return HaarCascade::Read(storage.getFirstTopLevelNode()).fit;
  };
  EXPECT_EQ(parse("0", "0 0 24 24 -1."), HaarCascade::Fit::kUsable);
  EXPECT_EQ(parse("1", "0 0 24 24 -1."), HaarCascade::Fit::kDamaged);    // no such feature
  EXPECT_EQ(parse("-1", "0 0 24 24 -1."), HaarCascade::Fit::kDamaged);
  EXPECT_EQ(parse("0", "0 0 25 24 -1."), HaarCascade::Fit::kDamaged);    // wider than the window
  // A negative x puts the rectangle outside the window.
  EXPECT_EQ(parse("0", "-1 0 4 4 -1."), HaarCascade::Fit::kDamaged);
  // 20 + 2147483647 overflows int, and the reader must still call the rectangle damaged.
  EXPECT_EQ(parse("0", "20 20 2147483647 2 -1."), HaarCascade::Fit::kDamaged);
  EXPECT_EQ(parse("0", "0 0 4 -1."), HaarCascade::Fit::kDamaged);        // four numbers
}

TEST_F(HaarCascadeTest, RefusesWhatOpenCvRefuses) {
  const auto ours = OurCascade(CascadeFile("haarcascade_frontalface_default.xml"));
  ASSERT_NE(ours, nullptr);
  // 16-bit pixels and a scale factor of 1.0 must throw as OpenCV does.
  EXPECT_THROW(ours->DetectMultiScale(cv::Mat(100, 100, CV_16UC1), 1.1, 3, {}, {}), cv::Exception);
  EXPECT_THROW(ours->DetectMultiScale(cv::Mat(100, 100, CV_8UC1), 1.0, 3, {}, {}), cv::Exception);
  // A picture 10 rows tall, shorter than the cascade window, gives no rectangles without throwing.
  EXPECT_TRUE(ours->DetectMultiScale(cv::Mat(10, 300, CV_8UC1), 1.1, 3, {}, {}).empty());
}

}  // namespace
}  // namespace orvane::recognition
