// The real program under Xvfb (xvfb-run from Debian's xvfb): it starts and shows its window in a
// temporary system root and is then closed; --screenshots renders every window to PNG files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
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

  // Starts `xvfb-run -a <args>` in its own process group with the system root set; its standard
  // error goes to scratch_/stderr.
  // With `offscreen`, the command runs without a display on Qt's offscreen platform instead.
  pid_t Start(const std::vector<std::string>& args, const fs::path& root = {}, bool offscreen = false) {
    std::vector<std::string> all;
    if (!offscreen) all = {"xvfb-run", "-a"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv("ORVANE_SYSROOT", (root.empty() ? scratch_ / "root" : root).c_str(), 1);
    if (offscreen) {
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    } else {
      ::unsetenv("QT_QPA_PLATFORM");
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 2, (scratch_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &files, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    ::unsetenv("ORVANE_SYSROOT");
    ::unsetenv("QT_QPA_PLATFORM");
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

  // Waits up to `seconds` for `text` in the program's standard error.
  bool WaitForError(const std::string& text, int seconds) const {
    for (int i = 0; i < seconds * 10; ++i) {
      std::ifstream in(scratch_ / "stderr");
      const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (all.find(text) != std::string::npos) return true;
      ::usleep(100000);
    }
    return false;
  }

  fs::path scratch_;
};

TEST_F(XvfbTest, TheProgramStartsShowsItsWindowAndIsClosed) {
  // The start-up update check asks a closed port on this machine, never the maker's server.
  const fs::path folder = scratch_ / "root/var/lib/orvane";
  fs::create_directories(folder);
  std::ofstream(folder / "config.xml")
      << "<config><users><u u=\"alice\"/></users>"
         "<update endpoint=\"http://127.0.0.1:9/update/u.php\"/></config>";
  fs::permissions(folder / "config.xml", fs::perms::owner_read | fs::perms::owner_write);
  const pid_t pid = Start({ORVANE_PATH});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitFor(pid, 8), -1) << "orvane ended on its own";
  std::ifstream in(folder / "config.xml");
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(kept.find("alice"), std::string::npos) << "opening must not rewrite or lose accounts";
  ::kill(-pid, SIGTERM);  // the whole group: xvfb-run, Xvfb and orvane
  EXPECT_NE(WaitFor(pid, 20), -1);
}

// Start-up refusals: the message is shown (and written to standard error) before any window,
// and no configuration is made. The message box waits for the person, so the test ends the
// program once the message is out.
TEST_F(XvfbTest, StartUpRefusesBeforeAnyWindow) {
  const struct {
    const char* name;
    std::vector<std::string> command;
    bool blockedRoot;  // the system root's var/lib is a file, so no folder can be made there
    const char* message;
  } cases[] = {
      {"configuration folder cannot be made", {ORVANE_PATH}, true,
       "Could not create Orvane configuration directory."},
      {"not started as root", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               ORVANE_PATH}, false, "needs administrator rights"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = scratch_ / c.name;
    fs::create_directories(root / "var");
    if (c.blockedRoot) std::ofstream(root / "var/lib") << "not a folder";
    const pid_t pid = Start(c.command, root, /*offscreen=*/true);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitForError(c.message, 30));
    EXPECT_FALSE(fs::exists(root / "var/lib/orvane/config.xml"));
    ::kill(-pid, SIGTERM);
    EXPECT_NE(WaitFor(pid, 20), -1);
  }
}

TEST_F(XvfbTest, ScreenshotsRenderEveryWindow) {
  const fs::path folder = scratch_ / "shots";
  const pid_t pid = Start({ORVANE_PATH, "--screenshots", folder.string()});
  ASSERT_GT(pid, 0);
  const int status = WaitFor(pid, 240);
  if (status == -1) ::kill(-pid, SIGKILL);
  ASSERT_EQ(status, 0);
  for (const char* name : {"main-window", "main-window-collapsed", "settings", "user-editor",
                           "user-editor-new", "account-picker", "install", "from-image", "camera-test",
                           "camera-capture", "credential-dialog", "credential-result", "logon-window",
                           "help"}) {
    const fs::path file = folder / (std::string(name) + ".png");
    EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_GT(fs::exists(file) ? fs::file_size(file) : 0, 1000u) << file;
  }
}

}  // namespace
