// Account changes against a temporary system root: each change saves the users list together
// with models trained on that very list, and a refused or failed change leaves the file and
// the document as they were.
#include <orvane/accounts/account_changes.hpp>
#include <orvane/recognition/face_detector.hpp>
#include <orvane/recognition/prediction.hpp>
#include <orvane/test_support/file_size_limit.hpp>

#include "temp_root.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace xml = orvane::xml;
namespace config = orvane::config;
namespace recognition = orvane::recognition;
namespace credentials = orvane::credentials;
using namespace orvane::accounts;

namespace {

// A face-sized picture that only person `who` produces; `shot` varies it a little.
std::vector<unsigned char> Photo(int who, int shot) {
  cv::Mat face(100, 100, CV_8UC1, cv::Scalar(40 + 30 * who));
  cv::circle(face, {20 + 25 * who, 30 + 10 * who}, 12 + 3 * who, cv::Scalar(230), cv::FILLED);
  cv::rectangle(face, {70 - 15 * who, 60}, {95 - 15 * who, 90}, cv::Scalar(10 + 50 * who), cv::FILLED);
  cv::Mat noise(face.size(), CV_8UC1);
  cv::theRNG().state = static_cast<std::uint64_t>(1000 * who + shot + 1);
  cv::randu(noise, 0, 12);
  face += noise;
  return recognition::EncodeFaceImage(face);
}

AccountEdit Edit(const std::string& user, int who) {
  AccountEdit edit;
  edit.entry.credentials.user_name = xml::Utf8ToUtf16(user);
  edit.entry.credentials.domain = u"host";
  edit.storeCredentials = false;
  edit.photographs = std::vector<std::vector<unsigned char>>{Photo(who, 0), Photo(who, 1), Photo(who, 2)};
  return edit;
}

const credentials::SaveConfirmation kNo = [] { return false; };

// The label every model of the file answers for `who`'s photograph (kNoMatch for none).
std::vector<int> Answers(xml::XMLDocument& document, int who) {
  const recognition::ModelSet models = recognition::LoadRecognizers(document, 10);
  const cv::Mat face = recognition::DecodeGrayscaleImage(Photo(who, 1));
  const recognition::PredictionResult result = recognition::PredictFace(
      face, models, recognition::AcceptanceSettings{1000, false}, recognition::ConfidenceTest::kSwitched);
  return recognition::LabelsOf(result);
}

class AccountChanges : public config::testing::TempRoot {
 protected:

  // Adds alice (0), bob (1) and carol (2), each in its own transaction.
  void AddThree() {
    const char* names[] = {"alice", "bob", "carol"};
    for (int who = 0; who < 3; ++who) {
      config::ConfigurationTransaction transaction;
      const ChangeOutcome outcome = AddAccount(transaction, Edit(names[who], who), kNo);
      ASSERT_TRUE(outcome.Ok()) << outcome.message;
      EXPECT_EQ(outcome.position, static_cast<std::size_t>(who));
      EXPECT_TRUE(outcome.training.saved);
    }
  }
};

}  // namespace

TEST_F(AccountChanges, EveryChangeSavesTheListWithModelsOfThatList) {
  AddThree();
  {
    xml::XMLDocument file(File());
    ASSERT_EQ(config::TrainElement(file).GetChildren().size(), 3u);
    for (int who = 0; who < 3; ++who) {
      for (const int label : Answers(file, who)) EXPECT_EQ(label, who + 1) << "person " << who;
    }
  }
  config::ConfigurationTransaction transaction;
  ASSERT_TRUE(RemoveAccount(transaction, 1).Ok());
  xml::XMLDocument file(File());
  ASSERT_EQ(config::AccountCount(file), 2u);
  for (const int label : Answers(file, 2)) EXPECT_EQ(label, 2) << "carol moved up to 2";
  for (const int label : Answers(file, 0)) EXPECT_EQ(label, 1);

  // Disabling keeps positions: carol stays 2, alice's photographs leave the models.
  ASSERT_TRUE(SetAccountDisabled(transaction, 0, true).Ok());
  xml::XMLDocument disabled(File());
  EXPECT_EQ(config::ReadAccount(*config::AccountByLabel(disabled, 1)).disabled, 1);
  for (const int label : Answers(disabled, 2)) EXPECT_EQ(label, 2);
  for (const int label : Answers(disabled, 0)) EXPECT_NE(label, 1);
}

