/*
 * Tests registering and unregistering the credential provider's class in a registry that is kept
 * as files under a temporary system root, and installing and uninstalling the provider module with
 * its cascade file. Every test makes its own TempSystemRoot, so each starts from an empty hive.
 * The helpers read string values, check whether a key exists, and snapshot the hive's files so
 * that two registrations can be compared byte for byte.
 */
#include "test_support.hpp"

#include <orvane/ovp/registration.hpp>
#include <orvane/platform/registry.hpp>
#include <orvane/platform/resources.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <map>
#include <string>
#include <vector>

namespace orvane::ovp {
namespace {

using platform::ERROR_SUCCESS;
using platform::HKEY_CLASSES_ROOT;
using platform::HKEY_LOCAL_MACHINE;
using platform::RegistryKey;
using platform::RegistryRoot;

const std::string kClsid = "{ABE4F985-9242-4302-82F0-6CC8CF0B60EE}";
const std::string kProviderKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\" + kClsid;

// The default value (or `name`) of a key; "<missing>" when the key or value is not there.
std::string Value(RegistryRoot root, const std::string& key, const std::string& name = "") {
  RegistryKey k;
  // A key that cannot be opened and a value that cannot be read both give "<missing>", so a key
  // that exists but has no value needs Exists to be told apart from an absent key.
  if (platform::OpenRegistryKey(root, key, k) != ERROR_SUCCESS) return "<missing>";
  std::string data;
  if (k.QueryString(name, data) != ERROR_SUCCESS) return "<missing>";
  return data;
}

bool Exists(RegistryRoot root, const std::string& key) {
  RegistryKey k;
  return platform::OpenRegistryKey(root, key, k) == ERROR_SUCCESS;
}

// Every file below the hive, relative, with its content: the whole registry as it is.
std::map<std::string, std::string> HiveSnapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  // The snapshot reads the hive's folder straight from disk instead of going through the registry
  // calls, so any leftover or duplicate file counts as a difference.
  const auto hive = root / "etc" / "orvane" / "registry";
  if (!std::filesystem::exists(hive)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(hive)) {
    // Paths are stored relative to the hive so that snapshots taken at different times compare
    // equal, and folders are recorded as "<dir>" so that an empty key still shows up in the
    // comparison.
    files[std::filesystem::relative(entry.path(), hive).string()] =
        entry.is_regular_file() ? testing::ReadFile(entry.path()) : "<dir>";
  }
  return files;
}

TEST(ProviderRegistration, WritesTheSevenKeysWithTheirValues) {
  testing::TempSystemRoot root;
  ASSERT_EQ(RegisterProviderClass(), platform::S_OK);
  const std::string classKey = "CLSID\\" + kClsid;
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, classKey), "com.veltrana.Orvane");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, classKey + "\\ProgID"), "com.veltrana.Orvane");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, classKey + "\\InprocServer32"),
            (root.Root() / "var" / "lib" / "orvane" / "ovp.so").string());
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, classKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, classKey + "\\Version"), "1.0");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, "com.veltrana.Orvane\\CLSID"), kClsid);
  // The ProgID key carries only its CLSID subkey: reading its default value fails even though the
  // key itself exists, as the next line checks.
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, "com.veltrana.Orvane"), "<missing>");  // no default value
  EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, "com.veltrana.Orvane"));
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kProviderKey), "com.veltrana.Orvane");
}

TEST(ProviderRegistration, RegisteringTwiceLeavesTheLayoutOfOne) {
  testing::TempSystemRoot root;
  ASSERT_EQ(RegisterProviderClass(), platform::S_OK);
  const auto once = HiveSnapshot(root.Root());
  ASSERT_EQ(RegisterProviderClass(), platform::S_OK);
  EXPECT_EQ(HiveSnapshot(root.Root()), once);
}

TEST(ProviderRegistration, UnregisterRemovesEveryKeyAndPassesOverMissingOnes) {
  testing::TempSystemRoot root;
  // Unregistering with nothing in place still returns 0, because keys that are absent are skipped
  // rather than reported.
  EXPECT_EQ(UnregisterProviderClass(), 0);  // nothing registered yet
  ASSERT_EQ(RegisterProviderClass(), platform::S_OK);
  EXPECT_EQ(UnregisterProviderClass(), 0);
  for (const std::string& key : {"CLSID\\" + kClsid, std::string("com.veltrana.Orvane")}) {
    EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, key)) << key;
  }
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, kProviderKey));
}

TEST(ProviderRegistration, FailsWhenTheClassKeyCannotBeCreated) {
  testing::TempSystemRoot root;
  // A file where the hive's CLSID folder belongs: the class key cannot be made.
  const auto classes = platform::RegistryRootFolder(HKEY_CLASSES_ROOT);
  std::filesystem::create_directories(classes);
  // A regular file sits where the folder for the CLSID key would go, so creating the class key
  // fails; the next check shows that nothing reaches the provider key after that failure.
  testing::WriteFile(classes / "clsid", "in the way");
  EXPECT_EQ(RegisterProviderClass(), platform::E_FAIL);
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, kProviderKey));
}

TEST(ProviderInstallation, WritesTheModuleAndCascadeAndRegisters) {
  testing::TempSystemRoot root;
  const auto module = platform::FindResource("DATA", "OVP");
  ASSERT_TRUE(module.has_value());
  ASSERT_TRUE(InstallProvider());
  const std::string written = testing::ReadFile(InstalledModulePath());
  // The installed file must match the embedded resource byte for byte, so its size and content are
  // both compared.
  EXPECT_EQ(written, std::string(reinterpret_cast<const char*>(module->data()), module->size()));
  EXPECT_TRUE(std::filesystem::exists(InstalledCascadePath()));
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kProviderKey), "com.veltrana.Orvane");

  // Installing again replaces the file (a new inode) instead of rewriting it in place, so a
  // process that has the old module mapped keeps running on intact code.
  struct stat before {};
  ASSERT_EQ(::stat(InstalledModulePath().c_str(), &before), 0);
  ASSERT_TRUE(InstallProvider());
  struct stat after {};
  ASSERT_EQ(::stat(InstalledModulePath().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);

  EXPECT_TRUE(UninstallProvider());
  EXPECT_FALSE(std::filesystem::exists(InstalledModulePath()));
  EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, "CLSID\\" + kClsid));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, kProviderKey));
}

TEST(ProviderInstallation, FailsWithoutAConfigurationFolderAndRegistersNothing) {
  testing::TempSystemRoot root;
  // With the configuration folder removed, installing fails and leaves no provider key, while
  // uninstalling still reports success on an empty system.
  std::filesystem::remove_all(root.ConfigFolder());
  EXPECT_FALSE(InstallProvider());
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, kProviderKey));
  EXPECT_TRUE(UninstallProvider());
}

}  // namespace
}  // namespace orvane::ovp
