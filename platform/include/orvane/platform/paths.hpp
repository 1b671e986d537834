#pragma once
// Where Orvane keeps its files on this platform.
//
// The system root `R` is the environment variable ORVANE_SYSROOT, or "/" when it is unset or
// empty (or the process is set-user-id: see environment.hpp). Its `var/lib` folder stands in for the Windows directory; the configuration folder is
// `R/var/lib/orvane` and machine-wide secrets and registrations live under `R/etc/orvane`.
#include <filesystem>

namespace orvane::platform {

std::filesystem::path SystemRoot();         // R
std::filesystem::path WindowsDirectory();   // R/var/lib
std::filesystem::path ConfigFolder();       // R/var/lib/orvane
std::filesystem::path MachineEtcFolder();   // R/etc/orvane

// A temporary folder private to this process (mode 0700), created on first use and removed
// with everything in it when the process exits normally. The fixed temporary file names of the
// system live inside it, so no other local user can redirect or read them.
// Throws std::filesystem::filesystem_error when it cannot be created.
const std::filesystem::path& PrivateTempDir();

}  // namespace orvane::platform
