#pragma once
// What the PAM module decides before it touches the camera: its arguments, which scenario a
// PAM service is, whether the session is local, whether the lid hides the camera, and whether
// the account may log on with its face here. Nothing here reads the environment: the module
// runs inside set-user-id callers (sudo, su) with the calling user's environment.
#include <chrono>
#include <filesystem>
#include <optional>
#include <orvane/platform/credential_provider.hpp>
#include <orvane/xml/xml.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::pam {

// The module's arguments in the service file (which only root can write).
struct ModuleOptions {
  std::filesystem::path sysroot = "/";        // sysroot=DIR: the system root (tests)
  std::string camera;                         // camera=SOURCE: the camera source (tests, a fixed camera)
  std::chrono::milliseconds timeLimit{5000};  // timeout=SECONDS (1..60): how long to watch
  bool debug = false;                         // debug: log every step
  std::vector<std::string> unknown;           // arguments the module does not know (logged)
  std::vector<std::string> invalid;           // known arguments with a bad value (logged)
};
ModuleOptions ParseModuleOptions(std::span<const char* const> arguments);

// The configuration folder and document under a system root (as platform::ConfigFolder
// places them, but from the module's argument instead of the environment).
std::filesystem::path ConfigFolderUnder(const std::filesystem::path& sysroot);

// The `config` setting that lists the PAM services which are logon screens (space or comma
// separated); every other service is a credential dialog (sudo, su, polkit-1, ...).
inline constexpr std::string_view kLogonServicesSetting = "pamlogon";
inline constexpr std::string_view kDefaultLogonServices =
    "login gdm-password gdm-autologin lightdm lightdm-greeter sddm sddm-greeter greetd lxdm xdm "
    "gnome-screensaver kde kscreensaver xscreensaver";
platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO ScenarioOfService(xml::XMLDocument& document,
                                                               std::string_view service);

// True for a remote host PAM names (PAM_RHOST): anything but empty, "localhost" and the
// loopback addresses.
bool IsRemoteHost(std::string_view rhost);

// True when a lid under the system root reports "closed" (`proc/acpi/button/lid/*/state`).
bool LidClosed(const std::filesystem::path& sysroot);

// Why an account may not log on with its face here; nothing when it may.
enum class AccountRefusal {
  kNotRegistered,  // no account record with this user name on this computer
  kDisabled,       // every record is disabled
  kNoPassword,     // no stored password to hand on
  kNotInScenario,  // its `application` excludes this scenario
  kCredUiOff,      // the credential dialog is not switched on (`credui`)
};
std::optional<AccountRefusal> CheckAccount(xml::XMLDocument& document, std::string_view user,
                                           std::string_view computerName,
                                           platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario);
std::string_view RefusalText(AccountRefusal refusal);

// True for the domain of a local account: empty, ".", or this computer's name (letter case
// ignored).
bool IsLocalDomain(std::string_view domain, std::string_view computerName);

}  // namespace orvane::pam
