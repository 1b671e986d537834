#pragma once
// The terminal logon screen: shows the tiles of the installed face-logon provider, how
// recognition goes, and the outcome.
#include <orvane/host/host.hpp>

#include <chrono>
#include <iosfwd>
#include <string>

namespace orvane::host {

struct LogonScreenOptions {
  platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = platform::CPUS_LOGON;
  std::chrono::milliseconds timeLimit{60'000};
  // Unlock: the user whose session is locked (only that user's face unlocks it).
  std::string sessionUser;
};

// Exit statuses of orvane-logon.
inline constexpr int kExitLoggedOn = 0;      // verified logon (credential dialog: credentials returned)
inline constexpr int kExitNotLoggedOn = 1;   // refused, timed out, or no logon produced
inline constexpr int kExitUsage = 2;         // bad arguments
inline constexpr int kExitUnavailable = 3;   // the provider is not installed or does not take part

// Shows the tiles once and reports to `out`; returns the exit status.
int RunLogonScreen(const LogonScreenOptions& options, std::ostream& out);

}  // namespace orvane::host
