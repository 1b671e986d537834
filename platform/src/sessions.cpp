/*
 * Finds the user whose locked desktop session should be dealt with, and asks systemd-logind to
 * lock the calling process's own session. With logind support, session lists and locks go over the
 * system D-Bus through sd-bus. RAII wrappers release the bus, the reply and the error on every
 * return. Without logind support, LockedSessionUser returns nothing and LockOwnSession reports
 * kNoSession. ChooseLockedSessionUser holds the choice itself and needs no bus.
 */
#include <orvane/platform/sessions.hpp>

#include <memory>
#include <vector>

#ifdef ORVANE_HAVE_LOGIND
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#endif

#include <cstdlib>
#include <cstring>

namespace orvane::platform {

// Only locked sessions with a user count. When they all belong to one user, that user is returned
// even if none is active; with several users, only a single active locked session decides.
// Example: alice locked plus bob locked and active gives bob. Alice and bob both locked and
// inactive gives nothing, as does a list with no locked session.
std::optional<std::string> ChooseLockedSessionUser(std::span<const SessionState> sessions) {
  std::optional<std::string> onlyUser;
  bool severalUsers = false;
  std::optional<std::string> activeUser;
  int activeLocked = 0;
  for (const SessionState& session : sessions) {
    if (!session.locked || session.user.empty()) continue;
    if (!onlyUser) {
      onlyUser = session.user;
    } else if (*onlyUser != session.user) {
      severalUsers = true;
    }
    if (session.active) {
      activeUser = session.user;
      ++activeLocked;
    }
  }
  if (!severalUsers) return onlyUser;
  if (activeLocked == 1) return activeUser;
  return std::nullopt;
}

#ifdef ORVANE_HAVE_LOGIND
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

struct BusUnref {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};

class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error_); }
  sd_bus_error* get() noexcept { return &error_; }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// Any bus or type error reads as false, so a session whose LockedHint cannot be read counts as
// unlocked.
bool BooleanProperty(sd_bus* bus, const char* path, const char* name) {
  BusError error;
  int value = 0;
  return sd_bus_get_property_trivial(bus, kLogind, path, kSessionInterface, name, error.get(), 'b',
                                     &value) >= 0 &&
         value != 0;
}

std::optional<std::vector<SessionState>> LogindSessions() {
  sd_bus* rawBus = nullptr;
  if (sd_bus_open_system(&rawBus) < 0) return std::nullopt;
  const std::unique_ptr<sd_bus, BusUnref> bus(rawBus);
  BusError error;
  sd_bus_message* rawReply = nullptr;
  if (sd_bus_call_method(bus.get(), kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "ListSessions", error.get(), &rawReply, "") < 0) {
    return std::nullopt;
  }
  const std::unique_ptr<sd_bus_message, MessageUnref> reply(rawReply);
  // Each ListSessions entry is (id, uid, user, seat, object path). The path is then used to read
  // the session's LockedHint and Active properties.
  if (sd_bus_message_enter_container(reply.get(), 'a', "(susso)") < 0) return std::nullopt;
  std::vector<SessionState> sessions;
  const char* id = nullptr;
  std::uint32_t uid = 0;
  const char* user = nullptr;
  const char* seat = nullptr;
  const char* path = nullptr;
  // The loop stops at the end of the array and also on a read error; in that case the sessions
  // read so far are returned.
  while (sd_bus_message_read(reply.get(), "(susso)", &id, &uid, &user, &seat, &path) > 0) {
    sessions.push_back(
        {user, BooleanProperty(bus.get(), path, "LockedHint"), BooleanProperty(bus.get(), path, "Active")});
  }
  return sessions;
}

}  // namespace

std::optional<std::string> LockedSessionUser() {
  const auto sessions = LogindSessions();
  if (!sessions) return std::nullopt;
  return ChooseLockedSessionUser(*sessions);
}

SessionLockResult LockOwnSession() {
  char* rawSession = nullptr;
  // Pid 0 means the calling process. The negative return is an errno value, hence strerror(-r).
  if (const int r = sd_pid_get_session(0, &rawSession); r < 0) {
    return {SessionLock::kNoSession,
            std::string("this process belongs to no session: ") + std::strerror(-r)};
  }
  // The session string from sd-login is released with free.
  const std::unique_ptr<char, decltype(&std::free)> session(rawSession, &std::free);
  sd_bus* rawBus = nullptr;
  if (const int r = sd_bus_open_system(&rawBus); r < 0) {
    return {SessionLock::kNoSession, std::string("the system bus cannot be reached: ") + std::strerror(-r)};
  }
  const std::unique_ptr<sd_bus, BusUnref> bus(rawBus);
  BusError error;
  sd_bus_message* rawReply = nullptr;
  const int r = sd_bus_call_method(bus.get(), kLogind, "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "LockSession", error.get(), &rawReply,
                                   "s", session.get());
  // Owns the reply even when the call fails; unique_ptr never passes a null pointer to its
  // deleter.
  const std::unique_ptr<sd_bus_message, MessageUnref> reply(rawReply);
  if (r < 0) {
    // logind's own error text is preferred over the errno string.
    const char* why = error.get()->message != nullptr ? error.get()->message : std::strerror(-r);
    // No logind on the bus is the same as no logind at all.
    if (sd_bus_error_has_name(error.get(), SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        sd_bus_error_has_name(error.get(), SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
      return {SessionLock::kNoSession, std::string("systemd-logind is not running: ") + why};
    }
    return {SessionLock::kFailed, "session " + std::string(session.get()) + ": " + why};
  }
  return {SessionLock::kLocked, "session " + std::string(session.get())};
}
#else
std::optional<std::string> LockedSessionUser() { return std::nullopt; }
SessionLockResult LockOwnSession() {
  return {SessionLock::kNoSession, "built without systemd-logind support"};
}
#endif

}  // namespace orvane::platform
