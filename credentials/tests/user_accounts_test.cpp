/*
 * Tests SaveAccountCredentials and AddAllUsers against XML documents built in memory. The
 * SaveAccount tests pass their own confirmation and verification callbacks, then read back the
 * attributes written on the account element and on the config element. A table of cases covers
 * scenario, disabled flag, verification result and answer. The AddAllUsers tests check which names
 * are added to the users element and how existing records block them.
 */
#include "pam_test_env.hpp"

#include <orvane/config/config.hpp>
#include <orvane/credentials/password_protection.hpp>
#include <orvane/credentials/user_accounts.hpp>
#include <orvane/platform/data_protection.hpp>
#include <orvane/test_support/temp_system_root.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace orvane::credentials {
namespace {

// Returns "<missing>" for an absent attribute, so an attribute that is missing can be told apart
// from one whose value is empty.
std::string Attribute(xml::XMLElement& element, std::string_view name) {
  const auto variable = element.FindVariable(name);
  return variable ? variable->GetValue() : "<missing>";
}

// root_ is declared before document_, so it is constructed first and destroyed last in every test.
class SaveAccount : public ::testing::Test {
 protected:
  // Each call appends a fresh account element under the users element of document_; the reference
  // stays owned by the document.
  xml::XMLElement& NewAccount() {
    return *config::UsersElement(document_).AddElement(config::kAccountElement);
  }

