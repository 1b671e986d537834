#pragma once
// Helpers shared by the orvanectl commands: exit codes, errors, the configuration.
#include <orvane/accounts/account_changes.hpp>
#include <orvane/config/config.hpp>
#include <orvane/xml/xml.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane::orvanectl {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // the command could not do its job
inline constexpr int kExitUsage = 2;    // bad arguments or values; nothing was changed

// Thrown by a command that cannot go on; main prints "orvanectl: <message>" to standard error
// and exits with the code.
class CommandError : public std::runtime_error {
 public:
  CommandError(int exit_code, const std::string& message);
  [[nodiscard]] int ExitCode() const noexcept { return exit_code_; }

 private:
  int exit_code_;
};

[[noreturn]] void Fail(const std::string& message);        // exit code 1
[[noreturn]] void UsageError(const std::string& message);  // exit code 2

// Opens the configuration for reading (creating the folder and an empty config.xml on first
// use) and returns the document, or fails with a clear message when the folder cannot be made
// or trusted or config.xml cannot be read whole. Nothing is written to an existing file.
xml::XMLDocument& OpenConfigurationOrFail();
// Opens the configuration for a change: takes the writers' lock of the configuration folder,
// held until the process ends, and reads the file under it. Fails as OpenConfigurationOrFail.
config::ConfigurationTransaction& OpenForChangeOrFail();
// Saves the configuration document or fails (after OpenForChangeOrFail).
void SaveConfigurationOrFail();
// Fails with the outcome's message unless the account change succeeded; a refused change is
// a usage error (exit 2), a failure to store it a failure (exit 1).
void ChangeOrFail(const accounts::ChangeOutcome& outcome);

// A whole decimal integer: optional "-", then digits, within the int range. Nothing else
// (no spaces, "+", hexadecimal or trailing text).
std::optional<int> ParseWholeNumber(std::string_view text);

// Stored text made safe to print on one line in double quotes: control bytes, quotes and
// backslashes escaped, and cut after `max_bytes` bytes (at a character boundary) with "...".
std::string Quoted(std::string_view text, std::size_t max_bytes = 24);

}  // namespace orvane::orvanectl
