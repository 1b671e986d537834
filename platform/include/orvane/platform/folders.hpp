#pragma once
// Private folders: the configuration folder and its like.
//
// A folder created here belongs to one user and nobody else may enter it (mode 0700). A folder
// that already exists is used as it is: its owner and mode are never changed.
#include <filesystem>
#include <system_error>
#include <sys/types.h>

namespace orvane::platform {

// Makes sure `folder` is a directory. When nothing exists there, creates it with mode 0700,
// owned by `owner` (which must be this process's effective user unless it runs as root);
// missing parent folders are created with mode 0755. Returns true when `folder` is a directory
// afterwards; otherwise false with the reason in `ec` and nothing left half-made.
bool EnsurePrivateFolder(const std::filesystem::path& folder, uid_t owner, std::error_code& ec);

}  // namespace orvane::platform
