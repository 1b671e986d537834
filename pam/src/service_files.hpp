#pragma once
// The PAM service files that use pam_orvane: reading which do, and adding or removing the
// module's line safely (`orvanectl pam`).
//
// A service file is changed only when its shape is known: its authentication comes from
// `@include common-auth` or from auth lines of its own that include pam_unix. The module's line
// goes right before the first of them. Each change keeps a copy of the file as it was
// (`<file>.orvane-backup`, same mode) and replaces the file atomically (a new file in the same
// folder with the old one's mode and owner, synced, then renamed over it).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::pam {

inline constexpr std::string_view kModuleName = "pam_orvane.so";
inline constexpr std::string_view kModuleLine = "auth\toptional\tpam_orvane.so";
inline constexpr std::string_view kBackupSuffix = ".orvane-backup";

// True for a service name that names a file in the service folder: letters, digits, ".", "_",
// "-", not starting with "." (no path can be smuggled in).
bool IsServiceName(std::string_view name);

enum class ServiceShape {
  kMissing,     // no such file
  kUnknown,     // authentication this tool does not know how to extend
  kCommonAuth,  // `@include common-auth`
  kOwnPamUnix,  // auth lines of its own with pam_unix
};

struct ServiceState {
  ServiceShape shape = ServiceShape::kMissing;
  bool enabled = false;  // a line of the file uses pam_orvane
  // pam_unix takes the handed-over password (try_first_pass or use_first_pass) in the file or,
  // for kCommonAuth, in common-auth; without it a face only saves nothing.
  bool unixTakesPassword = false;
};

ServiceState ReadServiceState(const std::filesystem::path& folder, std::string_view service);

// The services of the folder whose files use the module.
std::vector<std::string> ServicesUsingModule(const std::filesystem::path& folder);

enum class ChangeResult {
  kChanged,
  kUnchanged,     // already as asked
  kMissing,       // no such service file
  kUnknownShape,  // refused: add the line by hand
  kWriteFailed,   // nothing changed (the error is in `error`)
};

ChangeResult EnableService(const std::filesystem::path& folder, std::string_view service,
                           std::string& error);
ChangeResult DisableService(const std::filesystem::path& folder, std::string_view service,
                            std::string& error);

// The file's text with the module's line added before the first authentication line (nothing
// when the shape is unknown), or with every line of the module removed.
std::optional<std::string> WithModuleLine(std::string_view text);
std::string WithoutModuleLine(std::string_view text);

}  // namespace orvane::pam
