/*
 * Gives each config test a fresh temporary system root: SetUp creates it, TearDown destroys it,
 * and the helpers expose its config folder and file plus whole-file byte reads and writes. Folder
 * and File dereference system_, so they may only be called between SetUp and TearDown.
 */
#pragma once
// A temporary system root for one test: ORVANE_SYSROOT points at it while the test runs.
#include <orvane/test_support/temp_system_root.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace orvane::config::testing {

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    system_.emplace();
    root_ = system_->path();
  }
  void TearDown() override { system_.reset(); }
  std::filesystem::path Folder() const { return system_->ConfigFolder(); }
  std::filesystem::path File() const { return system_->ConfigFile(); }

  static std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void WriteAll(const std::filesystem::path& p, const std::string& bytes) {
    // The temporary stream writes in binary, so the bytes arrive unchanged, and it flushes and
    // closes at the end of the statement.
    std::ofstream(p, std::ios::binary) << bytes;
  }

  std::optional<test_support::TempSystemRoot> system_;
  std::filesystem::path root_;
};

}  // namespace orvane::config::testing
