#pragma once
// The system log of the logon path: what the logon module and the host decided and what failed
// (camera, models, configuration, PAM), one line per event, to syslog's authentication facility
// (LOG_AUTHPRIV), where administrators look for logon records.
//
// Lines name accounts, never passwords: callers pass no secret here. Control characters in a
// line (an account name read from a file may hold a line feed) are written as "\xNN", so one
// event is always one line and no text can forge another entry.
#include <functional>
#include <string>
#include <string_view>

namespace orvane::platform {

enum class LogLevel {
  kInfo,     // a decision: a logon requested, verified or refused
  kWarning,  // something failed and the logon path goes on without it
  kError,    // something failed and the logon path stops
};

// Writes "<component>: <message>" to the system log with the authentication facility.
void LogAuth(LogLevel level, std::string_view component, std::string_view message);

// The line as written, control characters escaped.
std::string SystemLogLine(std::string_view component, std::string_view message);

// Hears every line before it goes to the system log (tests); an empty function stops that.
using SystemLogObserver = std::function<void(LogLevel level, std::string_view line)>;
void SetSystemLogObserverForTesting(SystemLogObserver observer);

}  // namespace orvane::platform
