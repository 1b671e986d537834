#pragma once
// A temporary system root for one test: ORVANE_SYSROOT points into a fresh folder (so the
// machine key and config.xml are the test's own) that is removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvane::credentials::testing {

class TempRoot {
 public:
  TempRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orvane-cred-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    Use();
  }
  ~TempRoot() {
    ::unsetenv("ORVANE_SYSROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  // Makes this root the current one again (after another TempRoot took over).
  void Use() const { ::setenv("ORVANE_SYSROOT", root_.c_str(), 1); }
  [[nodiscard]] const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace orvane::credentials::testing
