// Runs orvanectl's account and recognition commands (user add / list / remove, train,
// test-image, eval) against temporary system roots with the Yale faces.
#include "orvanectl_runner.hpp"

#include <orvane/config/config.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace xml = orvane::xml;
namespace config = orvane::config;

namespace {

using orvane::orvanectl_test::Result;

// Path of one picture in the Yale set, e.g. Yale("subject03", "wink") gives <faces
// dir>/yale/subject03/wink.png.
fs::path Yale(const std::string& subject, const std::string& picture) {
  return fs::path(ORVANE_FACES_DIR) / "yale" / subject / (picture + ".png");
}

class RecognitionCommands : public orvane::orvanectl_test::OrvanectlTest {
 protected:
  void SetUp() override {
    // Skipping here, before the base SetUp, skips the whole test when the face set is absent.
    if (!fs::is_directory(fs::path(ORVANE_FACES_DIR) / "yale")) {
      GTEST_SKIP() << "Yale face photographs not found in " << ORVANE_FACES_DIR;
    }
    ASSERT_NO_FATAL_FAILURE(OrvanectlTest::SetUp());
    // A text file given as a photograph, used wherever no face may be detected.
    std::ofstream(scratch_ / "blank.txt") << "no picture here";
  }

  // Three pictures (happy, sad, normal) of the subject, with extra arguments appended after them:
  // a bare path becomes one more --photo value, while options such as --scenario are parsed as
  // options.
  Result AddUser(const std::string& name, const std::string& subject,
                 std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"user", "add", "--name", name, "--photo"};
    for (const char* picture : {"happy", "sad", "normal"}) args.push_back(Yale(subject, picture));
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  // The modelname of each child of the train element in config.xml under the test root, in stored
  // order.
  std::vector<std::string> ModelNames() const {
    xml::XMLDocument document(root_ / "var/lib/orvane/config.xml");
    std::vector<std::string> names;
    for (const auto& child : config::TrainElement(document).GetChildren()) {
      names.push_back(child->GetVariableValue("modelname"));
    }
    return names;
  }
};

}  // namespace

