#include <orvane/platform/folders.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::platform {
namespace fs = std::filesystem;
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

bool IsDirectory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates each missing ancestor of `folder` with mode 0755, like `mkdir -p` does.
bool MakeParents(const fs::path& folder, std::error_code& ec) {
  fs::path prefix;
  const fs::path parent = folder.parent_path();
  for (const fs::path& part : parent) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0755) == 0) {
      // Exactly 0755 whatever the umask, so the folders below can be made and reached.
      if (::chmod(prefix.c_str(), 0755) != 0) {
        ec = LastError();
        return false;
      }
      continue;
    }
    if (errno == EEXIST) {
      if (!IsDirectory(prefix)) {
        ec = std::make_error_code(std::errc::not_a_directory);
        return false;
      }
      continue;
    }
    ec = LastError();
    return false;
  }
  return true;
}

// Gives a folder this process has just made its exact mode and owner.
bool SetModeAndOwner(const fs::path& folder, uid_t owner, std::error_code& ec) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ec = LastError();
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  // The umask may have taken bits away from 0700; the folder gets exactly 0700.
  ok = ok && ::fchmod(fd, 0700) == 0;
  if (ok && st.st_uid != owner) ok = ::fchown(fd, owner, static_cast<gid_t>(-1)) == 0;
  if (!ok) ec = LastError();
  ::close(fd);
  return ok;
}

}  // namespace

bool EnsurePrivateFolder(const fs::path& requested, uid_t owner, std::error_code& ec) {
  ec.clear();
  // "a/b/" names the folder "a/b".
  const fs::path folder = requested.has_filename() ? requested : requested.parent_path();
  if (folder.empty()) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  if (IsDirectory(folder)) return true;
  if (!MakeParents(folder, ec)) return false;
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno == EEXIST && IsDirectory(folder)) return true;  // made by someone else meanwhile
    ec = errno == EEXIST ? std::make_error_code(std::errc::not_a_directory) : LastError();
    return false;
  }
  if (!SetModeAndOwner(folder, owner, ec)) {
    ::rmdir(folder.c_str());
    return false;
  }
  return true;
}

}  // namespace orvane::platform
