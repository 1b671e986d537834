#pragma once
// A temporary system root for one test: ORVANE_SYSROOT points into a fresh folder that is
// removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace orvane::platform::testing {

class TempSysroot {
 public:
  TempSysroot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-com-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    ::setenv("ORVANE_SYSROOT", root_.c_str(), 1);
  }
  ~TempSysroot() {
    ::unsetenv("ORVANE_SYSROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempSysroot(const TempSysroot&) = delete;
  TempSysroot& operator=(const TempSysroot&) = delete;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace orvane::platform::testing
