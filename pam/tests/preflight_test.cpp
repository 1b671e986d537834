// The PAM module's decisions before the camera: arguments, scenario of a service, remote
// hosts, the lid and the account checks.
#include "preflight.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <orvane/config/settings.hpp>

namespace orvane::pam {
namespace {

namespace fs = std::filesystem;

// Each known word sets its field. A word the parser does not know goes to unknown, while a known
// key with a bad value goes to invalid, so the two lists can be reported apart.
TEST(ModuleOptions, ArgumentsAreReadAndBadOnesNamed) {
  const char* args[] = {"sysroot=/tmp/root", "camera=/dev/video2", "timeout=3", "debug", "nullok"};
  const ModuleOptions options = ParseModuleOptions(args);
  EXPECT_EQ(options.sysroot, "/tmp/root");
  EXPECT_EQ(options.camera, "/dev/video2");
  EXPECT_EQ(options.timeLimit, std::chrono::seconds(3));
  EXPECT_TRUE(options.debug);
  EXPECT_EQ(options.unknown, std::vector<std::string>{"nullok"});
  EXPECT_TRUE(options.invalid.empty());

  // Each bad argument on its own must give exactly one invalid entry. 0 and 61 are refused as time
  // limits, "2s" and an empty value are not plain numbers, and the system root must be a non-empty
  // absolute path.
  for (const char* bad :
       {"timeout=0", "timeout=61", "timeout=2s", "timeout=", "sysroot=relative", "sysroot="}) {
    const char* one[] = {bad};
    EXPECT_EQ(ParseModuleOptions(one).invalid.size(), 1u) << bad;
  }
  // With no arguments at all the defaults hold: the real root and a five-second limit.
  const ModuleOptions none = ParseModuleOptions({});
  EXPECT_EQ(none.sysroot, "/");
  EXPECT_EQ(none.timeLimit, std::chrono::seconds(5));
}

// Both variables are set just before the parse and removed right after it, so they cannot reach
// other tests. The parse must still give the defaults, and the configuration folder must sit under
// the real root.
TEST(ModuleOptions, TheEnvironmentIsNeverASource) {
  ::setenv("ORVANE_SYSROOT", "/home/mallory/root", 1);
  ::setenv("ORVANE_CAMERA", "/home/mallory/root.png", 1);
  const ModuleOptions options = ParseModuleOptions({});
  ::unsetenv("ORVANE_SYSROOT");
  ::unsetenv("ORVANE_CAMERA");
  EXPECT_EQ(options.sysroot, "/");
  EXPECT_EQ(options.camera, "");
  EXPECT_EQ(ConfigFolderUnder(options.sysroot), "/var/lib/orvane");
}

TEST(Scenario, ServicesMapToTheLogonScreenOrTheCredentialDialog) {
  struct Case {
    const char* stored;  // nullptr: the default list
    const char* service;
    platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO expected;
  };
  // The last cases show the rules: "log" is not taken as a prefix of "login", and an empty stored
  // list falls back to the default one. Spaces after a comma are trimmed, and a stored list
  // replaces the default rather than adding to it, so "login" becomes a credential dialog.
  const Case cases[] = {
      {nullptr, "login", platform::CPUS_LOGON},      {nullptr, "gdm-password", platform::CPUS_LOGON},
      {nullptr, "lightdm", platform::CPUS_LOGON},    {nullptr, "sudo", platform::CPUS_CREDUI},
      {nullptr, "su", platform::CPUS_CREDUI},        {nullptr, "polkit-1", platform::CPUS_CREDUI},
      {nullptr, "log", platform::CPUS_CREDUI},       {"", "login", platform::CPUS_LOGON},
      {"mydm, other", "mydm", platform::CPUS_LOGON}, {"mydm,other", "other", platform::CPUS_LOGON},
      {"mydm", "login", platform::CPUS_CREDUI},
  };
  for (const Case& c : cases) {
    // A fresh document for each case, so a setting stored for one case is never seen by the next.
    xml::XMLDocument document;
    if (c.stored) config::ConfigElement(document).AddVariable(std::string(kLogonServicesSetting), c.stored);
    EXPECT_EQ(ScenarioOfService(document, c.service), c.expected)
        << (c.stored ? c.stored : "(default)") << " / " << c.service;
  }
}

TEST(Remote, OnlyLocalHostsAreLocal) {
  // An empty host counts as local, "localhost" matches in any letter case, and the whole 127 block
  // is loopback. "localhost.example.org" below shows that the name must match whole.
  for (const char* local : {"", "localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1"}) {
    EXPECT_FALSE(IsRemoteHost(local)) << local;
  }
  for (const char* remote : {"203.0.113.7", "example.org", "localhost.example.org", "::2", "10.0.0.1"}) {
    EXPECT_TRUE(IsRemoteHost(remote)) << remote;
  }
}

TEST(Lid, AClosedLidIsSeenUnderTheSystemRoot) {
  // mkdtemp replaces the X's and creates a unique folder that serves as the system root.
  std::string pattern = (fs::temp_directory_path() / "orvane-lid-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  EXPECT_FALSE(LidClosed(root));  // no lid at all: a desktop
  const fs::path lid = root / "proc" / "acpi" / "button" / "lid" / "LID0";
  fs::create_directories(lid);
  // Each ofstream truncates the state file, so the second write replaces "open" rather than adding
  // to it.
  std::ofstream(lid / "state") << "state:      open\n";
  EXPECT_FALSE(LidClosed(root));
  std::ofstream(lid / "state") << "state:      closed\n";
  EXPECT_TRUE(LidClosed(root));
  fs::remove_all(root);
}

TEST(Account, OnlyARegisteredEnabledAllowedAccountPasses) {
  // The cases below show how the application attribute works: 0 allows only the logon screen, 1
  // only the credential dialog, 2 both. The two gina records share a name, and the domains "", "."
  // and "HOST" all count as the computer "host".
  xml::XMLDocument document(
      "<e><users>"
      "<u u=\"alice\" d=\"\" p=\"QUJD\" disabled=\"0\" application=\"2\"/>"
      "<u u=\"bob\" d=\"\" p=\"QUJD\" disabled=\"1\" application=\"2\"/>"
      "<u u=\"carol\" d=\"\" p=\"\" disabled=\"0\" application=\"2\"/>"
      "<u u=\"dave\" d=\"HOST\" p=\"QUJD\" disabled=\"0\" application=\"0\"/>"
      "<u u=\"erin\" d=\"\" p=\"QUJD\" disabled=\"0\" application=\"1\"/>"
      "<u u=\"frank\" d=\"ELSEWHERE\" p=\"QUJD\" disabled=\"0\" application=\"2\"/>"
      "<u u=\"gina\" d=\"\" p=\"QUJD\" disabled=\"1\" application=\"2\"/>"
      "<u u=\"gina\" d=\".\" p=\"QUJD\" disabled=\"0\" application=\"2\"/>"
      "</users><config credui=\"1\"/></e>");
  using R = std::optional<AccountRefusal>;
  struct Case {
    const char* user;
    platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario;
    R expected;
  };
  const Case cases[] = {
      {"alice", platform::CPUS_LOGON, std::nullopt},
      {"alice", platform::CPUS_CREDUI, std::nullopt},
      {"Alice", platform::CPUS_LOGON, AccountRefusal::kNotRegistered},  // Linux names keep their case
      {"bob", platform::CPUS_LOGON, AccountRefusal::kDisabled},
      {"carol", platform::CPUS_LOGON, AccountRefusal::kNoPassword},
      {"dave", platform::CPUS_LOGON, std::nullopt},
      {"dave", platform::CPUS_CREDUI, AccountRefusal::kNotInScenario},
      {"erin", platform::CPUS_LOGON, AccountRefusal::kNotInScenario},
      {"erin", platform::CPUS_CREDUI, std::nullopt},
      {"frank", platform::CPUS_LOGON, AccountRefusal::kNotRegistered},  // another computer's account
      {"gina", platform::CPUS_LOGON, std::nullopt},                     // one usable record is enough
      {"nobody", platform::CPUS_LOGON, AccountRefusal::kNotRegistered},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckAccount(document, c.user, "host", c.scenario), c.expected) << c.user << " " << c.scenario;
  }
  // Turning the config's credui switch off refuses dialog use with kCredUiOff and leaves logon
  // untouched.
  config::ConfigElement(document).FindVariable("credui")->SetValue("0");
  EXPECT_EQ(CheckAccount(document, "alice", "host", platform::CPUS_CREDUI), R(AccountRefusal::kCredUiOff));
  EXPECT_EQ(CheckAccount(document, "alice", "host", platform::CPUS_LOGON), std::nullopt);
}

}  // namespace
}  // namespace orvane::pam
