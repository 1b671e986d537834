#pragma once
// Security identifiers of users and groups in the standard string form.
//
// Local Unix users and groups have the well-known identifiers "S-1-22-1-<uid>" and
// "S-1-22-2-<gid>". The token user is the effective user of the calling process.
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace orvane::platform {

std::string UserSidString(uid_t uid);    // "S-1-22-1-<uid>"
std::string GroupSidString(gid_t gid);   // "S-1-22-2-<gid>"

// The identifier of the user this process acts as (its effective user).
std::string GetTokenUserSidString();

// The uid or gid named by a string SID, or nothing when the text is not exactly the user
// (group) form: upper-case "S-1-22-1-" ("S-1-22-2-") followed by a decimal number without
// sign, spaces or leading zeros that fits a 32-bit id and is not the reserved id 4294967295.
std::optional<uid_t> UserIdFromSidString(std::string_view sid);
std::optional<gid_t> GroupIdFromSidString(std::string_view sid);

}  // namespace orvane::platform
