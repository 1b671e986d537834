#pragma once
// The one reader of Orvane's environment variables (ORVANE_SYSROOT, ORVANE_CAMERA, ...).
//
// Values are read with secure_getenv: in a process started set-user-id or set-group-id, or with
// file capabilities (the kernel's AT_SECURE), every variable reads as unset, so a user cannot
// point a privileged program at a configuration, camera or file of their own. Everywhere
// else the variable is honoured as it stands. (The PAM module reads none of them at all.)
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {

// The variable's value; nothing when it is unset, empty, or the process is privileged as above.
std::optional<std::string> EnvironmentSetting(std::string_view name);

}  // namespace orvane::platform
