/*
 * Tests EnsurePrivateFolder, which creates a folder with its parents, gives it mode 0700 and the
 * given owner, and leaves an existing folder as it is; it reports failures through an error code.
 * It also tests UntrustedPathReason, which returns an empty string for a path that root may trust
 * and otherwise a reason that names the offending folder. Each test works in its own temporary
 * base folder, and the owner and trust cases run or skip depending on whether the test runs as
 * root.
 */
#include <orvane/platform/folders.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using orvane::platform::EnsurePrivateFolder;

namespace {

// TearDown gives the owner full rights on the base again first, because remove_all cannot enter a
// folder left at 0500.
class PrivateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvane-folders-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }
  static struct stat Stat(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
  }
  fs::path base_;
};

}  // namespace

TEST_F(PrivateFolder, CreatesFolderAndParentsWithExactModes) {
  const fs::path folder = base_ / "var" / "lib" / "orvane";
  // With umask 0277 a plain mkdir of 0777 gives 0500, so the 0700 checked below shows the mode is
  // set whatever the umask.
  const mode_t old_mask = ::umask(0277);  // would leave only r-x on a plain mkdir
  std::error_code ec;
  const bool ok = EnsurePrivateFolder(folder, ::geteuid(), ec);
  ::umask(old_mask);
  ASSERT_TRUE(ok) << ec.message();
  const struct stat st = Stat(folder);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(fs::is_directory(base_ / "var" / "lib"));
}

TEST_F(PrivateFolder, ExistingFolderIsUsedAsItIs) {
  const fs::path folder = base_ / "orvane";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0751));
  std::ofstream(folder / "keep.txt") << "kept";
  std::error_code ec;
  ASSERT_TRUE(EnsurePrivateFolder(folder, ::geteuid(), ec)) << ec.message();
  // A trailing separator names the same folder and must also succeed.
  ASSERT_TRUE(EnsurePrivateFolder(folder / "", ::geteuid(), ec)) << ec.message();
  // The existing mode 0751 is kept, not forced to 0700, and the folder's contents survive.
  EXPECT_EQ(Stat(folder).st_mode & 07777, 0751u);
  EXPECT_TRUE(fs::exists(folder / "keep.txt"));
}

TEST_F(PrivateFolder, FailsWhereNoFolderCanBeMade) {
  std::ofstream(base_ / "file") << "x";
  struct Case {
    fs::path folder;
    std::errc expected;
  };
  // Each case gives a path and the error code it must produce; an empty path is an invalid
  // argument.
  const Case cases[] = {
      {base_ / "file", std::errc::not_a_directory},           // a file stands in the way
      {base_ / "file" / "orvane", std::errc::not_a_directory},  // a file where a parent should be
      {fs::path(), std::errc::invalid_argument},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    EXPECT_FALSE(EnsurePrivateFolder(c.folder, ::geteuid(), ec)) << c.folder;
    EXPECT_EQ(ec, std::make_error_code(c.expected)) << c.folder << ": " << ec.message();
  }
  // The file in the way is neither removed nor replaced.
  EXPECT_TRUE(fs::is_regular_file(base_ / "file"));
}

TEST_F(PrivateFolder, UnwritableParentFailsWithReason) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  fs::create_directory(base_ / "locked");
  // Mode 0500 takes away write permission, so the new subfolder cannot be made.
  fs::permissions(base_ / "locked", fs::perms(0500));
  std::error_code ec;
  EXPECT_FALSE(EnsurePrivateFolder(base_ / "locked" / "orvane", ::geteuid(), ec));
  EXPECT_EQ(ec, std::make_error_code(std::errc::permission_denied));
}

TEST_F(PrivateFolder, RootCreatesTheFolderForTheGivenOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a folder away";
  const fs::path folder = base_ / "orvane";
  std::error_code ec;
  ASSERT_TRUE(EnsurePrivateFolder(folder, 4242, ec)) << ec.message();
  EXPECT_EQ(Stat(folder).st_uid, 4242u);
  EXPECT_EQ(Stat(folder).st_mode & 07777, 0700u);
}

TEST_F(PrivateFolder, OwnerThatCannotBeSetLeavesNothingBehind) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may give a folder to anyone";
  const fs::path folder = base_ / "orvane";
  std::error_code ec;
  // A non-root user cannot give a folder to another user, so the call fails with
  // operation_not_permitted and removes the folder it made.
  EXPECT_FALSE(EnsurePrivateFolder(folder, ::geteuid() + 1, ec));
  EXPECT_EQ(ec, std::make_error_code(std::errc::operation_not_permitted));
  EXPECT_FALSE(fs::exists(folder));
}

// What root trusts: entries and every folder above them that root alone can write; a sticky
// root-owned folder may be writable by all. Symbolic links are judged by their targets.
TEST_F(PrivateFolder, RootTrustsOnlyWhatRootAloneCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "the checks apply to root only";
  using orvane::platform::UntrustedPathReason;
  struct Case {
    const char* name;
    mode_t mode;  // of the folder base_/a
    uid_t owner;
    bool trusted;
  };
  // Each case sets the mode and owner of folder a, and that folder alone decides whether every
  // path beneath it is trusted.
  const Case cases[] = {
      {"root's 0755 folder", 0755, 0, true},
      {"root's sticky 1777 folder", 01777, 0, true},
      {"writable by others", 0757, 0, false},
      {"writable by the group", 0775, 0, false},
      {"owned by another user", 0755, 4321, false},
      {"another user's sticky folder", 01777, 4321, false},
  };
  for (const Case& c : cases) {
    const fs::path folder = base_ / "a";
    fs::remove_all(folder);
    fs::create_directories(folder / "b");
    std::ofstream(folder / "b" / "file") << "x";
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.owner, 0), 0);
    // The folder itself, a file below it and a path that does not exist yet are each judged by the
    // same ancestor.
    for (const fs::path& path : {folder, folder / "b" / "file", folder / "b" / "missing" / "x"}) {
      const std::string reason = UntrustedPathReason(path);
      EXPECT_EQ(reason.empty(), c.trusted) << c.name << ": " << path << ": " << reason;
      if (!c.trusted) {
        // The reason must name folder a, followed by " is".
        EXPECT_NE(reason.find(folder.string() + " is"), std::string::npos) << reason;
      }
    }
    // Through a link the target is judged.
    fs::remove(base_ / "link");
    // The link lives in the trusted base, so the result can only come from the folder it points
    // into.
    fs::create_directory_symlink(folder / "b", base_ / "link");
    EXPECT_EQ(UntrustedPathReason(base_ / "link" / "file").empty(), c.trusted) << c.name << " via link";
  }
  const fs::path file = base_ / "writable";
  std::ofstream(file) << "x";
  fs::permissions(file, fs::perms(0666));
  // A file writable by everyone is untrusted even inside trusted folders.
  EXPECT_NE(UntrustedPathReason(file).find("writable by group or others"), std::string::npos);
}
