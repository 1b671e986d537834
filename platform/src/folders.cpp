#include <orvane/platform/folders.hpp>

#include <cerrno>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <cstdio>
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

// Why root must not trust an entry with this owner and mode; empty when it may.
std::string OwnerOrModeReason(const fs::path& path, const struct stat& st) {
  const auto fix = [&path] {
    return " Make it owned by root and writable only by root (chown root:root " + path.string() +
           "; chmod go-w " + path.string() + ").";
  };
  if (st.st_uid != 0) {
    return path.string() + " is owned by user " + std::to_string(st.st_uid) +
           ", not by root, so Orvane does not trust it." + fix();
  }
  const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_folder) {
    return path.string() + " is writable by group or others, so Orvane does not trust it." + fix();
  }
  return {};
}

// The folders above `path` (after resolving symbolic links), from the top down.
std::string AncestorsReason(const fs::path& path) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return path.string() + " cannot be resolved (" + ec.message() + ").";
  fs::path prefix;
  for (const fs::path& part : resolved.parent_path()) {
    prefix /= part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};  // the rest is still to be made, by us
      return prefix.string() + " cannot be examined (" + LastError().message() + ").";
    }
    if (std::string reason = OwnerOrModeReason(prefix, st); !reason.empty()) return reason;
  }
  return {};
}

}  // namespace

std::string UntrustedPathReason(const fs::path& path) {
  if (::geteuid() != 0) return {};
  if (std::string reason = AncestorsReason(path); !reason.empty()) return reason;
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  struct stat st {};
  if (ec || ::lstat(resolved.c_str(), &st) != 0) return {};  // not there (yet)
  return OwnerOrModeReason(resolved, st);
}

std::string UntrustedFileReason(int fd, const fs::path& path) {
  if (::geteuid() != 0) return {};
  if (std::string reason = AncestorsReason(path); !reason.empty()) return reason;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return path.string() + " cannot be examined (" + LastError().message() + ").";
  return OwnerOrModeReason(path, st);
}

void ReportUntrusted(const std::string& reason) {
  if (reason.empty()) return;
  std::fprintf(stderr, "orvane: %s\n", reason.c_str());
  ::syslog(LOG_AUTHPRIV | LOG_ERR, "%s", reason.c_str());
}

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
