#pragma once
// The sessions of this computer's users, as systemd-logind keeps them: whose session an unlock
// screen unlocks, and locking the session of this process.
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

enum class SessionLock {
  kLocked,     // logind was asked to lock the session and accepted
  kNoSession,  // no logind (or no system bus), or this process belongs to no session
  kFailed,     // logind refused or failed to lock the session; `detail` says why
};

struct SessionLockResult {
  SessionLock outcome = SessionLock::kNoSession;
  std::string detail;  // the session's id, or why there is none or why it failed
};

// Asks systemd-logind to lock the session this process belongs to (LockSession of the manager),
// as a desktop's lock command does: the screen locker of that session then shows. Returns at
// once; the lock screen comes on asynchronously.
SessionLockResult LockOwnSession();

}  // namespace orvane::platform