TEST_F(RecognitionCommands, AddListTestAndRemoveAccounts) {
  // blank.txt is named on standard error and skipped, but the add still succeeds with the three
  // faces.
  const Result first = AddUser("alice", "subject01", {(scratch_ / "blank.txt").string()});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.err.find("blank.txt\": Could not detect the face from this image."),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.out.find("Added account 1 \"alice\" with 3 photographs."), std::string::npos)
      << first.out;
  // One enabled account leaves two models, named 1 and 3.
  EXPECT_EQ(ModelNames(), (std::vector<std::string>{"1", "3"}));

  ASSERT_EQ(AddUser("bob", "subject02", {"--scenario", "2", "--disabled"}).exit_code, 0);
  ASSERT_EQ(AddUser("carol", "subject03").exit_code, 0);
  // bob is disabled, but carol adds a second enabled account, and model 2 appears.
  EXPECT_EQ(ModelNames(), (std::vector<std::string>{"1", "2", "3"}));

  const Result list = Run({"user", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // bob's row: number 2, "No" for enabled, 3 photographs, and scenario 2 shown as "Login + UI".
  EXPECT_TRUE(std::regex_search(list.out, std::regex("\n2 +bob +No +3 +Login \\+ UI\n"))) << list.out;
  // Disabled accounts are counted too: scenario 0 (alice, carol) and scenario 2 (bob) give 3 for
  // the logon screen, and only bob gives 1 for the dialog.
  EXPECT_NE(list.out.find("Accounts for the logon screen: 3\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Accounts for the credential dialog: 1\n"), std::string::npos);

  const Result test = Run({"test-image", Yale("subject03", "wink")});
  ASSERT_EQ(test.exit_code, 0) << test.err;
  // No carriage return may appear, so the output carries no in-place progress.
  EXPECT_EQ(test.out.find('\r'), std::string::npos);
  // Only the LBPH line must name carol; the other two recognisers may print any result.
  EXPECT_TRUE(std::regex_match(
      test.out, std::regex("Prediction results:\n"
                           "FaceRecognizer\\.Eigenfaces:\t\t\t [^\n]*\n"
                           "FaceRecognizer\\.Fisherfaces:\t\t\t [^\n]*\n"
                           "FaceRecognizer\\.LBPH:\t\t\t carol\\([0-9]+\\.[0-9]{2}\\)\n")))
      << test.out;

  const Result noFace = Run({"test-image", (scratch_ / "blank.txt").string()});
  EXPECT_EQ(noFace.exit_code, 1);
  EXPECT_EQ(noFace.err, "Could not detect the face from this image.\n");
  EXPECT_EQ(noFace.out, "");

  // Row 4 is past three accounts and "x" is no number: both are usage errors (exit 2).
  EXPECT_EQ(Run({"user", "remove", "4"}).exit_code, 2);
  EXPECT_EQ(Run({"user", "remove", "x"}).exit_code, 2);
  const Result removed = Run({"user", "remove", "1"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  const Result after = Run({"user", "list"});
  // Rows are renumbered after the removal: bob moves to row 1 and carol to row 2.
  EXPECT_TRUE(std::regex_search(after.out, std::regex("\n1 +bob .*\n2 +carol "))) << after.out;
  // bob is disabled: only carol's photographs remain, one label, no Fisherfaces.
  EXPECT_EQ(ModelNames(), (std::vector<std::string>{"1", "3"}));
}

TEST_F(RecognitionCommands, AddWithoutAnyFaceAddsNothing) {
  // The only photograph shows no face, so the add fails with exit 1 and the list stays empty.
  const Result r = Run({"user", "add", "--name", "x", "--photo", (scratch_ / "blank.txt").string()});
  EXPECT_EQ(r.exit_code, 1);
  const Result list = Run({"user", "list"});
  EXPECT_NE(list.out.find("Accounts for the logon screen: 0"), std::string::npos) << list.out;
  // Scenario 3 is outside the allowed 0 to 2, a usage error even with a valid photograph.
  EXPECT_EQ(Run({"user", "add", "--name", "x", "--scenario", "3", "--photo",
                 Yale("subject01", "happy")})
                .exit_code,
            2);
}

TEST_F(RecognitionCommands, EvalReportsPerPersonAndASummaryLine) {
  // Three people, four photographs each (links to the Yale pictures).
  const fs::path people = scratch_ / "people";
  const char* pictures[] = {"happy", "normal", "sad", "wink"};
  // One folder per person, holding four links to that subject's pictures.
  for (const char* subject : {"subject01", "subject02", "subject03"}) {
    fs::create_directories(people / subject);
    for (const char* picture : pictures) {
      fs::create_symlink(Yale(subject, picture), people / subject / (std::string(picture) + ".png"));
    }
  }
  // The expected rows show the first two people checked as genuine and subject03 as an impostor
  // with all four pictures; the summary counts logons out of 2 genuine and 1 impostor.
  const Result r = Run({"eval", people.string(), "--enrol", "2", "--photos", "2", "--shots", "2",
                        "--set", "confidencetext=1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The --set override is echoed in the report.
  EXPECT_NE(r.out.find("confidencetext=1"), std::string::npos);
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nsubject01 +genuine +2 ")));
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nsubject03 +impostor +4 ")));
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\ngenuine_accept=[0-9]+\\.[0-9] wrong_account=[0-9]+\\.[0-9] "
                        "impostor_accept=[0-9]+\\.[0-9] genuine_logon=[0-2]/2 "
                        "impostor_logon=[01]/1\n$")))
      << r.out;
  // eval must not create config.xml in the test root.
  EXPECT_FALSE(fs::exists(root_ / "var/lib/orvane/config.xml")) << "eval keeps to its own root";

  // Enrolling 4 of 3 people, an unknown setting, a non-numeric value and a missing folder are all
  // usage errors.
  EXPECT_EQ(Run({"eval", people.string(), "--enrol", "4", "--photos", "2"}).exit_code, 2);
  EXPECT_EQ(Run({"eval", people.string(), "--enrol", "1", "--photos", "2", "--set", "bogus=1"})
                .exit_code,
            2);
  EXPECT_EQ(Run({"eval", people.string(), "--enrol", "1", "--photos", "2", "--set", "sim=abc"})
                .exit_code,
            2);
  EXPECT_EQ(Run({"eval", (scratch_ / "missing").string(), "--enrol", "1", "--photos", "1"}).exit_code,
            2);
}
