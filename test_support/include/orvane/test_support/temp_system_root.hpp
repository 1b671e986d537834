#pragma once
// A temporary system root for one test: ORVANE_SYSROOT points into a fresh folder while the
// object lives (so config.xml, the machine key and the registry hive are the test's own), and
// the folder is removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvane::test_support {

class TempSystemRoot {
 public:
  TempSystemRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    Use();
  }
  ~TempSystemRoot() {
    ::unsetenv("ORVANE_SYSROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempSystemRoot(const TempSystemRoot&) = delete;
  TempSystemRoot& operator=(const TempSystemRoot&) = delete;

  // Makes this root the current one again (after another one took over).
  void Use() const { ::setenv("ORVANE_SYSROOT", root_.c_str(), 1); }
  [[nodiscard]] const std::filesystem::path& path() const { return root_; }
  // The configuration folder and document under it.
  [[nodiscard]] std::filesystem::path ConfigFolder() const { return root_ / "var" / "lib" / "orvane"; }
  [[nodiscard]] std::filesystem::path ConfigFile() const { return ConfigFolder() / "config.xml"; }

 private:
  std::filesystem::path root_;
};

}  // namespace orvane::test_support