// Models trained on an older list (a file edited by hand or by an older tool): a label whose
// position now holds another account answers no match instead of that account.
TEST_F(AccountChanges, ALabelWhoseAccountMovedAnswersNoMatch) {
  AddThree();
  xml::XMLDocument file(File());
  xml::XMLElement& users = config::UsersElement(file);
  users.RemoveElement(users.GetChildren()[1].get());  // bob goes, the models stay
  for (const int label : Answers(file, 1)) EXPECT_EQ(label, recognition::kNoMatch) << "bob is not carol";
  for (const int label : Answers(file, 2)) EXPECT_EQ(label, recognition::kNoMatch) << "nobody at 3";
  for (const int label : Answers(file, 0)) EXPECT_EQ(label, 1) << "alice did not move";

  // Models without the record (written before it existed) answer as they always did.
  for (const auto& model : config::TrainElement(file).GetChildren()) {
    std::erase_if(model->GetVariables(),
                  [](const auto& v) { return v->GetName() == recognition::kAccountsAttribute; });
  }
  for (const int label : Answers(file, 1)) EXPECT_EQ(label, 2);
}

TEST_F(AccountChanges, RefusedAndFailedChangesLeaveFileAndDocumentAsTheyWere) {
  AddThree();
  const std::string before = ReadAll(File());
  config::ConfigurationTransaction transaction;
  ASSERT_TRUE(transaction.Ok());
  const std::string document = transaction.Document().Serialize();

  struct Case {
    const char* name;
    ChangeResult expected;
    std::function<ChangeOutcome()> change;
  };
  AccountEdit nameless = Edit("", 3);
  const Case cases[] = {
      {"same account again, other letter case", ChangeResult::kDuplicateAccount,
       [&] { return AddAccount(transaction, Edit("BOB", 3), kNo); }},
      {"edit into another account's name", ChangeResult::kDuplicateAccount,
       [&] { return EditAccount(transaction, 0, Edit("carol", 0), kNo); }},
      {"empty user name", ChangeResult::kEmptyUserName,
       [&] { return AddAccount(transaction, nameless, kNo); }},
      {"remove past the end", ChangeResult::kNoSuchAccount, [&] { return RemoveAccount(transaction, 3); }},
      {"disable past the end", ChangeResult::kNoSuchAccount,
       [&] { return SetAccountDisabled(transaction, 7, true); }},
  };
  for (const Case& c : cases) {
    const ChangeOutcome outcome = c.change();
    EXPECT_EQ(outcome.result, c.expected) << c.name;
    EXPECT_FALSE(outcome.message.empty()) << c.name;
    EXPECT_EQ(ReadAll(File()), before) << c.name;
    EXPECT_EQ(transaction.Document().Serialize(), document) << c.name;
  }

  // A save that fails (a file size limit root cannot bypass): nothing stored, nothing kept.
  ChangeOutcome failed;
  {
    const orvane::test_support::FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.Active());
    failed = AddAccount(transaction, Edit("dave", 3), kNo);
  }
  EXPECT_EQ(failed.result, ChangeResult::kSaveFailed);
  EXPECT_NE(failed.message.find(File().string()), std::string::npos) << failed.message;
  EXPECT_EQ(ReadAll(File()), before);
  EXPECT_EQ(transaction.Document().Serialize(), document);

  // The same change succeeds afterwards, once.
  EXPECT_TRUE(AddAccount(transaction, Edit("dave", 3), kNo).Ok());
  EXPECT_EQ(config::AccountCount(*config::LoadConfigurationCopy()), 4u);
}
