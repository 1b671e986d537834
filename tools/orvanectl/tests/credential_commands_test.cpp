// Runs the built orvanectl's credential commands against temporary system roots. The test
// program runs under pam_wrapper (pam_test_env.hpp) and orvanectl inherits that environment,
// so its logon checks ask the test's password file, never a real account.
#include "pam_test_env.hpp"

#include <orvane/config/config.hpp>
#include <orvane/credentials/password_protection.hpp>
#include <orvane/platform/data_protection.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;
namespace xml = orvane::xml;
namespace config = orvane::config;
namespace pamtest = orvane::pamtest;

extern char** environ;

namespace {

struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CredentialCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvanectl-cred-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    root_ = scratch_ / "root";
    fs::create_directory(root_);
    // This process reads what orvanectl protected, with the same machine key.
    ::setenv("ORVANE_SYSROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ORVANE_SYSROOT");
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }

  // Runs orvanectl with `args`, `input` on standard input, ORVANE_SYSROOT set to the test's
  // root and `extra_env` added.
  Result Run(std::vector<std::string> args, const std::string& input = "",
             const std::vector<std::string>& extra_env = {}) const {
    const fs::path in = scratch_ / "stdin";
    const fs::path out = scratch_ / "stdout";
    const fs::path err = scratch_ / "stderr";
    std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("ORVANE_SYSROOT=")) continue;
      env_text.emplace_back(*e);
    }
    env_text.push_back("ORVANE_SYSROOT=" + root_.string());
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());

    args.insert(args.begin(), ORVANECTL_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    Result result;
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, ORVANECTL_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << ORVANECTL_PATH;
      return result;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadAll(out);
    result.err = ReadAll(err);
    return result;
  }

  fs::path File() const { return root_ / "var/lib/orvane/config.xml"; }

  // Writes config.xml with the given `users` children.
  void WriteUsers(const std::string& users) const {
    fs::create_directories(File().parent_path());
    xml::XMLDocument document(std::string_view("<e><users>" + users + "</users></e>"));
    ASSERT_EQ(document.Save(File()), xml::XML_OK);
  }

  std::string Attribute(long long label, const char* name) const {
    xml::XMLDocument document(File());
    const auto account = config::AccountByLabel(document, label);
    if (!account) return "<no account>";
    const auto v = account->FindVariable(name);
    return v ? v->GetValue() : "<missing>";
  }

  fs::path scratch_;
  fs::path root_;
};

const std::string kUser(pamtest::kUser);
const std::string kPassword(pamtest::kPassword);

TEST_F(CredentialCommands, PasswordIsStoredAndVerifies) {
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
  for (const Result* r : {&stored, &verified}) {
    EXPECT_EQ(r->out.find(kPassword), std::string::npos);
    EXPECT_EQ(r->err.find(kPassword), std::string::npos);
  }
}

TEST_F(CredentialCommands, FailedVerificationIsRefusedUnlessForced) {
  WriteUsers("<u u=\"" + kUser + "\" application=\"2\"/>");
  const std::string before = ReadAll(File());
  const Result refused = Run({"user", "password", "1", "--password-stdin"}, "wrong\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Login credentials verification failed. Are you sure you want to "
                             "save this user?"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(ReadAll(File()), before);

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
  std::ofstream(passwd) << "root:x:0:0::/root:/bin/sh\n"
                           "zoe:x:1001:1001::/home/zoe:/bin/sh\n"
                           "adam:x:1002:1002::/home/adam:/bin/sh\n"
                           "eve:x:1003:1003::/home/eve:/bin/sh\n"
                           "big:x:70000:70000::/home/big:/bin/sh\n";
  const fs::path defs = scratch_ / "login.defs";
  std::ofstream(defs) << "UID_MIN 1000\nUID_MAX 60000\n";
  const std::vector<std::string> env = {"ORVANE_PASSWD_FILE=" + passwd.string(),
                                        "ORVANE_LOGIN_DEFS=" + defs.string()};
  const Result first = Run({"user", "add-all"}, "", env);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "Added 2 accounts.\n");
  EXPECT_EQ(Attribute(2, "u"), "zoe");
  EXPECT_EQ(Attribute(3, "u"), "eve");
  EXPECT_EQ(Attribute(4, "u"), "<no account>");
  const Result second = Run({"user", "add-all"}, "", env);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "Added 0 accounts.\n");
}

TEST_F(CredentialCommands, UserAddStoresThePasswordFromStandardInput) {
  const fs::path subject = fs::path(ORVANE_FACES_DIR) / "yale" / "subject01";
  if (!fs::is_directory(subject)) GTEST_SKIP() << "no face photographs in " << subject;
  std::string photo;
  for (const auto& entry : fs::directory_iterator(subject)) {
    if (entry.is_regular_file()) photo = entry.path().string();
    if (!photo.empty()) break;
  }
  const std::vector<std::string> add = {"user", "add", "--name", kUser, "--photo", photo,
                                        "--password-stdin"};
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

  std::vector<std::string> forced = add;
  forced.push_back("--force");
  const Result stored = Run(forced, "wrong\n");
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(Attribute(2, "failed"), "1");
  EXPECT_EQ(orvane::credentials::UnprotectPassword(Attribute(2, "p")), u"wrong");
}

}  // namespace
