#pragma once
// The sessions of this computer's users, as systemd-logind keeps them: whose session an unlock
// screen unlocks.
#include <optional>
#include <span>
#include <string>

namespace orvane::platform {

// One user session as logind describes it.
struct SessionState {
  std::string user;
  bool locked = false;  // logind's LockedHint: the session's screen is locked
  bool active = false;  // the session in the foreground of its seat
};

// The user whose locked session an unlock is for: the one user with locked sessions, or, when
// sessions of several users are locked, the user of the one locked session that is active.
// Nothing when no session is locked or the choice is not clear.
std::optional<std::string> ChooseLockedSessionUser(std::span<const SessionState> sessions);

// ChooseLockedSessionUser for the sessions logind reports over the system bus. Nothing when
// logind cannot be reached (or this build has no logind support).
std::optional<std::string> LockedSessionUser();

}  // namespace orvane::platform
