// Runs the built orvanectl's credential commands against temporary system roots. The test
// program runs under pam_wrapper (pam_test_env.hpp) and orvanectl inherits that environment,
// so its logon checks ask the test's password file, never a real account.
#include "orvanectl_runner.hpp"
#include "pam_test_env.hpp"

#include <orvane/config/config.hpp>
#include <orvane/credentials/password_protection.hpp>
#include <orvane/platform/data_protection.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace xml = orvane::xml;
namespace config = orvane::config;
namespace pamtest = orvane::pamtest;

namespace {

using orvane::orvanectl_test::ReadAll;
using orvane::orvanectl_test::Result;

class CredentialCommands : public orvane::orvanectl_test::OrvanectlTest {
 protected:
  void SetUp() override {
    // ASSERT_NO_FATAL_FAILURE stops SetUp here if the base fixture failed, before setenv would use
    // an empty root_.
    ASSERT_NO_FATAL_FAILURE(OrvanectlTest::SetUp());
    // This process reads what orvanectl protected, with the same machine key.
    ::setenv("ORVANE_SYSROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ORVANE_SYSROOT");
    OrvanectlTest::TearDown();
  }

  fs::path File() const { return root_ / "var/lib/orvane/config.xml"; }

  // Writes config.xml with the given `users` children.
  void WriteUsers(const std::string& users) const {
    // The configuration folder may not exist yet in a fresh root.
    fs::create_directories(File().parent_path());
    // A minimal configuration whose root element is e and whose users element holds the given u
    // children. In these tests the first child is addressed as account 1 and the second as account
    // 2.
    xml::XMLDocument document(std::string_view("<e><users>" + users + "</users></e>"));
    ASSERT_EQ(document.Save(File()), xml::XML_OK);
  }

