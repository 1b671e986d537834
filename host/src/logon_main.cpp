// orvane-logon: the logon screen of this platform, in the terminal. Loads the installed
// face-logon provider through its registration, shows its tiles and logs the recognised
// account on (the logon is verified through PAM).
//
//   orvane-logon [--scenario logon|unlock|credui] [--time-limit SECONDS] [--session-user NAME]
//
// The process holds a clear password while a logon is verified: it is never dumped, and its
// secret buffers stay out of dumps and swap.
#include "logon_screen.hpp"

#include <orvane/platform/secret_string.hpp>
#include <orvane/platform/sessions.hpp>
#include <orvane/platform/system_log.hpp>

#include <CLI/CLI.hpp>

#include <iostream>
#include <map>
#include <string>

int main(int argc, char** argv) {
  using namespace orvane::host;
  namespace platform = orvane::platform;
  if (!platform::ProtectProcessSecrets()) {
    platform::LogAuth(platform::LogLevel::kWarning, "orvane-logon",
                      "core dumps of this process could not be turned off");
  }
  CLI::App app("Shows the face-logon tiles and logs the recognised account on.", "orvane-logon");
  std::string scenario = "logon";
  double seconds = 60;
  app.add_option("--scenario", scenario, "logon, unlock or credui (the credential dialog)")
      ->check(CLI::IsMember({"logon", "unlock", "credui"}));
  app.add_option("--time-limit", seconds, "Seconds to wait for a face")->check(CLI::Range(0.1, 86400.0));
  std::string sessionUser;
  app.add_option("--session-user", sessionUser,
                 "Unlock: the user whose session is locked (default: asked of systemd-logind)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }

  static const std::map<std::string, orvane::platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO> kScenarios = {
      {"logon", orvane::platform::CPUS_LOGON},
      {"unlock", orvane::platform::CPUS_UNLOCK_WORKSTATION},
      {"credui", orvane::platform::CPUS_CREDUI}};
  LogonScreenOptions options;
  options.scenario = kScenarios.at(scenario);
  options.timeLimit = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  if (options.scenario == orvane::platform::CPUS_UNLOCK_WORKSTATION) {
    if (sessionUser.empty()) sessionUser = platform::LockedSessionUser().value_or("");
    if (sessionUser.empty()) {
      std::cout << "No locked session was found: there is nothing to unlock.\n";
      platform::LogAuth(platform::LogLevel::kWarning, "orvane-logon", "unlock: no locked session was found");
      return kExitUnavailable;
    }
    options.sessionUser = sessionUser;
  }
  try {
    return RunLogonScreen(options, std::cout);
  } catch (const std::exception& e) {
    std::cerr << "orvane-logon: " << e.what() << '\n';
    return kExitNotLoggedOn;
  }
}
