/*
 * Tests TestFromImage's text report against accounts trained once per suite from the Yale faces.
 * The cases cover the line format, configured confidence thresholds, labels whose account is gone,
 * PNG versus JPEG input, pictures with no face or unreadable files, and a document with no models.
 * accounts_ is static and shared by every test, so a test that changes its configuration puts it
 * back, and one that needs other accounts works on a copy. cache_ is a per-test member and starts
 * empty in each test.
 */
#include "support.hpp"

#include <orvane/recognition/image_test.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <fstream>
#include <regex>

namespace orvane::recognition {
namespace {

using testing::TrainedAccounts;

class ImageTestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the Yale folder, accounts_ stays null. SetUp's REQUIRE_YALE runs before each test
    // body uses it.
    if (!std::filesystem::is_directory(testing::YaleDir())) return;
    accounts_ = std::make_unique<TrainedAccounts>();
  }
  static void TearDownTestSuite() { accounts_.reset(); }
  void SetUp() override { REQUIRE_YALE(); }

  // A picture file of subject's first untrained photograph, written in `extension`'s format.
  std::filesystem::path PictureFile(int subject, const std::string& extension,
                                    const cv::Mat& picture) {
    const auto file = accounts_->root.ConfigFolder() / ("probe" + std::to_string(subject) + extension);
    // The quality setting applies to JPEG output. Each file goes into the accounts' configuration
    // folder.
    EXPECT_TRUE(cv::imwrite(file.string(), picture, {cv::IMWRITE_JPEG_QUALITY, 100}));
    return file;
  }

  static std::unique_ptr<TrainedAccounts> accounts_;
  ModelSetCache cache_;
};
std::unique_ptr<TrainedAccounts> ImageTestTest::accounts_;

TEST_F(ImageTestTest, ReportHasOneLinePerModelWithNameAndConfidence) {
  const auto files = testing::SubjectFiles(2);
  const auto report = TestFromImage(accounts_->document, files.at(5), &cache_);
  ASSERT_TRUE(report.has_value());
  const std::regex line(
      "(FaceRecognizer\\.(Eigenfaces|Fisherfaces|LBPH)):\t\t\t ((alice|bob|carol)\\(\\d+\\.\\d\\d\\)|None)\r\n");
  std::string rest = *report;
  // rfind with position 0 is a starts-with test for the heading.
  ASSERT_EQ(rest.rfind("Prediction results:\r\n", 0), 0u) << rest;
  rest.erase(0, std::string("Prediction results:\r\n").size());
  std::vector<std::string> names;
  // match_continuous makes each match start exactly where the last one ended. Any stray text
  // therefore ends the loop and stays in `rest`.
  for (std::smatch match; std::regex_search(rest, match, line, std::regex_constants::match_continuous);
       rest = match.suffix()) {
    names.push_back(match[1]);
  }
  EXPECT_TRUE(rest.empty()) << "unexpected text: " << rest;
  EXPECT_EQ(names, (std::vector<std::string>{"FaceRecognizer.Eigenfaces", "FaceRecognizer.Fisherfaces",
                                             "FaceRecognizer.LBPH"}));
  // A photograph of subject 2 is expected to be recognised as bob by LBPH.
  EXPECT_NE(report->find("FaceRecognizer.LBPH:\t\t\t bob("), std::string::npos) << *report;
}

TEST_F(ImageTestTest, ConfidenceThresholdsAlwaysApply) {
  testing::SetConfig(accounts_->document, "c3", "2");
  testing::SetConfig(accounts_->document, "confidencetext", "0");
  const auto report = TestFromImage(accounts_->document, testing::SubjectFiles(2).at(5), &cache_);
  // The threshold is cleared before any ASSERT, so a failing assertion cannot leave it set for the
  // tests that follow.
  testing::SetConfig(accounts_->document, "c3", "");
  ASSERT_TRUE(report.has_value());
  EXPECT_NE(report->find("FaceRecognizer.LBPH:\t\t\t None\r\n"), std::string::npos) << *report;
}

// The models record whom each label stood for: a label whose account left answers no match.
TEST_F(ImageTestTest, LabelWhoseAccountLeftAnswersNone) {
  // Works on a copy, so the shared accounts keep carol.
  xml::XMLDocument document(accounts_->document.Serialize());
  auto& users = config::UsersElement(document);
  users.RemoveElement(users.GetChildren().back().get());  // carol goes, her models stay
  const auto report = TestFromImage(document, testing::SubjectFiles(3).at(5));
  ASSERT_TRUE(report.has_value());
  EXPECT_NE(report->find("FaceRecognizer.LBPH:\t\t\t None\r\n"), std::string::npos) << *report;
}

TEST_F(ImageTestTest, PngAndJpegOfOneFaceGiveTheSameReport) {
  // Blocks of 8 x 8 equal pixels survive JPEG at quality 100 unchanged.
  const cv::Mat yale = cv::imread(testing::SubjectFiles(1).at(6).string(), cv::IMREAD_GRAYSCALE);
  cv::Mat picture;
  // These three resizes scale the picture to 8/3, then to 1/8, then back up 8 times by nearest
  // neighbour. A width w becomes w·8/3, then w/3, then 8w/3 made of 8 x 8 blocks of equal pixels.
  cv::resize(yale, picture, cv::Size(), 8.0 / 3, 8.0 / 3, cv::INTER_AREA);
  cv::resize(picture, picture, cv::Size(), 1.0 / 8, 1.0 / 8, cv::INTER_AREA);
  cv::resize(picture, picture, cv::Size(), 8, 8, cv::INTER_NEAREST);
  const auto png = PictureFile(1, ".png", picture);
  const auto jpeg = PictureFile(1, ".jpg", picture);
  // The two decoded files must match pixel for pixel; otherwise comparing the reports would prove
  // nothing.
  ASSERT_EQ(cv::norm(cv::imread(png.string(), cv::IMREAD_GRAYSCALE),
                     cv::imread(jpeg.string(), cv::IMREAD_GRAYSCALE), cv::NORM_INF),
            0.0)
      << "the JPEG is not lossless for this picture";

  const auto fromPng = TestFromImage(accounts_->document, png, &cache_);
  const auto fromJpeg = TestFromImage(accounts_->document, jpeg, &cache_);
  ASSERT_TRUE(fromPng && fromJpeg);
  EXPECT_EQ(*fromPng, *fromJpeg);
}

TEST_F(ImageTestTest, NoFaceOrUnreadableFileGivesNothing) {
  // A plain grey 300 x 300 picture has no face to find.
  const auto blank = PictureFile(9, ".png", cv::Mat(300, 300, CV_8UC1, cv::Scalar(200)));
  EXPECT_FALSE(TestFromImage(accounts_->document, blank).has_value());
  EXPECT_FALSE(TestFromImage(accounts_->document, "/nonexistent.png").has_value());
  const auto junk = accounts_->root.ConfigFolder() / "junk.jpg";
  // The file is text with a .jpg name.
  std::ofstream(junk) << "not a picture";
  EXPECT_FALSE(TestFromImage(accounts_->document, junk).has_value());
}

TEST_F(ImageTestTest, WithoutTrainedModelsOnlyTheHeading) {
  // An empty document has no models, so the report is only the heading.
  xml::XMLDocument empty;
  const auto report = TestFromImage(empty, testing::SubjectFiles(1).at(0));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, "Prediction results:\r\n");
}

}  // namespace
}  // namespace orvane::recognition
