/*
 * Checks PamCheckPassword against the pam_wrapper test services: a call succeeds only when the
 * password authenticates and the account check also accepts the user for that service. It also
 * checks how LogonServiceName picks "orvane" or "login" and how PamServiceFolder depends on
 * PAM_WRAPPER.
 */
#include "pam_test_env.hpp"

#include <orvane/platform/pam_logon.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace orvane::platform {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// One row of the table: the service, user and password passed in, and the expected result.
struct PamCase {
  const char* what;
  std::string service;
  std::string user;
  std::string password;
  bool verified;
};

TEST(PamCheckPassword, AuthenticatesAndChecksTheAccount) {
  const std::string good(pamtest::kPassword);
  const std::string user(pamtest::kUser);
  const std::string locked(pamtest::kLockedService);
  // Only an exact user name and password pass. A NUL inside either string fails, not just the part
  // before it being checked, and an unknown service or a visible prompt also fails.
  const PamCase cases[] = {
      {"right password", "orvane", user, good, true},
      {"wrong password", "orvane", user, "wrong", false},
      {"empty password", "orvane", user, "", false},
      {"password prefix", "orvane", user, good.substr(0, good.size() - 1), false},
      {"password with extra character", "orvane", user, good + "x", false},
      {"password in other case", "orvane", user, "correct horse 7", false},
      {"unknown user", "orvane", "mallory", good, false},
      {"user name in other case", "orvane", "ALICE", good, false},
      {"empty user name", "orvane", "", good, false},
      {"NUL inside the password", "orvane", user, good + "\0x"s, false},
      {"NUL inside the user name", "orvane", user + "\0x"s, good, false},
      // Authenticates, but the account may not log on through this service.
      {"disabled account", "orvane", std::string(pamtest::kDisabledUser),
       std::string(pamtest::kDisabledPassword), false},
      // Authenticates, but the account stack refuses everyone.
      {"account check refuses", locked, user, good, false},
      {"non-ASCII user and password", "orvane", std::string(pamtest::kUnicodeUser),
       std::string(pamtest::kUnicodePassword), true},
      {"service without a file", "no-such-service", user, good, false},
      {"visible prompt is not answered", std::string(pamtest::kEchoService), user, good, false},
  };
  for (const PamCase& c : cases) {
    EXPECT_EQ(PamCheckPassword(c.service, c.user, c.password), c.verified) << c.what;
  }
}

// The two-argument call uses LogonServiceName, which is "orvane" here because the wrapper folder
// holds that service file.
TEST(PamCheckPassword, DefaultServiceIsOrvaneWhenInstalled) {
  EXPECT_EQ(PamServiceFolder(), pamtest::ServiceFolder());
  EXPECT_EQ(LogonServiceName(), "orvane");
  EXPECT_TRUE(PamCheckPassword(pamtest::kUser, pamtest::kPassword));
  // carol may log on only through "login".
  EXPECT_FALSE(PamCheckPassword(pamtest::kLoginUser, pamtest::kLoginPassword));
  EXPECT_TRUE(PamCheckPassword("login", pamtest::kLoginUser, pamtest::kLoginPassword));
}

// LogonServiceName(folder) gives "orvane" only when the folder holds a regular file of that name,
// and "login" otherwise.
TEST(LogonServiceName, FallsBackToLoginWithoutTheOrvaneFile) {
  char pattern[] = "/tmp/orvane-pamdir-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  EXPECT_EQ(LogonServiceName(folder), "login");
  fs::create_directory(folder / "orvane");  // a folder is no service file
  EXPECT_EQ(LogonServiceName(folder), "login");
  fs::remove(folder / "orvane");
  std::ofstream(folder / "orvane") << "@include common-auth\n";
  EXPECT_EQ(LogonServiceName(folder), "orvane");
  fs::remove_all(folder);
}

// With PAM_WRAPPER set to "0" the system folder is used. The saved value is put back so that later
// tests keep the wrapper folder.
TEST(PamServiceFolder, IsTheSystemFolderWithoutTheWrapper) {
  const std::string saved = std::getenv("PAM_WRAPPER");
  ::setenv("PAM_WRAPPER", "0", 1);
  EXPECT_EQ(PamServiceFolder(), fs::path("/etc/pam.d"));
  ::setenv("PAM_WRAPPER", saved.c_str(), 1);
}

}  // namespace
}  // namespace orvane::platform