  test_support::TempSystemRoot root_;
  xml::XMLDocument document_;
};

// Reading the table: scenarios 1 and 2 set credui="1" on the config element, while scenario 0
// leaves it absent. A failed check sets failed="1" and asks the question only when the scenario is
// not 1. An unknown scenario such as 7 is stored as "0".
TEST_F(SaveAccount, FollowsTheEditorsRules) {
  struct Case {
    const char* what;
    int scenario;
    bool disabled;
    bool verifies;
    bool answer;  // to the question, when asked
    SaveCredentialsResult result;
    bool asked;
    const char* application;
    const char* failed;
    const char* credui;
  };
  using R = SaveCredentialsResult;
  const Case cases[] = {
      {"logon screen, verified", 0, false, true, false, R::Saved, false, "0", "0", "<missing>"},
      {"logon screen, failed, Yes", 0, false, false, true, R::Saved, true, "0", "1", "<missing>"},
      {"logon screen, failed, No", 0, false, false, false, R::NotConfirmed, true, "0", "1",
       "<missing>"},
      {"dialogs only, failed: no question", 1, false, false, false, R::Saved, false, "1", "0",
       "1"},
      {"both, verified", 2, false, true, false, R::Saved, false, "2", "0", "1"},
      {"both, failed, No", 2, false, false, false, R::NotConfirmed, true, "2", "1", "1"},
      {"disabled: never verified", 0, true, false, false, R::Saved, false, "0", "0", "<missing>"},
      {"unknown scenario reads as logon screen", 7, false, true, false, R::Saved, false, "0", "0",
       "<missing>"},
  };
  for (const Case& c : cases) {
    // Each case uses its own document, so attributes written in one case cannot show up in the
    // next.
    xml::XMLDocument document;
    xml::XMLElement& account = *config::UsersElement(document).AddElement(config::kAccountElement);
    int verifications = 0;
    bool asked = false;
    const AccountEntry entry{UserCredentials(u"HOST", u"alice", u"pw"), c.scenario, c.disabled};
    const auto result = SaveAccountCredentials(
        document, account, entry,
        [&] {
          asked = true;
          return c.answer;
        },
        [&](std::u16string_view d, std::u16string_view u, std::u16string_view p) {
          ++verifications;
          EXPECT_EQ(d, u"HOST");
          EXPECT_EQ(u, u"alice");
          EXPECT_EQ(p, u"pw");
          return c.verifies;
        });
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
    // Verification runs exactly once per save, except for a disabled account, where it is skipped
    // and failed stays "0".
    EXPECT_EQ(verifications, c.disabled ? 0 : 1) << c.what;
    EXPECT_EQ(Attribute(account, "application"), c.application) << c.what;
    EXPECT_EQ(Attribute(account, "failed"), c.failed) << c.what;
    xml::XMLElement& settings = config::ConfigElement(document);
    EXPECT_EQ(Attribute(settings, "credui"), c.credui) << c.what;
    // A saved account carries u, d and disabled, and its password reads back through
    // ReadStoredPassword.
    if (c.result == R::Saved) {
      EXPECT_EQ(Attribute(account, "u"), "alice") << c.what;
      EXPECT_EQ(Attribute(account, "d"), "HOST") << c.what;
      EXPECT_EQ(Attribute(account, "disabled"), c.disabled ? "1" : "0") << c.what;
      EXPECT_EQ(ReadStoredPassword(account), u"pw") << c.what;
      EXPECT_EQ(account.GetChildren().size(), 0u) << c.what;  // photographs are not touched
    } else {
      // When the answer is No, none of the credential attributes are written, even though
      // application and failed are still set.
      for (const char* untouched : {"u", "d", "p", "disabled"}) {
        EXPECT_EQ(Attribute(account, untouched), "<missing>") << c.what << " " << untouched;
      }
    }
  }
}

TEST_F(SaveAccount, ProtectionFailureWritesNoCredentials) {
  xml::XMLElement& account = NewAccount();
  account.AddVariable("u", "before");
  account.AddVariable("d", "BEFORE");
  account.AddVariable("p", "old");
  account.AddVariable("disabled", "1");
  // A machine key that cannot be used (wrong size) is never replaced: protection fails.
  std::filesystem::create_directories(platform::MachineKeyPath().parent_path());
  // Five bytes is not a usable key size, so protecting the password fails. The test expects all
  // four earlier attributes to be left exactly as they were.
  std::ofstream(platform::MachineKeyPath()) << "short";
  const AccountEntry entry{UserCredentials(u"", u"alice", u"pw"), 0, false};
  const auto result = SaveAccountCredentials(
      document_, account, entry, [] { return true; },
      [](std::u16string_view, std::u16string_view, std::u16string_view) { return true; });
  EXPECT_EQ(result, SaveCredentialsResult::ProtectionFailed);
  EXPECT_EQ(Attribute(account, "u"), "before");
  EXPECT_EQ(Attribute(account, "d"), "BEFORE");
  EXPECT_EQ(Attribute(account, "p"), "old");
  EXPECT_EQ(Attribute(account, "disabled"), "1");
  EXPECT_EQ(kStoringPasswordFailed, "Storing the password securely failed.");
}

TEST_F(SaveAccount, VerifiesThroughTheLogonCheckByDefault) {
  const std::u16string user = xml::Utf8ToUtf16(pamtest::kUser);
  const AccountEntry right{UserCredentials(u"", user, xml::Utf8ToUtf16(pamtest::kPassword)), 0,
                           false};
  // Passing no callbacks makes the save use the default logon check. The pamtest account and
  // password are expected to pass it.
  EXPECT_EQ(SaveAccountCredentials(document_, NewAccount(), right, {}),
            SaveCredentialsResult::Saved);
  // Without a confirmation the answer is No.
  const AccountEntry wrong{UserCredentials(u"", user, u"wrong"), 0, false};
  xml::XMLElement& account = NewAccount();
  // With no confirmation callback the question counts as answered No, yet the failed flag is still
  // recorded on the account.
  EXPECT_EQ(SaveAccountCredentials(document_, account, wrong, {}),
            SaveCredentialsResult::NotConfirmed);
  EXPECT_EQ(Attribute(account, "failed"), "1");
  EXPECT_EQ(kVerificationFailedQuestion,
            "Login credentials verification failed. Are you sure you want to save this user?");
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string> UserNames(xml::XMLDocument& document) {
  std::vector<std::string> names;
  for (const auto& child : config::UsersElement(document).GetChildren()) {
    names.push_back(Attribute(*child, "u"));
  }
  return names;
}

// Names are added in input order, not sorted. Each new record is a "u" element with only the u
// attribute. A second call with the same names adds nothing.
TEST(AddAllUsers, AddsEveryLocalAccountWithoutARecordOnce) {
  xml::XMLDocument document;
  const std::vector<std::string> local = {"zoe", "adam", "Mixed.Case"};
  EXPECT_EQ(AddAllUsers(document, local), 3u);
  EXPECT_EQ(UserNames(document), local);
  for (const auto& child : config::UsersElement(document).GetChildren()) {
    EXPECT_EQ(child->GetName(), "u");
    EXPECT_EQ(child->GetVariables().size(), 1u);  // only `u`
    EXPECT_TRUE(child->GetChildren().empty());
  }
  EXPECT_EQ(AddAllUsers(document, local), 0u);
  EXPECT_EQ(UserNames(document), local);
}

// The comparison ignores letter case and looks at the u attribute of any child, even one named
// "other". Records with no u or with an empty u block no name, so only zoe and eve are added.
TEST(AddAllUsers, ExistingRecordsBlockTheirNameInAnyLetterCase) {
  xml::XMLDocument document(std::string_view(
      "<e><users>"
      "<u u=\"ADAM\" d=\"ELSEWHERE\"/>"
      "<u d=\"NO-NAME\"/>"
      "<u u=\"\"/>"
      "<other u=\"mixed.case\"/>"
      "</users></e>"));
  const std::vector<std::string> local = {"zoe", "adam", "Mixed.Case", "eve"};
  EXPECT_EQ(AddAllUsers(document, local), 2u);
  EXPECT_EQ(UserNames(document),
            (std::vector<std::string>{"ADAM", "<missing>", "", "mixed.case", "zoe", "eve"}));
}

TEST(AddAllUsers, CreatesTheUsersElementWhenMissing) {
  xml::XMLDocument document;
  // An empty list adds nothing; the users element then takes the one name of the next call.
  EXPECT_EQ(AddAllUsers(document, std::vector<std::string>{}), 0u);
  EXPECT_EQ(AddAllUsers(document, std::vector<std::string>{"solo"}), 1u);
  EXPECT_EQ(UserNames(document), std::vector<std::string>{"solo"});
}

}  // namespace
}  // namespace orvane::credentials
