// ORVANE_* variables are honoured in ordinary processes and ignored in set-user-id and
// set-group-id ones (a copy of a small probe program made set-id for the test).
#include <orvane/platform/environment.hpp>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

std::string RunProbe(const fs::path& program, const char* variable) {
  const std::string command = "'" + program.string() + "' " + variable;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "(failed)";
  std::string out;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  ::pclose(pipe);
  return out;
}

TEST(Environment, AVariableIsReadWhenSetAndNotEmpty) {
  ::setenv("ORVANE_ENVIRONMENT_TEST", "/some/root", 1);
  EXPECT_EQ(EnvironmentSetting("ORVANE_ENVIRONMENT_TEST"), "/some/root");
  ::setenv("ORVANE_ENVIRONMENT_TEST", "", 1);
  EXPECT_EQ(EnvironmentSetting("ORVANE_ENVIRONMENT_TEST"), std::nullopt);
  ::unsetenv("ORVANE_ENVIRONMENT_TEST");
  EXPECT_EQ(EnvironmentSetting("ORVANE_ENVIRONMENT_TEST"), std::nullopt);
}

TEST(Environment, ASetIdProgramNeverHonoursTheVariables) {
  const fs::path probe = ORVANE_ENVIRONMENT_PROBE;
  ::setenv("ORVANE_SYSROOT", "/home/mallory/root", 1);
  EXPECT_EQ(RunProbe(probe, "ORVANE_SYSROOT"), "0 /home/mallory/root\n");

  // A set-id copy beside the build (temporary folders are often mounted nosuid).
  std::string pattern = (fs::path(ORVANE_BINARY_DIR) / "setid-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path copy = folder / "probe";
  fs::copy_file(probe, copy);
  bool made = false;
  if (::geteuid() == 0) {
    made = ::chown(copy.c_str(), 65534, 65534) == 0 && ::chmod(copy.c_str(), 04755) == 0;
  } else {
    // A supplementary group of this user other than its own makes a set-group-id copy.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < count && !made; ++i) {
      if (groups[static_cast<std::size_t>(i)] == ::getegid()) continue;
      made = ::chown(copy.c_str(), static_cast<uid_t>(-1), groups[static_cast<std::size_t>(i)]) == 0 &&
             ::chmod(copy.c_str(), 02755) == 0;
    }
  }
  const std::string privileged = made ? RunProbe(copy, "ORVANE_SYSROOT") : std::string();
  ::unsetenv("ORVANE_SYSROOT");
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!made) GTEST_SKIP() << "no set-id copy can be made here (needs root or a supplementary group)";
  if (privileged.starts_with("0 ")) GTEST_SKIP() << "the build folder is mounted nosuid";
  EXPECT_EQ(privileged, "1 (unset)\n");
}

}  // namespace
}  // namespace orvane::platform
