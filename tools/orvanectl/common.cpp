/*
 * Shared helpers for the orvanectl commands, which report every failure by throwing CommandError
 * with an exit code, either kExitFailure or kExitUsage, and a message. The helpers open the
 * configuration and keep a single change transaction for the whole process. They also map account
 * change results to those two codes and save the configuration. Two text utilities complete the
 * set: one parses a plain decimal int, the other quotes text for display with escapes and a length
 * limit.
 */
#include "common.hpp"

#include <orvane/config/config.hpp>

#include <charconv>
#include <cstdio>

namespace orvane::orvanectl {

CommandError::CommandError(int exit_code, const std::string& message)
    : std::runtime_error(message), exit_code_(exit_code) {}

void Fail(const std::string& message) { throw CommandError(kExitFailure, message); }

void UsageError(const std::string& message) { throw CommandError(kExitUsage, message); }

xml::XMLDocument& OpenConfigurationOrFail() {
  const config::OpenOutcome outcome = config::OpenConfigurationWithOutcome();
  if (!outcome.opened) Fail(outcome.message);
  return config::ConfigurationDocument();
}

config::ConfigurationTransaction& OpenForChangeOrFail() {
  // A function-local static, created on the first call and reused afterwards, so every caller in
  // the process shares one transaction.
  static std::optional<config::ConfigurationTransaction> transaction;
  if (!transaction) transaction.emplace();
  if (!transaction->Ok()) Fail(transaction->Outcome().message);
  return *transaction;
}

void ChangeOrFail(const accounts::ChangeOutcome& outcome) {
  switch (outcome.result) {
    case accounts::ChangeResult::kDone: return;
    case accounts::ChangeResult::kNoSuchAccount:
    case accounts::ChangeResult::kEmptyUserName:
    // UsageError throws, so these cases never fall through into default.
    case accounts::ChangeResult::kDuplicateAccount: UsageError(outcome.message);
    default: Fail(outcome.message);
  }
}

void SaveConfigurationOrFail() {
  if (!config::SaveConfiguration()) Fail("could not write " + config::ConfigurationFile().string());
}

std::optional<int> ParseWholeNumber(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value, 10);
  // The whole text must be a base-10 int: "12a" leaves characters over, and "99999999999" is out
  // of range, so both give nullopt.
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string Quoted(std::string_view text, std::size_t max_bytes) {
  std::string out = "\"";
  std::size_t shown = text.size();
  if (shown > max_bytes) {
    shown = max_bytes;
    // Do not cut a UTF-8 sequence: back up to the start of the character.
    while (shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) --shown;
  }
  for (const char c : text.substr(0, shown)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      // Control bytes and DEL are shown as \xNN, for example a tab as \x09.
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
  // The "..." marks text that was cut.
  if (shown < text.size()) out += "...";
  return out;
}

}  // namespace orvane::orvanectl
