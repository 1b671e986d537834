#include <orvane/platform/sessions.hpp>

#include <memory>
#include <vector>

#ifdef ORVANE_HAVE_LOGIND
#include <systemd/sd-bus.h>
#endif

namespace orvane::platform {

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
  if (sd_bus_message_enter_container(reply.get(), 'a', "(susso)") < 0) return std::nullopt;
  std::vector<SessionState> sessions;
  const char* id = nullptr;
  std::uint32_t uid = 0;
  const char* user = nullptr;
  const char* seat = nullptr;
  const char* path = nullptr;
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
#else
std::optional<std::string> LockedSessionUser() { return std::nullopt; }
#endif

}  // namespace orvane::platform
