/*
 * Formats authentication messages as one escaped line and sends them to the system log under
 * LOG_AUTHPRIV. SystemLogLine joins component and message with ": " after escaping both. LogAuth
 * builds that line, gives it to the observer set by SetSystemLogObserverForTesting if one is set,
 * then to syslog. The observer sits in a function-local static guarded by its own mutex.
 */
#include <orvane/platform/system_log.hpp>

#include <cstdio>
#include <mutex>

#include <syslog.h>

namespace orvane::platform {
namespace {

std::mutex& ObserverMutex() {
  static std::mutex mutex;
  return mutex;
}

SystemLogObserver& Observer() {
  static SystemLogObserver observer;
  return observer;
}

int Priority(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo: return LOG_INFO;
    case LogLevel::kWarning: return LOG_WARNING;
    case LogLevel::kError: return LOG_ERR;
  }
  return LOG_ERR;
}

void AppendEscaped(std::string& line, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes and DEL become \xNN, so a newline 0x0A is written as the four characters \x0A
    // and cannot split the entry into two log lines.
    if (byte < 0x20 || byte == 0x7F) {
      // Five bytes hold the four characters plus the terminating NUL.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
}

}  // namespace

std::string SystemLogLine(std::string_view component, std::string_view message) {
  std::string line;
  line.reserve(component.size() + message.size() + 2);
  AppendEscaped(line, component);
  line += ": ";
  AppendEscaped(line, message);
  return line;
}

void LogAuth(LogLevel level, std::string_view component, std::string_view message) {
  const std::string line = SystemLogLine(component, message);
  SystemLogObserver observer;
  {
    std::lock_guard lock(ObserverMutex());
    // The observer is copied under the lock and called after it, so a slow observer never holds
    // the mutex.
    observer = Observer();
  }
  if (observer) observer(level, line);
  // The text goes in as an argument, never as the format.
  ::syslog(LOG_AUTHPRIV | Priority(level), "%s", line.c_str());
}

void SetSystemLogObserverForTesting(SystemLogObserver observer) {
  std::lock_guard lock(ObserverMutex());
  Observer() = std::move(observer);
}

}  // namespace orvane::platform
