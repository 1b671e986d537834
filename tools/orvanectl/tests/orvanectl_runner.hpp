// Test support for the orvanectl test programs: a fixture that gives each test a scratch folder
// with an empty system root inside it, and runs the built tool (ORVANECTL_PATH) there.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace orvane::orvanectl_test {

struct Result {
  int exit_code = -1;  // 128 + the signal when the tool was killed
  std::string out;
  std::string err;
};

inline std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// scratch_ is a fresh folder for the test; root_ (scratch_/root) is the system root orvanectl
// runs in. Both are removed after the test.
class OrvanectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orvanectl-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    root_ = scratch_ / "root";
    std::filesystem::create_directory(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ignored);
  }

  // Runs orvanectl with `args`, `input` on its standard input, this process's environment with
  // ORVANE_SYSROOT set to root_, and `extra_env` ("NAME=value") added in place of any variable
  // of the same name.
  Result Run(std::vector<std::string> args, const std::string& input = "",
             const std::vector<std::string>& extra_env = {}) const {
    // Files of their own for every run, so runs may overlap (two tools at once).
    static std::atomic<int> runs{0};
    const std::string tag = std::to_string(runs++);
    const std::filesystem::path in = scratch_ / ("stdin" + tag);
    const std::filesystem::path out = scratch_ / ("stdout" + tag);
    const std::filesystem::path err = scratch_ / ("stderr" + tag);
    std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> env_text = extra_env;
    env_text.push_back("ORVANE_SYSROOT=" + root_.string());
    const auto replaced = [&env_text](std::string_view entry) {
      for (const std::string& own : env_text) {
        if (entry.substr(0, entry.find('=') + 1) == std::string_view(own).substr(0, own.find('=') + 1)) {
          return true;
        }
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!replaced(*e)) env_text.emplace_back(*e);
    }

    args.insert(args.begin(), ORVANECTL_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    Result result;
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, ORVANECTL_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << ORVANECTL_PATH;
      return result;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadAll(out);
    result.err = ReadAll(err);
    return result;
  }

  std::filesystem::path scratch_;
  std::filesystem::path root_;
};

}  // namespace orvane::orvanectl_test
