// Adding and removing pam_orvane's line in PAM service files: where it goes, which shapes are
// refused, and that a change keeps a backup and the file's mode.
#include "service_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvane::pam {
namespace {

namespace fs = std::filesystem;

// The module's line as it appears in a file, with its line feed, used to build expected texts.
const std::string kLine = std::string(kModuleLine) + "\n";

TEST(ServiceFiles, TheLineGoesBeforeTheFirstAuthenticationOrIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  // The line lands right before "@include common-auth", after the session line rather than at the
  // top. In the own case it lands before the first auth line.
  const std::string sudo =
      "#%PAM-1.0\nsession required pam_env.so\n@include common-auth\n@include common-account\n";
  const std::string own =
      "auth requisite pam_nologin.so\nauth [success=1 default=ignore] pam_unix.so nullok\n"
      "auth requisite pam_deny.so\naccount required pam_unix.so\n";
  // A refusal gives no text in these cases: no auth line, another include, auth without pam_unix,
  // or an include that is only a comment. A last line without a line feed is kept as it is.
  const Case cases[] = {
      {"common-auth", sudo,
       "#%PAM-1.0\nsession required pam_env.so\n" + kLine +
           "@include common-auth\n@include common-account\n"},
      {"its own pam_unix", own, kLine + own},
      {"no authentication at all", "account required pam_unix.so\n", std::nullopt},
      {"another include", "@include common-auth-sss\n", std::nullopt},
      {"auth without pam_unix", "auth required pam_sss.so\n", std::nullopt},
      {"a commented include", "# @include common-auth\nauth required pam_sss.so\n", std::nullopt},
      {"no final line feed", "@include common-auth", kLine + "@include common-auth"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithModuleLine(c.text), c.expected) << c.name;

  // Removal restores the text exactly. It matches the module by name even with a full path and
  // arguments, and it leaves a commented-out line alone.
  EXPECT_EQ(WithoutModuleLine(*WithModuleLine(sudo)), sudo);
  EXPECT_EQ(WithoutModuleLine("auth optional /usr/lib/security/pam_orvane.so debug\n" + own), own);
  EXPECT_EQ(WithoutModuleLine("# auth optional pam_orvane.so\n"), "# auth optional pam_orvane.so\n");
}

TEST(ServiceFiles, ServiceNamesCannotLeaveTheFolder) {
  for (const char* good : {"sudo", "gdm-password", "polkit-1", "lightdm_greeter", "a.b"}) {
    EXPECT_TRUE(IsServiceName(good)) << good;
  }
  // Empty names, dot names, a leading dot, a slash and trailing white space are refused, so a name
  // cannot point outside the service folder.
  for (const char* bad : {"", ".", "..", "../shadow", "a/b", ".hidden", "sudo ", "su\n"}) {
    EXPECT_FALSE(IsServiceName(bad)) << bad;
  }
}

class ServiceFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own unique folder, which TearDown removes with everything in it.
    std::string pattern = (fs::temp_directory_path() / "orvane-pamd-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  void Write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::ofstream(folder_ / name) << text;
    // chmod after writing sets the mode exactly, whatever mode the new file was created with. A
    // failing ASSERT here only returns from this helper.
    ASSERT_EQ(::chmod((folder_ / name).c_str(), mode), 0);
  }
  std::string Read(const std::string& name) {
    std::ifstream in(folder_ / name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path folder_;
};

TEST_F(ServiceFolder, EnableAndDisableKeepABackupAndTheMode) {
  const std::string sudo = "#%PAM-1.0\n@include common-auth\n";
  Write("sudo", sudo, 0640);
  Write("common-auth", "auth [success=1 default=ignore] pam_unix.so nullok\n");
  Write("login", "auth required pam_sss.so\n");
  std::string error;

  // Enable writes the original text to the backup and keeps the 0640 mode. A second Enable finds
  // the line already there and reports kUnchanged.
  EXPECT_EQ(EnableService(folder_, "sudo", error), ChangeResult::kChanged) << error;
  EXPECT_EQ(Read("sudo"), "#%PAM-1.0\n" + kLine + "@include common-auth\n");
  EXPECT_EQ(Read("sudo" + std::string(kBackupSuffix)), sudo);
  struct stat info {};
  ASSERT_EQ(::stat((folder_ / "sudo").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(EnableService(folder_, "sudo", error), ChangeResult::kUnchanged);

  const ServiceState state = ReadServiceState(folder_, "sudo");
  EXPECT_TRUE(state.enabled);
  EXPECT_EQ(state.shape, ServiceShape::kCommonAuth);
  EXPECT_FALSE(state.unixTakesPassword);  // common-auth's pam_unix has no try_first_pass
  // ReadServiceState follows the include, so rewriting common-auth alone changes what it reports
  // for sudo.
  Write("common-auth", "auth [success=1 default=ignore] pam_unix.so nullok try_first_pass\n");
  EXPECT_TRUE(ReadServiceState(folder_, "sudo").unixTakesPassword);

  EXPECT_EQ(ServicesUsingModule(folder_), std::vector<std::string>{"sudo"});
  // A file of an unknown shape is refused and left as it was, and a path with "../" counts as a
  // missing service.
  EXPECT_EQ(EnableService(folder_, "login", error), ChangeResult::kUnknownShape);
  EXPECT_EQ(Read("login"), "auth required pam_sss.so\n");
  EXPECT_EQ(EnableService(folder_, "nothing", error), ChangeResult::kMissing);
  EXPECT_EQ(EnableService(folder_, "../sudo", error), ChangeResult::kMissing);

  EXPECT_EQ(DisableService(folder_, "sudo", error), ChangeResult::kChanged) << error;
  EXPECT_EQ(Read("sudo"), sudo);
  EXPECT_EQ(DisableService(folder_, "sudo", error), ChangeResult::kUnchanged);
  EXPECT_TRUE(ServicesUsingModule(folder_).empty());
  // Nothing but the files and their backups: no temporary file is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++files;
  // Four entries: sudo, its single backup, common-auth and login.
  EXPECT_EQ(files, 4u);
}

}  // namespace
}  // namespace orvane::pam
