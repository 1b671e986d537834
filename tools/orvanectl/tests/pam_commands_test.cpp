// `orvanectl pam`: the tool on PAM service files in a temporary system root.
#include "orvanectl_runner.hpp"

namespace orvane::orvanectl_test {
namespace {

class PamCommands : public OrvanectlTest {
 protected:
  // Three services: sudo includes common-auth, common-auth holds a single pam_unix line, and odd
  // holds a single auth line of another module, which the tool must refuse.
  void SetUp() override {
    OrvanectlTest::SetUp();
    folder_ = root_ / "etc" / "pam.d";
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / "sudo") << "#%PAM-1.0\n@include common-auth\n";
    std::ofstream(folder_ / "common-auth")
        << "auth [success=1 default=ignore] pam_unix.so nullok try_first_pass\n";
    std::ofstream(folder_ / "odd") << "auth required pam_sss.so\n";
  }
  std::filesystem::path folder_;
};

TEST_F(PamCommands, EnableStatusAndDisable) {
  EXPECT_EQ(Run({"pam", "status"}).out, "No PAM service uses face logon.\n");
  const Result enabled = Run({"pam", "enable", "sudo"});
  EXPECT_EQ(enabled.exit_code, 0) << enabled.err;
  // Enabling inserts one tab-separated optional pam_orvane.so line right after the #%PAM-1.0
  // header, ahead of the include, and keeps the original bytes in sudo.orvane-backup.
  EXPECT_EQ(ReadAll(folder_ / "sudo"), "#%PAM-1.0\nauth\toptional\tpam_orvane.so\n@include common-auth\n");
  EXPECT_EQ(ReadAll(folder_ / "sudo.orvane-backup"), "#%PAM-1.0\n@include common-auth\n");
  EXPECT_EQ(Run({"pam", "status"}).out, "sudo: face logon enabled; authentication from common-auth\n");
  EXPECT_EQ(Run({"pam", "disable", "sudo"}).exit_code, 0);
  // Disabling gives back exactly the original bytes.
  EXPECT_EQ(ReadAll(folder_ / "sudo"), "#%PAM-1.0\n@include common-auth\n");
}

TEST_F(PamCommands, UnknownShapesAndBadNamesChangeNothing) {
  // Both names fail in one call: each error is reported, the exit code is 1, and odd keeps its
  // bytes and gets no backup.
  const Result odd = Run({"pam", "enable", "odd", "missing"});
  EXPECT_EQ(odd.exit_code, 1);
  EXPECT_NE(odd.err.find("odd: its authentication has a shape this tool does not know"), std::string::npos);
  EXPECT_NE(odd.err.find("missing: no such PAM service"), std::string::npos);
  EXPECT_EQ(ReadAll(folder_ / "odd"), "auth required pam_sss.so\n");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "odd.orvane-backup"));
  // A bad name is a usage error found before anything is changed.
  EXPECT_EQ(Run({"pam", "enable", "sudo", "../../etc/shadow"}).exit_code, 2);
  // sudo is valid and listed first, yet it stays unchanged, so every name is checked before any
  // service is touched.
  EXPECT_EQ(ReadAll(folder_ / "sudo"), "#%PAM-1.0\n@include common-auth\n");
}

}  // namespace
}  // namespace orvane::orvanectl_test
