/*
 * Turns uids and gids into SID-style strings under fixed user and group prefixes, and parses such
 * strings back. Parsing accepts only the canonical digits that std::to_string writes, so a
 * formatted id reads back as the same number. Example: "S-1-22-1-1000" gives uid 1000, while
 * "S-1-22-1-01" or a group prefix given to UserIdFromSidString is refused.
 */
#include <orvane/platform/sid.hpp>

#include <charconv>
#include <cstdint>
#include <limits>
#include <unistd.h>

namespace orvane::platform {
namespace {

constexpr std::string_view kUserPrefix = "S-1-22-1-";
constexpr std::string_view kGroupPrefix = "S-1-22-2-";

// (uid_t)-1 and (gid_t)-1 mean "no id" to the C library; they never name a real account.
constexpr std::uint32_t kReservedId = std::numeric_limits<std::uint32_t>::max();

std::optional<std::uint32_t> IdAfterPrefix(std::string_view sid, std::string_view prefix) {
  if (!sid.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = sid.substr(prefix.size());
  // Ten digits cover 4294967295, and with a 64-bit value no accepted string can overflow.
  // 4294967296 parses and is then refused below.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  // A leading zero is refused so that each id has one spelling; "0" alone is allowed.
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Refuses the reserved value as well as anything larger.
  if (value >= kReservedId) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Makes sure the casts from the 32-bit value to uid_t and gid_t lose nothing.
static_assert(sizeof(uid_t) == sizeof(std::uint32_t) && sizeof(gid_t) == sizeof(std::uint32_t));

std::string UserSidString(uid_t uid) { return std::string(kUserPrefix) + std::to_string(uid); }

std::string GroupSidString(gid_t gid) { return std::string(kGroupPrefix) + std::to_string(gid); }

std::string GetTokenUserSidString() { return UserSidString(::geteuid()); }

std::optional<uid_t> UserIdFromSidString(std::string_view sid) {
  const auto id = IdAfterPrefix(sid, kUserPrefix);
  if (!id) return std::nullopt;
  return static_cast<uid_t>(*id);
}

std::optional<gid_t> GroupIdFromSidString(std::string_view sid) {
  const auto id = IdAfterPrefix(sid, kGroupPrefix);
  if (!id) return std::nullopt;
  return static_cast<gid_t>(*id);
}

}  // namespace orvane::platform
