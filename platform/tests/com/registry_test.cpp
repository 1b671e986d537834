/*
 * Tests a registry emulation that stores keys as folders and values as files under
 * etc/orvane/registry inside the fixture's temporary system root. Key names are folded to lower
 * case, and each value lives in a file named "@" plus its encoded name, with a bare "@" for the
 * default value. A key is created or opened on a root, then values are set, queried, listed and
 * deleted through the returned handle. Each test reads the disk directly to check what the calls
 * left there: the layout, the case folding, the name checks that keep writes inside the hive, and
 * how the code behaves when the hive was changed by hand.
 */
#include <orvane/platform/registry.hpp>

#include <orvane/platform/com.hpp>
#include <orvane/test_support/temp_system_root.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

// Fixed class id for the layout test; its folder on disk is the lower-case form held in k below.
constexpr GUID kClsid = MakeGuid("{5A3F2C1B-7D4E-4B8A-9C6D-1E2F3A4B5C6D}");

// Each test gets a fresh system root, so the hive starts out absent and Tree() shows only what
// that test wrote.
class RegistryTest : public ::testing::Test {
 protected:
  test_support::TempSystemRoot sysroot_;
  // Root of the hive; the registry roots such as HKEY_CLASSES_ROOT are its first-level folders.
  fs::path Hive() const { return sysroot_.path() / "etc" / "orvane" / "registry"; }

  // Every file and folder below the hive, as relative paths.
  std::set<std::string> Tree() const {
    // Stays empty when nothing has created the hive yet, because iterating a missing folder would
    // throw.
    std::set<std::string> out;
    if (!fs::exists(Hive())) return out;
    for (const auto& entry : fs::recursive_directory_iterator(Hive())) {
      // Folders get a trailing "/" so a key and a value file can be told apart in the expected
      // set.
      out.insert(fs::relative(entry.path(), Hive()).string() + (entry.is_directory() ? "/" : ""));
    }
    return out;
  }

