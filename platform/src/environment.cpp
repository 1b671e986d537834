/*
 * Reads an environment variable through secure_getenv and treats unset and empty the same.
 */
#include <orvane/platform/environment.hpp>

#include <cstdlib>

namespace orvane::platform {

std::optional<std::string> EnvironmentSetting(std::string_view name) {
  const char* value = ::secure_getenv(std::string(name).c_str());
  // In a privilege-raising (secure) execution, secure_getenv yields null, so the setting counts as
  // absent.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace orvane::platform
