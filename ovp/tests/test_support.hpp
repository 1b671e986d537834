#pragma once
// Helpers for the logon module's tests: a temporary system root and configuration files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace orvane::ovp::testing {

// Writes a whole file as a saving program does: into a temporary file beside it, then renamed
// over the old one, so readers see a new file (a new identity) each time.
inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  const std::filesystem::path temp = path.string() + ".writing";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::filesystem::rename(temp, path);
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ORVANE_SYSROOT points at a fresh folder with an empty configuration folder for the lifetime
// of the object.
class TempSystemRoot {
 public:
  TempSystemRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-ovp-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    ::setenv("ORVANE_SYSROOT", root_.c_str(), 1);
    std::filesystem::create_directories(ConfigFolder());
  }
  ~TempSystemRoot() {
    ::unsetenv("ORVANE_SYSROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempSystemRoot(const TempSystemRoot&) = delete;
  TempSystemRoot& operator=(const TempSystemRoot&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path ConfigFolder() const { return root_ / "var" / "lib" / "orvane"; }
  std::filesystem::path ConfigFile() const { return ConfigFolder() / "config.xml"; }

  // Replaces config.xml with `body` inside the root element.
  void WriteConfig(const std::string& body) const { WriteFile(ConfigFile(), "<e>" + body + "</e>"); }

 private:
  std::filesystem::path root_;
};

}  // namespace orvane::ovp::testing
