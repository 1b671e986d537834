/*
 * Decides, before any camera is opened, whether face logon may be tried at all. It parses the
 * module's arguments into options and maps the PAM service to a logon-screen or credential-dialog
 * scenario from a configured list. It also tests the remote host, the lid state and the account's
 * records in config.xml. CheckAccount should get the scenario that ScenarioOfService returned for
 * the same document.
 */
#include "preflight.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <orvane/config/accounts.hpp>
#include <orvane/config/settings.hpp>
#include <system_error>

namespace orvane::pam {
namespace fs = std::filesystem;

namespace {

// ASCII-only case folding; different lengths make ranges::equal false, so "LOCALHOST" matches
// "localhost" but "local" does not.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool Allows(int application, platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario) {
  // The logon module's own filter: 0 logon screen only, 1 credential dialog only, else both.
  if (application == config::kLogonScreenOnly) return scenario != platform::CPUS_CREDUI;
  if (application == config::kCredentialDialogOnly) return scenario == platform::CPUS_CREDUI;
  return true;
}

}  // namespace

ModuleOptions ParseModuleOptions(std::span<const char* const> arguments) {
  ModuleOptions options;
  for (const char* argument : arguments) {
    if (argument == nullptr) continue;
    const std::string_view text(argument);
    const auto value = [&](std::string_view key) -> std::optional<std::string_view> {
      if (!text.starts_with(key)) return std::nullopt;
      return text.substr(key.size());
    };
    // The root must be absolute: "sysroot=" or "sysroot=tmp" goes to invalid, which makes Run
    // skip, and the default "/" stays.
    if (const auto root = value("sysroot=")) {
      if (root->empty() || root->front() != '/') {
        options.invalid.emplace_back(text);
      } else {
        options.sysroot = fs::path(*root);
      }
    } else if (const auto camera = value("camera=")) {
      options.camera = std::string(*camera);
    } else if (const auto seconds = value("timeout=")) {
      int number = 0;
      const auto [end, error] = std::from_chars(seconds->data(), seconds->data() + seconds->size(), number);
      // from_chars must consume the whole value: "timeout=10s" stops at 's' and is invalid, as are
      // 0 and 61; "timeout=30" gives 30 s.
      if (error != std::errc() || end != seconds->data() + seconds->size() || number < 1 || number > 60) {
        options.invalid.emplace_back(text);
      } else {
        options.timeLimit = std::chrono::seconds(number);
      }
    } else if (text == "debug") {
      options.debug = true;
    } else {
      // Unknown arguments are only logged by the caller, never fatal.
      options.unknown.emplace_back(text);
    }
  }
  return options;
}

fs::path ConfigFolderUnder(const fs::path& sysroot) { return sysroot / "var" / "lib" / "orvane"; }

platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO ScenarioOfService(xml::XMLDocument& document,
                                                               std::string_view service) {
  std::string_view list = kDefaultLogonServices;
  const auto stored = config::ConfigElement(document).FindVariable(kLogonServicesSetting);
  // An empty stored value falls back to the default list, as if unset.
  if (stored && !stored->GetValue().empty()) list = stored->GetValue();
  // Tokens are split on spaces, commas or tabs and compared case-sensitively: list "sudo, login"
  // makes "login" CPUS_LOGON; any unlisted service falls through to CPUS_CREDUI.
  while (!list.empty()) {
    const std::size_t start = list.find_first_not_of(" ,\t");
    if (start == std::string_view::npos) break;
    list.remove_prefix(start);
    // find_first_of gives npos for the last token; clamping to the size takes the rest of the
    // list.
    const std::size_t end = std::min(list.find_first_of(" ,\t"), list.size());
    if (list.substr(0, end) == service) return platform::CPUS_LOGON;
    list.remove_prefix(end);
  }
  return platform::CPUS_CREDUI;
}

bool IsRemoteHost(std::string_view rhost) {
  return !(rhost.empty() || EqualIgnoringCase(rhost, "localhost") || rhost == "::1" ||
           rhost.starts_with("127."));
}

bool LidClosed(const fs::path& sysroot) {
  std::error_code ec;
  const fs::path lids = sysroot / "proc" / "acpi" / "button" / "lid";
  // The error_code form ends the loop quietly on a missing or unreadable folder, so no lid folder
  // means open.
  for (fs::directory_iterator it(lids, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "state");
    std::string line;
    if (std::getline(in, line) && line.find("closed") != std::string::npos) return true;
  }
  return false;
}

bool IsLocalDomain(std::string_view domain, std::string_view computerName) {
  return domain.empty() || domain == "." || EqualIgnoringCase(domain, computerName);
}

std::optional<AccountRefusal> CheckAccount(xml::XMLDocument& document, std::string_view user,
                                           std::string_view computerName,
                                           platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario) {
  // The worst refusal among the account's records names why; one record that passes is enough.
  std::optional<AccountRefusal> refusal = AccountRefusal::kNotRegistered;
  for (const auto& element : config::UsersElement(document).GetChildren()) {
    if (!element) continue;
    const config::AccountRecord record = config::ReadAccount(*element);
    if (record.user != user || !IsLocalDomain(record.domain, computerName)) continue;
    AccountRefusal here;
    if (record.IsDisabled()) {
      here = AccountRefusal::kDisabled;
    } else if (record.password.empty()) {
      here = AccountRefusal::kNoPassword;
    } else if (!Allows(record.application, scenario)) {
      here = AccountRefusal::kNotInScenario;
    } else {
      refusal.reset();
      break;
    }
    // Ranks refusals by enumerator order: the first matching record always replaces
    // kNotRegistered; later ones replace it only if greater.
    if (*refusal == AccountRefusal::kNotRegistered || here > *refusal) refusal = here;
  }
  // The credential-dialog switch is checked only once an account record has passed.
  if (!refusal && scenario == platform::CPUS_CREDUI &&
      config::ReadSetting(document, config::Setting::kCredUi) == 0) {
    return AccountRefusal::kCredUiOff;
  }
  return refusal;
}

std::string_view RefusalText(AccountRefusal refusal) {
  switch (refusal) {
    case AccountRefusal::kNotRegistered: return "the account is not registered for face logon";
    case AccountRefusal::kDisabled: return "the account's face logon is disabled";
    case AccountRefusal::kNoPassword: return "the account has no stored password";
    case AccountRefusal::kNotInScenario: return "the account's face logon is not allowed here";
    case AccountRefusal::kCredUiOff: return "face logon is not switched on for password dialogs";
  }
  // Reached only for a value outside the enumerators.
  return "the account may not log on with its face";
}

}  // namespace orvane::pam
