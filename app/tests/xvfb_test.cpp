// The real program under Xvfb (xvfb-run from Debian's xvfb): it starts and shows its window in a
// temporary system root and is then closed; --screenshots renders every window to PNG files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

bool HaveXvfb() { return std::system("command -v xvfb-run >/dev/null 2>&1") == 0; }

class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveXvfb()) GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb)";
    std::string pattern = (fs::temp_directory_path() / "orvane-xvfb-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    if (!scratch_.empty()) fs::remove_all(scratch_, ec);
  }

  // Starts `xvfb-run -a <args>` in its own process group with the system root set.
  pid_t Start(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"xvfb-run", "-a"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv("ORVANE_SYSROOT", (scratch_ / "root").c_str(), 1);
    ::unsetenv("QT_QPA_PLATFORM");
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, "xvfb-run", nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    ::unsetenv("ORVANE_SYSROOT");
    return error == 0 ? pid : -1;
  }

  // Waits up to `seconds` for `pid`; its exit status, or -1 while it still runs.
  static int WaitFor(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      ::usleep(100000);
    }
    return -1;
  }

  fs::path scratch_;
};

TEST_F(XvfbTest, TheProgramStartsShowsItsWindowAndIsClosed) {
  const pid_t pid = Start({ORVANE_PATH});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitFor(pid, 8), -1) << "orvane ended on its own";
  EXPECT_TRUE(fs::exists(scratch_ / "root/var/lib/orvane/config.xml"));
  ::kill(-pid, SIGTERM);  // the whole group: xvfb-run, Xvfb and orvane
  EXPECT_NE(WaitFor(pid, 20), -1);
}

TEST_F(XvfbTest, ScreenshotsRenderEveryWindow) {
  const fs::path folder = scratch_ / "shots";
  const pid_t pid = Start({ORVANE_PATH, "--screenshots", folder.string()});
  ASSERT_GT(pid, 0);
  const int status = WaitFor(pid, 240);
  if (status == -1) ::kill(-pid, SIGKILL);
  ASSERT_EQ(status, 0);
  for (const char* name : {"main-window", "main-window-collapsed", "settings", "user-editor",
                           "user-editor-new", "account-picker", "install", "from-image", "help"}) {
    const fs::path file = folder / (std::string(name) + ".png");
    EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_GT(fs::exists(file) ? fs::file_size(file) : 0, 1000u) << file;
  }
}

}  // namespace
