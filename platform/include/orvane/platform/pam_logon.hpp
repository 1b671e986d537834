#pragma once
// Checking a local user's password the way an interactive logon would: through PAM.
//
// A check runs the PAM service's authentication stack with the password as the answer to its
// password prompt and then its account stack, so a wrong password, an unknown user, and a
// disabled, locked or expired account all fail. Nothing is kept: the PAM handle is ended
// right away and no session is opened. The password is never logged or shown, and every copy
// this code makes of it is overwritten before it is freed.
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::platform {

// The service Orvane's logon checks use, and the one used when its file is not installed.
inline constexpr std::string_view kLogonService = "orvane";
inline constexpr std::string_view kFallbackLogonService = "login";

// The folder PAM reads service files from: /etc/pam.d, or, when PAM runs under the
// pam_wrapper test library (PAM_WRAPPER=1), the folder PAM_WRAPPER_SERVICE_DIR names.
std::filesystem::path PamServiceFolder();

// kLogonService when `service_folder` (or, for the system folder, /usr/lib/pam.d) holds its
// service file, else kFallbackLogonService.
std::string LogonServiceName(const std::filesystem::path& service_folder);
std::string LogonServiceName();  // for PamServiceFolder()

// True exactly when PAM service `service` authenticates `user` with `password` and its
// account stack then accepts the account. An empty user name, or a user name or password with
// an embedded NUL, is refused without asking PAM. The PAM conversation answers only password
// prompts (prompts without echo); any other question fails the check.
bool PamCheckPassword(std::string_view service, std::string_view user, std::string_view password);

// PamCheckPassword with LogonServiceName().
bool PamCheckPassword(std::string_view user, std::string_view password);

}  // namespace orvane::platform
