// The tiles' recognition on real photographs (Yale faces): the shared tile's scenario filter,
// the per-account tile's own-account filter and the disabled check.
#include "credential.hpp"
#include "provider.hpp"
#include "recognition_thread.hpp"
#include "test_support.hpp"

#include <orvane/config/config.hpp>
#include <orvane/recognition/face_detector.hpp>
#include <orvane/recognition/models.hpp>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::ovp {
namespace {

namespace fs = std::filesystem;
using platform::ComPtr;

const fs::path kYale = fs::path(ORVANE_FACES_DIR) / "yale";
const std::vector<std::string> kPhotos = {"normal", "happy", "sad", "sleepy", "surprised", "wink"};

fs::path Photo(int subject, const std::string& condition) {
  char folder[16];
  std::snprintf(folder, sizeof folder, "subject%02d", subject);
  return kYale / folder / (condition + ".png");
}

class ModelRecognizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kYale)) GTEST_SKIP() << "face photographs not found at " << kYale;
    // ann (subject 1) may log on in the credential dialog only; ben (subject 2) everywhere.
    xml::XMLElement& users = config::UsersElement(document_);
    for (const auto& [name, subject, application] : {std::tuple{"ann", 1, 1}, std::tuple{"ben", 2, 2}}) {
      auto u = users.AddElement("u");
      u->AddVariable("u", name);
      u->AddVariable("application", std::to_string(application));
      auto bitmaps = u->AddElement("bitmaps");
      for (const std::string& condition : kPhotos) {
        const auto face = recognition::DetectFace(recognition::LoadGrayscaleImage(Photo(subject, condition)));
        ASSERT_TRUE(face.has_value());
        bitmaps->AddElement("b")->AddContent("")->SetBinaryValue(recognition::EncodeFaceImage(*face));
      }
    }
    ASSERT_EQ(document_.Save(root_.ConfigFile()), xml::XML_OK);
    document_ = xml::XMLDocument(root_.ConfigFile());
    ASSERT_FALSE(recognition::TrainRecognizers(document_).trained.empty());
  }

  // What a tile labelled `label` in `scenario` answers for a shot of `subject` (a photograph
  // it was trained on, so that the acceptance rule itself is not in question).
  int Recognize(int mode, const std::u16string& label, int scenario, int subject) {
    config::InstallElement(document_).FindVariable("mode", true)->SetValueInt(mode);
    const auto recognizer = MakeModelRecognizer(document_);
    recognizer->BeginAttempt(cv::imread(Photo(subject, "normal").string(), cv::IMREAD_GRAYSCALE));
    auto tile = ComPtr<MyCPC>::Adopt(new MyCPC(&provider_, label, ""));
    tile->SetScenario(scenario);
    const int result = recognizer->RecognizeForTile(*tile);
    record_ = tile->AccountRecord();
    return result;
  }

  testing::TempSystemRoot root_;
  xml::XMLDocument document_;
  MyCP provider_;
  std::string record_;
};

TEST_F(ModelRecognizerTest, TheSharedTileAcceptsAnAccountOnlyWhereItMayLogOn) {
  EXPECT_EQ(Recognize(0, u"Look at me", platform::CPUS_LOGON, 1), 0);  // ann: dialog only
  EXPECT_EQ(Recognize(0, u"Look at me", platform::CPUS_CREDUI, 1), 1);
  EXPECT_EQ(Recognize(0, u"Look at me", platform::CPUS_LOGON, 2), 2);
  // The record carries the account's attributes and none of its photographs.
  EXPECT_NE(record_.find("u=\"ben\""), std::string::npos);
  EXPECT_EQ(record_.find("bitmaps"), std::string::npos);
}

TEST_F(ModelRecognizerTest, AnAccountsTileRefusesAnotherAccountsFace) {
  EXPECT_EQ(Recognize(1, u"ann", platform::CPUS_LOGON, 2), 0);
  EXPECT_EQ(record_, "");  // a refusing tile keeps no account
  EXPECT_EQ(Recognize(1, u"ben", platform::CPUS_LOGON, 2), 2);
  EXPECT_EQ(Recognize(1, u"BEN", platform::CPUS_LOGON, 2), 2);  // names compare ignoring case
}

TEST_F(ModelRecognizerTest, ADisabledAccountIsAMissEvenWithItsOwnTile) {
  config::AccountByLabel(document_, 2)->FindVariable("disabled", true)->SetValueInt(1);
  EXPECT_EQ(Recognize(1, u"ben", platform::CPUS_LOGON, 2), 0);
  EXPECT_EQ(Recognize(0, u"Look at me", platform::CPUS_LOGON, 2), 0);
}

// Models loading in the background since the start of the run: the first attempt waits for
// them and answers as a recognizer that loads on first use, whichever threshold was prepared.
TEST_F(ModelRecognizerTest, TheFirstAttemptWaitsForThePreparedModels) {
  config::InstallElement(document_).FindVariable("mode", true)->SetValueInt(0);
  auto tile = ComPtr<MyCPC>::Adopt(new MyCPC(&provider_, u"Look at me", ""));
  tile->SetScenario(platform::CPUS_LOGON);
  const cv::Mat shot = cv::imread(Photo(2, "normal").string(), cv::IMREAD_GRAYSCALE);
  for (const int prepared : {tile->AlgorithmThreshold(), tile->AlgorithmThreshold() + 1}) {
    SCOPED_TRACE(prepared);
    const auto recognizer = MakeModelRecognizer(document_);
    recognizer->Prepare(prepared);
    recognizer->BeginAttempt(shot);
    EXPECT_EQ(recognizer->RecognizeForTile(*tile), 2);
  }
  // A recognizer dropped while its models still load waits for them and frees them.
  MakeModelRecognizer(document_)->Prepare(tile->AlgorithmThreshold());
}

TEST_F(ModelRecognizerTest, AShotWithoutAFaceIsAMiss) {
  const auto recognizer = MakeModelRecognizer(document_);
  recognizer->BeginAttempt(cv::Mat(240, 320, CV_8UC1, cv::Scalar(90)));
  auto tile = ComPtr<MyCPC>::Adopt(new MyCPC(&provider_, u"Look at me", ""));
  EXPECT_EQ(recognizer->RecognizeForTile(*tile), 0);
  recognizer->BeginAttempt(cv::Mat());  // an empty shot too
  EXPECT_EQ(recognizer->RecognizeForTile(*tile), 0);
}

}  // namespace
}  // namespace orvane::ovp