  // Reads the raw file bytes; the layout test expects a value file to hold exactly the string that
  // was set.
  std::string Read(const fs::path& file) const {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(RegistryTest, ProviderRegistrationLayoutOnDisk) {
  const std::string clsid = StringFromCLSID(kClsid);
  RegistryKey cls, sub;
  // Creating a nested path also creates the intermediate CLSID key, which then shows up in the
  // tree.
  ASSERT_EQ(CreateRegistryKey(HKEY_CLASSES_ROOT, "CLSID\\" + clsid, cls), ERROR_SUCCESS);
  ASSERT_EQ(cls.SetString("", "com.veltrana.Orvane"), ERROR_SUCCESS);
  ASSERT_EQ(CreateRegistryKey(cls, "InprocServer32", sub), ERROR_SUCCESS);
  ASSERT_EQ(sub.SetString("", "/var/lib/orvane/ovp.so"), ERROR_SUCCESS);
  ASSERT_EQ(sub.SetString("ThreadingModel", "Apartment"), ERROR_SUCCESS);
  RegistryKey cp;
  ASSERT_EQ(CreateRegistryKey(HKEY_LOCAL_MACHINE,
                              "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\"
                              "Credential Providers\\" + clsid, cp),
            ERROR_SUCCESS);
  ASSERT_EQ(cp.SetString("", "com.veltrana.Orvane"), ERROR_SUCCESS);

  const std::string k = "{5a3f2c1b-7d4e-4b8a-9c6d-1e2f3a4b5c6d}";
  // Root folder names keep their case while every name below them is lower case, and every
  // intermediate key along the long machine path exists as a folder even though only the last one
  // was opened.
  const std::set<std::string> expected = {
      "HKEY_CLASSES_ROOT/",
      "HKEY_CLASSES_ROOT/clsid/",
      "HKEY_CLASSES_ROOT/clsid/" + k + "/",
      "HKEY_CLASSES_ROOT/clsid/" + k + "/@",
      "HKEY_CLASSES_ROOT/clsid/" + k + "/inprocserver32/",
      "HKEY_CLASSES_ROOT/clsid/" + k + "/inprocserver32/@",
      "HKEY_CLASSES_ROOT/clsid/" + k + "/inprocserver32/@threadingmodel",
      "HKEY_LOCAL_MACHINE/",
      "HKEY_LOCAL_MACHINE/software/",
      "HKEY_LOCAL_MACHINE/software/microsoft/",
      "HKEY_LOCAL_MACHINE/software/microsoft/windows/",
      "HKEY_LOCAL_MACHINE/software/microsoft/windows/currentversion/",
      "HKEY_LOCAL_MACHINE/software/microsoft/windows/currentversion/authentication/",
      "HKEY_LOCAL_MACHINE/software/microsoft/windows/currentversion/authentication/credential providers/",
      "HKEY_LOCAL_MACHINE/software/microsoft/windows/currentversion/authentication/credential providers/" + k + "/",
      "HKEY_LOCAL_MACHINE/software/microsoft/windows/currentversion/authentication/credential providers/" + k + "/@",
  };
  EXPECT_EQ(Tree(), expected);
  EXPECT_EQ(Read(Hive() / "HKEY_CLASSES_ROOT/clsid" / k / "inprocserver32/@"), "/var/lib/orvane/ovp.so");
  EXPECT_EQ(Read(Hive() / "HKEY_CLASSES_ROOT/clsid" / k / "inprocserver32/@threadingmodel"), "Apartment");
}

// Key paths and value names match whatever their letter case, and listings return the stored
// lower-case form.
TEST_F(RegistryTest, LookupIgnoresLetterCase) {
  RegistryKey a, b;
  ASSERT_EQ(CreateRegistryKey(HKEY_CLASSES_ROOT, "CLSID\\{ABCDEF}\\InprocServer32", a), ERROR_SUCCESS);
  ASSERT_EQ(a.SetString("ThreadingModel", "Apartment"), ERROR_SUCCESS);
  ASSERT_EQ(OpenRegistryKey(HKEY_CLASSES_ROOT, "clsid\\{abcdef}\\INPROCSERVER32", b), ERROR_SUCCESS);
  std::string value;
  ASSERT_EQ(b.QueryString("threadingmodel", value), ERROR_SUCCESS);
  EXPECT_EQ(value, "Apartment");
  // A name that differs only in case overwrites the existing value file instead of adding a second
  // one.
  ASSERT_EQ(b.SetString("THREADINGMODEL", "Both"), ERROR_SUCCESS);  // the same value
  std::vector<std::string> names;
  ASSERT_EQ(b.ValueNames(names), ERROR_SUCCESS);
  EXPECT_EQ(names, std::vector<std::string>{"threadingmodel"});
  RegistryKey c;
  // Creating a key that already exists opens it and does not fail.
  ASSERT_EQ(CreateRegistryKey(HKEY_CLASSES_ROOT, "Clsid", c), ERROR_SUCCESS);
  ASSERT_EQ(c.SubKeyNames(names), ERROR_SUCCESS);
  EXPECT_EQ(names, std::vector<std::string>{"{abcdef}"});
}

TEST_F(RegistryTest, ValuesSetQueryReplaceDelete) {
  RegistryKey key;
  ASSERT_EQ(CreateRegistryKey(HKEY_CLASSES_ROOT, "com.veltrana.Orvane\\CLSID", key), ERROR_SUCCESS);
  // A failed query must leave the output string unchanged.
  std::string value = "untouched";
  EXPECT_EQ(key.QueryString("", value), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(value, "untouched");
  ASSERT_EQ(key.SetString("", "first"), ERROR_SUCCESS);
  // The longer second value must replace the first completely, with no bytes of the old content
  // left behind.
  ASSERT_EQ(key.SetString("", "second, longer than the first"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("Name with / slash? no", "x"), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(key.SetString("unicode ÄÖ %", "Grüße"), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("empty", ""), ERROR_SUCCESS);
  // An embedded NUL in the data gives ERROR_INVALID_DATA, which differs from the error for a bad
  // name.
  EXPECT_EQ(key.SetString("nul", std::string_view("a\0b", 3)), ERROR_INVALID_DATA);
  ASSERT_EQ(key.QueryString("", value), ERROR_SUCCESS);
  EXPECT_EQ(value, "second, longer than the first");
  ASSERT_EQ(key.QueryString("UNICODE ÄÖ %", value), ERROR_SUCCESS);
  EXPECT_EQ(value, "Grüße");
  ASSERT_EQ(key.QueryString("empty", value), ERROR_SUCCESS);
  EXPECT_EQ(value, "");
  std::vector<std::string> names;
  ASSERT_EQ(key.ValueNames(names), ERROR_SUCCESS);
  // Listed in this order, with the default value's empty name first.
  EXPECT_EQ(names, (std::vector<std::string>{"", "empty", "unicode ÄÖ %"}));
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(key.Directory())) {
    // Temporary files would start with '~'; value files start with '@', and a '~' inside a name is
    // encoded, so the two cannot collide.
    EXPECT_NE(entry.path().filename().string().front(), '~') << entry.path();
  }
  EXPECT_EQ(key.DeleteValue(""), ERROR_SUCCESS);
  // Deleting twice reports the second attempt as missing.
  EXPECT_EQ(key.DeleteValue(""), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key.QueryString("", value), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, NamesThatCouldEscapeTheHiveAreRefused) {
  const std::string nul("a\0b", 3);
  // Dot segments, slashes, NUL, an empty segment from a leading, trailing or doubled backslash,
  // and over-long names are each refused.
  for (const std::string& bad : {std::string(".."), std::string("."), std::string("a\\..\\b"),
                                 std::string("../etc"), std::string("a/b"), std::string("/abs"),
                                 nul, std::string("\\leading"), std::string("trailing\\"),
                                 std::string("double\\\\sep"), std::string(300, 'k'),
                                 std::string(100, '*')}) {
    RegistryKey key;
    EXPECT_EQ(CreateRegistryKey(HKEY_CLASSES_ROOT, bad, key), ERROR_INVALID_PARAMETER) << bad;
    // A refused create leaves the handle closed.
    EXPECT_FALSE(key.IsOpen());
    EXPECT_EQ(OpenRegistryKey(HKEY_CLASSES_ROOT, bad, key), ERROR_INVALID_PARAMETER) << bad;
    EXPECT_EQ(DeleteRegistryKey(HKEY_CLASSES_ROOT, bad), ERROR_INVALID_PARAMETER) << bad;
  }
  RegistryKey key;
  ASSERT_EQ(CreateRegistryKey(HKEY_CLASSES_ROOT, "Safe", key), ERROR_SUCCESS);
  // Value names face the same checks, but the backslash is not on this list because value names
  // are not paths.
  for (const std::string& bad : {std::string(".."), std::string("."), std::string("../x"), nul,
                                 std::string(300, 'v')}) {
    EXPECT_EQ(key.SetString(bad, "x"), ERROR_INVALID_PARAMETER) << bad;
    std::string value;
    EXPECT_EQ(key.QueryString(bad, value), ERROR_INVALID_PARAMETER) << bad;
  }
  // Dots and backslashes inside a value name are just characters, kept inside the key.
  EXPECT_EQ(key.SetString("..\\..\\x", "ok"), ERROR_SUCCESS);
  // Nothing was written outside the hive.
  for (const auto& entry : fs::recursive_directory_iterator(sysroot_.path())) {
    const std::string rel = fs::relative(entry.path(), sysroot_.path()).string();
    // Walks the entire system root: only etc, etc/orvane and the hive itself may exist.
    EXPECT_TRUE(rel == "etc" || rel == "etc/orvane" || rel.rfind("etc/orvane/registry", 0) == 0) << rel;
  }
  // An invalid key name maps to an empty file name; a valid one is lower-cased and its '%' becomes
  // "%25".
  EXPECT_EQ(RegistryKeyFileName("A B{}-_.x%/"), "");
  EXPECT_EQ(RegistryKeyFileName("A B{}-_.x%"), "a b{}-_.x%25");
  // The default value maps to "@"; otherwise "@" is prefixed and every '@' and '~' in the name is
  // percent-encoded.
  EXPECT_EQ(RegistryValueFileName(""), "@");
  EXPECT_EQ(RegistryValueFileName("@~"), "@%40%7E");
}

// A key with subkeys cannot be deleted, but deleting a key also removes its values.
TEST_F(RegistryTest, DeleteKeyNeedsNoSubkeysAndTakesItsValues) {
  RegistryKey key;
  ASSERT_EQ(CreateRegistryKey(HKEY_CLASSES_ROOT, "CLSID\\{X}\\ProgID", key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("", "com.veltrana.Orvane"), ERROR_SUCCESS);
  // {X} still has ProgID beneath it, so the delete is refused with ERROR_KEY_HAS_CHILDREN.
  EXPECT_EQ(DeleteRegistryKey(HKEY_CLASSES_ROOT, "CLSID\\{X}"), ERROR_KEY_HAS_CHILDREN);
  // Deleting matches the path in any letter case and removes the default value stored in the
  // ProgID key.
  EXPECT_EQ(DeleteRegistryKey(HKEY_CLASSES_ROOT, "clsid\\{x}\\progid"), ERROR_SUCCESS);
  EXPECT_EQ(DeleteRegistryKey(HKEY_CLASSES_ROOT, "CLSID\\{X}\\ProgID"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DeleteRegistryKey(HKEY_CLASSES_ROOT, "CLSID\\{X}"), ERROR_SUCCESS);
  // An empty path would name the root itself and is refused.
  EXPECT_EQ(DeleteRegistryKey(HKEY_CLASSES_ROOT, ""), ERROR_INVALID_PARAMETER);
  RegistryKey gone;
  EXPECT_EQ(OpenRegistryKey(HKEY_CLASSES_ROOT, "CLSID\\{X}", gone), ERROR_FILE_NOT_FOUND);
  // This test never wrote below HKEY_LOCAL_MACHINE, so SOFTWARE does not exist in its fresh hive.
  EXPECT_EQ(OpenRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE", gone), ERROR_FILE_NOT_FOUND);
  // The handle of a deleted key reports the key as missing.
  std::string value;
  // The old handle does not recreate its folder, so both reading and writing report the key as
  // missing.
  EXPECT_EQ(key.QueryString("", value), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key.SetString("", "x"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DamagedHiveGivesErrorsNotCrashes) {
  RegistryKey key;
  ASSERT_EQ(CreateRegistryKey(HKEY_CLASSES_ROOT, "A", key), ERROR_SUCCESS);
  // A file where a key should be, and a directory where a value should be.
  std::ofstream(key.Directory() / "b") << "junk";
  // "@v" is a folder where the file for value v would be, and "Not-Canonical" is a name that
  // encoding never produces.
  fs::create_directory(key.Directory() / "@v");
  std::ofstream(key.Directory() / "Not-Canonical") << "x";
  RegistryKey sub;
  // The file "b" sits where key B's folder belongs, so both create and open give ERROR_BADKEY.
  EXPECT_EQ(CreateRegistryKey(key, "B\\C", sub), ERROR_BADKEY);
  EXPECT_EQ(OpenRegistryKey(key, "B", sub), ERROR_BADKEY);
  std::string value;
  EXPECT_NE(key.QueryString("v", value), ERROR_SUCCESS);
  std::vector<std::string> names;
  ASSERT_EQ(key.SubKeyNames(names), ERROR_SUCCESS);
  // The file "b", the "@v" entry and the non-canonical name are all skipped, so no subkeys are
  // listed.
  EXPECT_TRUE(names.empty()) << "foreign entries are not keys";
  RegistryKey closed;
  // A default-constructed handle is not open, and every call through it gives
  // ERROR_INVALID_PARAMETER.
  EXPECT_EQ(closed.SetString("", "x"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateRegistryKey(closed, "x", sub), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace orvane::platform
