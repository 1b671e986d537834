/*
 * Derives the program's fixed folders from a system root, which ORVANE_SYSROOT can move away from
 * "/". Also hands out one private temporary folder per process, made on first use and removed at
 * exit by the process that made it.
 */
#include <orvane/platform/paths.hpp>

#include <orvane/platform/environment.hpp>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unistd.h>

namespace orvane::platform {
namespace fs = std::filesystem;

fs::path SystemRoot() {
  const auto root = EnvironmentSetting("ORVANE_SYSROOT");
  // Example: with ORVANE_SYSROOT set to /srv/x, ConfigFolder is /srv/x/var/lib/orvane and
  // MachineEtcFolder is /srv/x/etc/orvane.
  return root ? fs::path(*root) : fs::path("/");
}

fs::path WindowsDirectory() { return SystemRoot() / "var" / "lib"; }

fs::path ConfigFolder() { return WindowsDirectory() / "orvane"; }

fs::path MachineEtcFolder() { return SystemRoot() / "etc" / "orvane"; }

namespace {

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
    // mkdtemp overwrites the six X characters in this buffer, so pattern then holds the real
    // folder name kept in path_.
    pattern += "/orvane-XXXXXX";
    // mkdtemp creates the folder with mode 0700 under a name no one else can predict.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw fs::filesystem_error("cannot create a private temporary folder", fs::path(pattern),
                                 std::error_code(errno, std::generic_category()));
    }
    path_ = pattern;
    owner_ = getpid();
  }
  ~TempDir() {
    // A forked child must not remove its parent's folder.
    if (getpid() != owner_) return;
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing during exit.
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  pid_t owner_ = 0;
};

}  // namespace

const fs::path& PrivateTempDir() {
  // Built on the first call. If the constructor throws, the next call tries again; the folder is
  // removed when static objects are destroyed.
  static TempDir dir;
  return dir.path();
}

}  // namespace orvane::platform
