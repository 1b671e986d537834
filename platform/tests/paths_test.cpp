/*
 * Checks that the path helpers build their folders under the system root read from ORVANE_SYSROOT,
 * with an empty or missing value meaning "/", and that PrivateTempDir is one private folder per
 * process.
 */
#include <orvane/platform/paths.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orvane::platform;

TEST(Paths, SystemRootComesFromTheEnvironment) {
  ::setenv("ORVANE_SYSROOT", "/tmp/some-root", 1);
  EXPECT_EQ(SystemRoot(), fs::path("/tmp/some-root"));
  EXPECT_EQ(WindowsDirectory(), fs::path("/tmp/some-root/var/lib"));
  EXPECT_EQ(ConfigFolder(), fs::path("/tmp/some-root/var/lib/orvane"));
  EXPECT_EQ(MachineEtcFolder(), fs::path("/tmp/some-root/etc/orvane"));
  ::setenv("ORVANE_SYSROOT", "", 1);
  EXPECT_EQ(SystemRoot(), fs::path("/"));
  ::unsetenv("ORVANE_SYSROOT");
  EXPECT_EQ(ConfigFolder(), fs::path("/var/lib/orvane"));
}

TEST(Paths, PrivateTempDirIsOwnedAndClosed) {
  const fs::path& dir = PrivateTempDir();
  // Comparing addresses shows that every call returns the same stored path object.
  EXPECT_EQ(&dir, &PrivateTempDir()) << "one folder per process";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the permission bits are compared: read, write and search for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}
