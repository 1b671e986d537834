#pragma once
// Private folders: the configuration folder and its like.
//
// A folder created here belongs to one user and nobody else may enter it (mode 0700). A folder
// that already exists is used as it is: its owner and mode are never changed.
#include <filesystem>
#include <string>
#include <system_error>
#include <sys/types.h>

namespace orvane::platform {

// Makes sure `folder` is a directory. When nothing exists there, creates it with mode 0700,
// owned by `owner` (which must be this process's effective user unless it runs as root);
// missing parent folders are created with mode 0755. Returns true when `folder` is a directory
// afterwards; otherwise false with the reason in `ec` and nothing left half-made.
bool EnsurePrivateFolder(const std::filesystem::path& folder, uid_t owner, std::error_code& ec);

// Whether root may trust what lies at `path`: code it loads, secrets and settings it reads.
// When this process runs as root, `path` (where it exists) and every folder above it must be
// owned by root and not writable by group or others, or anybody able to write there could
// replace what root reads; a root-owned folder with the sticky bit (such as /tmp) may be
// writable by all, since nobody can replace the entries of others there. Symbolic links are
// resolved first and their targets checked. Returns an empty string when the path may be
// trusted, else one sentence naming the offending path and how to fix it. When this process
// does not run as root nothing is checked: a user's own files are theirs to trust.
std::string UntrustedPathReason(const std::filesystem::path& path);

// The same for a file opened at `path`: the open file itself (`fd`, so that a replacement
// after the check does not count) and every folder above it.
std::string UntrustedFileReason(int fd, const std::filesystem::path& path);

// Tells the administrator why a path was refused: standard error and the system log (auth).
void ReportUntrusted(const std::string& reason);

}  // namespace orvane::platform
