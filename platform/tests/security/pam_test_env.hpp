#pragma once
// Test programs that talk to PAM run under pam_wrapper: their main() starts the program again
// with libpam_wrapper.so preloaded and a private service folder whose services check passwords
// against a small password file (pam_matrix), so no real account is ever asked and no root
// rights are needed.
//
// Services in that folder:
//   "orvane"        pam_matrix for authentication and account checks
//   "login"         the same
//   "orvane-locked" pam_matrix for authentication, pam_deny for the account check
//   "orvane-echo"   pam_matrix asking for the password with a visible (echoing) prompt
// pam_matrix's account check accepts a user only for the service its password-file line
// names, which makes kDisabledUser an account that authenticates but may not log on here.
#include <filesystem>
#include <string_view>

namespace orvane::pamtest {

inline constexpr std::string_view kUser = "alice";
inline constexpr std::string_view kPassword = "Correct horse 7";
inline constexpr std::string_view kDisabledUser = "bob";  // allowed only for another service
inline constexpr std::string_view kDisabledPassword = "battery staple";
inline constexpr std::string_view kUnicodeUser = "j\xc3\xb6rg";                   // jörg
inline constexpr std::string_view kUnicodePassword = "p\xc3\xa4sswort \xe2\x82\xac";  // pässwort €
inline constexpr std::string_view kLoginUser = "carol";  // allowed only for "login"
inline constexpr std::string_view kLoginPassword = "login only";
inline constexpr std::string_view kLockedService = "orvane-locked";
inline constexpr std::string_view kEchoService = "orvane-echo";  // asks with a visible prompt

// The private service folder of this test run.
std::filesystem::path ServiceFolder();

// For a test program's own main(): true when the program runs under pam_wrapper with its
// private service folder; otherwise starts the program again under it (the call does not
// return then) and gives false only when that failed.
bool EnsurePamWrapper(char** argv);

// Removes the private service folder (at the end of the run).
void RemoveServiceFolder();

}  // namespace orvane::pamtest
