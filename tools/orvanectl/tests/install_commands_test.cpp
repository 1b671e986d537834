// `orvanectl install` and `orvanectl uninstall` against temporary system roots: the choices in
// config.xml, the module file and the registration.
#include <orvane/config/config.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

const std::string kProviderKey =
    "etc/orvane/registry/HKEY_LOCAL_MACHINE/software/microsoft/windows/currentversion/authentication/"
    "credential providers/{abe4f985-9242-4302-82f0-6cc8cf0b60ee}";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class InstallCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvanectl-install-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs orvanectl with `args` in the test's system root; returns the exit code and keeps the
  // standard output in out_.
  int Run(const std::string& args) {
    const fs::path out = root_ / "out.txt";
    const std::string command = "ORVANE_SYSROOT='" + root_.string() + "' '" + ORVANECTL_PATH + "' " + args + " >'" +
                                out.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    out_ = ReadAll(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string Install(const char* name) {
    orvane::xml::XMLDocument document(root_ / "var/lib/orvane/config.xml");
    auto variable = orvane::config::InstallElement(document).FindVariable(name);
    return variable ? variable->GetValue() : "<missing>";
  }

  fs::path Module() const { return root_ / "var/lib/orvane/ovp.so"; }

  fs::path root_;
  std::string out_;
};

TEST_F(InstallCommands, InstallStoresTheChoicesWritesTheModuleAndRegistersIt) {
  ASSERT_EQ(Run("install"), 0) << out_;
  EXPECT_NE(out_.find("Installation completed. Make sure you test the provider to verify the changes."),
            std::string::npos);
  // Nothing chosen yet: one tile per account is proposed; both "do not install" boxes ticked.
  EXPECT_EQ(Install("mode"), "1");
  EXPECT_EQ(Install("installdisabled"), "0");
  EXPECT_EQ(Install("installfailed"), "0");
  EXPECT_GT(fs::file_size(Module()), 1000u);
  EXPECT_TRUE(fs::exists(root_ / "var/lib/orvane/hc.xml"));
  EXPECT_TRUE(fs::exists(root_ / kProviderKey));

  ASSERT_EQ(Run("install --mode 0 --include-disabled --include-failed"), 0) << out_;
  EXPECT_EQ(Install("mode"), "0");
  EXPECT_EQ(Install("installdisabled"), "1");
  EXPECT_EQ(Install("installfailed"), "1");
  // Without --mode the stored mode stays.
  ASSERT_EQ(Run("install"), 0) << out_;
  EXPECT_EQ(Install("mode"), "0");
}

TEST_F(InstallCommands, BadChoicesChangeNothing) {
  EXPECT_EQ(Run("install --mode 3"), 2);
  EXPECT_FALSE(fs::exists(Module()));
  EXPECT_FALSE(fs::exists(root_ / kProviderKey));
}

TEST_F(InstallCommands, UninstallRemovesModuleAndRegistrationButKeepsTheChoices) {
  ASSERT_EQ(Run("install --mode 0 --include-failed"), 0) << out_;
  ASSERT_EQ(Run("uninstall"), 0) << out_;
  EXPECT_NE(out_.find("Uninstallation completed. Make sure you test to verify the changes."), std::string::npos);
  EXPECT_FALSE(fs::exists(Module()));
  EXPECT_FALSE(fs::exists(root_ / kProviderKey));
  EXPECT_FALSE(fs::exists(root_ / "etc/orvane/registry/HKEY_CLASSES_ROOT/com.veltrana.orvane"));
  EXPECT_EQ(Install("mode"), "0");
  EXPECT_EQ(Install("installfailed"), "1");
  // Uninstalling what is not installed still completes.
  EXPECT_EQ(Run("uninstall"), 0) << out_;
}

}  // namespace
