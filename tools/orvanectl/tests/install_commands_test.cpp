// `orvanectl install` and `orvanectl uninstall` against temporary system roots: the choices in
// config.xml, the module file and the registration.
#include "orvanectl_runner.hpp"

#include <orvane/config/config.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// The registration lives as a folder tree under the system root, so the tests check for it with
// fs::exists.
const std::string kProviderKey =
    "etc/orvane/registry/HKEY_LOCAL_MACHINE/software/microsoft/windows/currentversion/authentication/"
    "credential providers/{abe4f985-9242-4302-82f0-6cc8cf0b60ee}";

using orvane::orvanectl_test::Result;

class InstallCommands : public orvane::orvanectl_test::OrvanectlTest {
 protected:
  // Reads from the install element, not the configuration element, and returns "<missing>" when
  // the choice was never stored.
  std::string Install(const char* name) {
    orvane::xml::XMLDocument document(root_ / "var/lib/orvane/config.xml");
    auto variable = orvane::config::InstallElement(document).FindVariable(name);
    return variable ? variable->GetValue() : "<missing>";
  }

  fs::path Module() const { return root_ / "var/lib/orvane/ovp.so"; }
};

TEST_F(InstallCommands, InstallStoresTheChoicesWritesTheModuleAndRegistersIt) {
  Result r = Run({"install"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Installation completed. Make sure you test the provider to verify the changes."),
            std::string::npos);
  // Nothing chosen yet: one tile per account is proposed; both "do not install" boxes ticked.
  EXPECT_EQ(Install("mode"), "1");
  EXPECT_EQ(Install("installdisabled"), "0");
  EXPECT_EQ(Install("installfailed"), "0");
  // The module must be a real file of more than 1000 bytes, not an empty placeholder.
  EXPECT_GT(fs::file_size(Module()), 1000u);
  EXPECT_TRUE(fs::exists(root_ / "var/lib/orvane/hc.xml"));
  EXPECT_TRUE(fs::exists(root_ / kProviderKey));

  // --mode and the two include flags replace the defaults: mode 0, and installdisabled and
  // installfailed both 1.
  r = Run({"install", "--mode", "0", "--include-disabled", "--include-failed"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Install("mode"), "0");
  EXPECT_EQ(Install("installdisabled"), "1");
  EXPECT_EQ(Install("installfailed"), "1");
  // Without --mode the stored mode stays.
  r = Run({"install"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Install("mode"), "0");
}

TEST_F(InstallCommands, BadChoicesChangeNothing) {
  // Mode 3 is a usage error that is caught before the module or the registration is written.
  EXPECT_EQ(Run({"install", "--mode", "3"}).exit_code, 2);
  EXPECT_FALSE(fs::exists(Module()));
  EXPECT_FALSE(fs::exists(root_ / kProviderKey));
}

TEST_F(InstallCommands, UninstallRemovesModuleAndRegistrationButKeepsTheChoices) {
  Result r = Run({"install", "--mode", "0", "--include-failed"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Uninstall removes the module and both registry entries, while the stored choices (mode 0,
  // installfailed 1) stay in config.xml.
  r = Run({"uninstall"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Uninstallation completed. Make sure you test to verify the changes."), std::string::npos);
  EXPECT_FALSE(fs::exists(Module()));
  EXPECT_FALSE(fs::exists(root_ / kProviderKey));
  EXPECT_FALSE(fs::exists(root_ / "etc/orvane/registry/HKEY_CLASSES_ROOT/com.veltrana.orvane"));
  EXPECT_EQ(Install("mode"), "0");
  EXPECT_EQ(Install("installfailed"), "1");
  // Uninstalling what is not installed still completes.
  r = Run({"uninstall"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

}  // namespace