  // Returns distinct sentinel texts so an expectation can tell an absent account from an account
  // lacking the attribute.
  std::string Attribute(long long label, const char* name) const {
    xml::XMLDocument document(File());
    const auto account = config::AccountByLabel(document, label);
    if (!account) return "<no account>";
    const auto v = account->FindVariable(name);
    return v ? v->GetValue() : "<missing>";
  }
};

const std::string kUser(pamtest::kUser);
const std::string kPassword(pamtest::kPassword);

TEST_F(CredentialCommands, PasswordIsStoredAndVerifies) {
  // An application 0 account is checked against pam_wrapper's password file. The right password
  // stores p protected, with failed = 0, and p unprotects back to the UTF-16 form of kPassword.
  WriteUsers("<u u=\"" + kUser + "\" d=\"\" application=\"0\"/>");
  const Result stored = Run({"user", "password", "1", "--password-stdin"}, kPassword + "\n");
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(Attribute(1, "failed"), "0");
  const auto password = orvane::credentials::UnprotectPassword(Attribute(1, "p"));
  ASSERT_TRUE(password.has_value());
  EXPECT_EQ(*password, xml::Utf8ToUtf16(kPassword));

  const Result verified = Run({"user", "verify", "1"});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(verified.out, "Login was successful.\n");
  // Neither storing nor verifying may echo the password on either output stream.
  for (const Result* r : {&stored, &verified}) {
    EXPECT_EQ(r->out.find(kPassword), std::string::npos);
    EXPECT_EQ(r->err.find(kPassword), std::string::npos);
  }
}

TEST_F(CredentialCommands, FailedVerificationIsRefusedUnlessForced) {
  // Application 2 makes the password check decide. A wrong password exits 1 and the file stays
  // byte-identical.
  WriteUsers("<u u=\"" + kUser + "\" application=\"2\"/>");
  const std::string before = ReadAll(File());
  const Result refused = Run({"user", "password", "1", "--password-stdin"}, "wrong\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Login credentials verification failed. Are you sure you want to "
                             "save this user?"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(ReadAll(File()), before);

  // --force stores the unverified password anyway, marks the account failed = 1 and sets credui to
  // 1 in the configuration element. A later verify then fails with exit 1.
  const Result forced = Run({"user", "password", "1", "--password-stdin", "--force"}, "wrong\n");
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(Attribute(1, "failed"), "1");
  xml::XMLDocument document(File());
  EXPECT_EQ(config::ConfigElement(document).GetVariableValue("credui"), "1");

  const Result verify = Run({"user", "verify", "1"});
  EXPECT_EQ(verify.exit_code, 1);
  EXPECT_EQ(verify.out, "");
  EXPECT_EQ(verify.err, "orvanectl: Login failed.\n");
}

TEST_F(CredentialCommands, CredentialDialogOnlyAccountsAndDisabledOnesAreNotQuestioned) {
  // Account 1 uses application 1, and account 2 is disabled with an unknown name. Neither is
  // checked, so a wrong password is stored with failed = 0, and account 2 stays disabled.
  WriteUsers("<u u=\"" + kUser + "\" application=\"1\"/><u u=\"nobody-here\" disabled=\"1\"/>");
  EXPECT_EQ(Run({"user", "password", "1", "--password-stdin"}, "wrong\n").exit_code, 0);
  EXPECT_EQ(Attribute(1, "failed"), "0");
  EXPECT_EQ(Run({"user", "password", "2", "--password-stdin"}, "whatever\n").exit_code, 0);
  EXPECT_EQ(Attribute(2, "failed"), "0");
  EXPECT_EQ(Attribute(2, "disabled"), "1");
}

TEST_F(CredentialCommands, BadRequestsChangeNothing) {
  WriteUsers("<u u=\"" + kUser + "\"/>");
  const std::string before = ReadAll(File());
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string message;
  };
  // Every case is a usage error (exit 2) that leaves the file unchanged. The cases cover a missing
  // --password-stdin, absent accounts 2 and 7, labels 0 and x, 1000 characters without a newline,
  // and a byte that is not UTF-8.
  const Case cases[] = {
      {{"user", "password", "1"}, kPassword + "\n", 2, "--password-stdin"},
      {{"user", "password", "2", "--password-stdin"}, kPassword + "\n", 2, "no account 2"},
      {{"user", "password", "0", "--password-stdin"}, kPassword + "\n", 2, "number"},
      {{"user", "password", "x", "--password-stdin"}, kPassword + "\n", 2, "number"},
      {{"user", "password", "1", "--password-stdin"}, std::string(1000, 'a'), 2,
       "longer than 999"},
      {{"user", "password", "1", "--password-stdin"}, "bad\xff\n", 2, "not valid UTF-8"},
      {{"user", "verify", "7"}, "", 2, "no account 7"},
  };
  for (const Case& c : cases) {
    const Result r = Run(c.args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << " " << c.args[2] << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(File()), before) << r.err;
  }
}

TEST_F(CredentialCommands, ProtectionFailureIsReportedAndNothingIsWritten) {
  WriteUsers("<u u=\"" + kUser + "\"/>");
  const std::string before = ReadAll(File());
  // A machine key file that holds no key makes protection fail. The run exits 1 with that exact
  // message and writes nothing.
  const fs::path key = root_ / "etc/orvane/machine.key";
  fs::create_directories(key.parent_path());
  std::ofstream(key) << "not a key";
  const Result r = Run({"user", "password", "1", "--password-stdin"}, kPassword + "\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "orvanectl: Storing the password securely failed.\n");
  EXPECT_EQ(ReadAll(File()), before);
}

TEST_F(CredentialCommands, AddAllAddsEachLocalAccountOnce) {
  WriteUsers("<u u=\"ADAM\" d=\"ELSEWHERE\"/>");
  const fs::path passwd = scratch_ / "passwd";
  // Only zoe, adam and eve lie within UID_MIN..UID_MAX (1000..60000); root (0) and big (70000) do
  // not. adam is not added because the file already holds ADAM, so the first run adds 2: zoe as
  // account 2 and eve as account 3, in passwd order.
  std::ofstream(passwd) << "root:x:0:0::/root:/bin/sh\n"
                           "zoe:x:1001:1001::/home/zoe:/bin/sh\n"
                           "adam:x:1002:1002::/home/adam:/bin/sh\n"
                           "eve:x:1003:1003::/home/eve:/bin/sh\n"
                           "big:x:70000:70000::/home/big:/bin/sh\n";
  const fs::path defs = scratch_ / "login.defs";
  std::ofstream(defs) << "UID_MIN 1000\nUID_MAX 60000\n";
  // These variables point the tool at the test's own passwd and login.defs in place of the system
  // ones.
  const std::vector<std::string> env = {"ORVANE_PASSWD_FILE=" + passwd.string(),
                                        "ORVANE_LOGIN_DEFS=" + defs.string()};
  const Result first = Run({"user", "add-all"}, "", env);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_TRUE(first.out.starts_with("Added 2 accounts.\nTrained on 0 photographs")) << first.out;
  EXPECT_EQ(Attribute(2, "u"), "zoe");
  EXPECT_EQ(Attribute(3, "u"), "eve");
  EXPECT_EQ(Attribute(4, "u"), "<no account>");
  // A second run finds both accounts already present and adds none.
  const Result second = Run({"user", "add-all"}, "", env);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(second.out.starts_with("Added 0 accounts.\n")) << second.out;
}

TEST_F(CredentialCommands, UserAddStoresThePasswordFromStandardInput) {
  const fs::path subject = fs::path(ORVANE_FACES_DIR) / "yale" / "subject01";
  // Skips when the Yale face set is absent. Otherwise it takes the first regular file in subject01
  // as the photograph.
  if (!fs::is_directory(subject)) GTEST_SKIP() << "no face photographs in " << subject;
  std::string photo;
  for (const auto& entry : fs::directory_iterator(subject)) {
    if (entry.is_regular_file()) photo = entry.path().string();
    if (!photo.empty()) break;
  }
  const std::vector<std::string> add = {"user", "add", "--name", kUser, "--photo", photo,
                                        "--password-stdin"};
  // `user add` checks the password before creating the account, so a wrong one leaves no account
  // 1.
  const Result refused = Run(add, "wrong\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Login credentials verification failed."), std::string::npos)
      << refused.err;
  EXPECT_EQ(Attribute(1, "u"), "<no account>");

  const Result added = Run(add, kPassword + "\n");
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(Attribute(1, "failed"), "0");
  EXPECT_EQ(orvane::credentials::UnprotectPassword(Attribute(1, "p")),
            xml::Utf8ToUtf16(kPassword));

  // The same account again is refused, whatever the password.
  const Result again = Run(add, kPassword + "\n");
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_NE(again.err.find("already registered"), std::string::npos) << again.err;
  EXPECT_EQ(Attribute(2, "u"), "<no account>");

  // After the account is removed, --force stores the wrong password with failed = 1, and it
  // unprotects to exactly "wrong".
  ASSERT_EQ(Run({"user", "remove", "1"}).exit_code, 0);
  std::vector<std::string> forced = add;
  forced.push_back("--force");
  const Result stored = Run(forced, "wrong\n");
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(Attribute(1, "failed"), "1");
  EXPECT_EQ(orvane::credentials::UnprotectPassword(Attribute(1, "p")), u"wrong");
}

}  // namespace
