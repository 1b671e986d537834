#pragma once
// Helpers for the logon module's tests: a temporary system root and configuration files.
#include <gtest/gtest.h>

#include <orvane/test_support/temp_system_root.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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
class TempSystemRoot : public test_support::TempSystemRoot {
 public:
  TempSystemRoot() { std::filesystem::create_directories(ConfigFolder()); }

  const std::filesystem::path& Root() const { return path(); }

  // Replaces config.xml with `body` inside the root element.
  void WriteConfig(const std::string& body) const { WriteFile(ConfigFile(), "<e>" + body + "</e>"); }
};

}  // namespace orvane::ovp::testing
