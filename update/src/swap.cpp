/*
 * Replaces a local regular file with a new one in steps. The new file is staged beside the target
 * under a fresh hidden name with the old file's mode, and its owner when run as root; the old file
 * is renamed aside under kOldFileSuffix; then the staged file is renamed onto the original path,
 * by a step the caller may supply. If that last step fails the old file is renamed back, and every
 * failure yields kSwapFailed with a reason.
 */
#include <orvane/update/update.hpp>

#include <orvane/platform/unique_fd.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvane::update {
namespace fs = std::filesystem;
namespace {

// Reads errno at once, so it must be called straight after the failing call.
std::string Reason(const fs::path& path) { return path.string() + ": " + std::strerror(errno); }

bool CopyInto(const fs::path& from, int to) {
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t done = 0; done < got;) {
      const ssize_t wrote = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
      // A write of zero bytes counts as failure, so the loop cannot spin.
      if (wrote <= 0) return false;
      done += wrote;
    }
  }
}

// The new file, ready beside `local` under a fresh name with the old file's mode: moved there
// when both lie on one file system, else copied.
std::optional<fs::path> Stage(const fs::path& replacement, const fs::path& local, const struct stat& old,
                              std::string& error) {
  // The staged file lies in the target's folder so the final rename stays on one file system:
  // "/opt/app/prog" stages as "/opt/app/.prog.new-" plus six characters chosen by mkostemp.
  std::string staged =
      (local.parent_path() / ("." + local.filename().string() + ".new-XXXXXX")).string();
  platform::UniqueFd fd(::mkostemp(staged.data(), O_CLOEXEC));
  if (!fd) {
    error = Reason(staged);
    return std::nullopt;
  }
  bool ok = true;
  // rename replaces the empty file mkostemp made; the descriptor then refers to that unlinked
  // empty file, which closing discards.
  if (::rename(replacement.c_str(), staged.c_str()) != 0) {
    // Only a cross-device error falls back to copying into the created file, which is flushed to
    // disk before use.
    ok = errno == EXDEV && CopyInto(replacement, fd.get()) && ::fsync(fd.get()) == 0;
  }
  ok = ok && fd.close();
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
  ok = ok && ::chmod(staged.c_str(), old.st_mode & 07777) == 0;
  // Changing the owner is tried only as root; otherwise the staged file keeps the ownership it was
  // created with.
  if (ok && ::geteuid() == 0) ok = ::chown(staged.c_str(), old.st_uid, old.st_gid) == 0;
  if (!ok) {
    error = Reason(staged);
    ::unlink(staged.c_str());
    return std::nullopt;
  }
  return fs::path(staged);
}

}  // namespace

Outcome SwapInto(const fs::path& replacement, const fs::path& local) {
  return SwapInto(replacement, local, [](const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
  });
}

Outcome SwapInto(const fs::path& replacement, const fs::path& local, const RenameStep& rename) {
  struct stat old {};
  // lstat is used, so a symbolic link at the target path is refused rather than followed.
  if (::lstat(local.c_str(), &old) != 0 || !S_ISREG(old.st_mode))
    return Fail(Status::kSwapFailed, local.string() + " is not a regular file");
  std::string error;
  const std::optional<fs::path> staged = Stage(replacement, local, old, error);
  if (!staged) return Fail(Status::kSwapFailed, "cannot prepare the new file: " + error);

  fs::path aside = local;
  aside += std::string(kOldFileSuffix);
  // A stale copy from an earlier update goes first.
  ::unlink(aside.c_str());
  if (::rename(local.c_str(), aside.c_str()) != 0) {
    error = Reason(local);
    ::unlink(staged->c_str());
    return Fail(Status::kSwapFailed, "cannot set the old file aside: " + error);
  }
  // The caller's rename step does this last move.
  if (!rename(*staged, local)) {
    error = Reason(local);
    ::unlink(staged->c_str());
    // Puts the old file back; if that also fails, the message says where it now lies.
    if (::rename(aside.c_str(), local.c_str()) != 0)
      return Fail(Status::kSwapFailed, "cannot move the new file in (" + error +
                                           ") nor the old one back: it is at " + aside.string());
    return Fail(Status::kSwapFailed, "cannot move the new file in, the old one is back: " + error);
  }
  // On success the old file stays under the aside name until the next update removes it.
  return {Status::kUpdated, {}};
}

}  // namespace orvane::update
