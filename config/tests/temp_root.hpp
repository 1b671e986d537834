#pragma once
// A temporary system root for one test: ORVANE_SYSROOT points at it while the test runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace orvane::config::testing {

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("ORVANE_SYSROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ORVANE_SYSROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path Folder() const { return root_ / "var" / "lib" / "orvane"; }
  std::filesystem::path File() const { return Folder() / "config.xml"; }

  static std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void WriteAll(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }

  std::filesystem::path root_;
};

}  // namespace orvane::config::testing
