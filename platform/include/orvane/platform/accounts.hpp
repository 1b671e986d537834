#pragma once
// Local accounts: the list of people who can log on to this computer, its name as an account
// domain, and the translation between account names and their security identifiers.
//
// Local accounts are the user database's entries whose uid lies within UID_MIN..UID_MAX of
// /etc/login.defs (1000..60000 when unset), so system and service accounts stay out. Users
// have the identifiers "S-1-22-1-<uid>" and groups "S-1-22-2-<gid>" (see sid.hpp); the domain
// of every local account is the computer's name.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace orvane::platform {

// ---------------------------------------------------------------------------------------------
// The computer

// This computer's name: its host name up to the first dot (empty when it has none).
std::string ComputerName();

// True for the domains that name this computer: empty, ".", the computer name and the full
// host name, compared without regard to letter case.
bool IsLocalDomain(std::string_view domain);

// Equality ignoring the case of the letters A to Z (account and host names).
bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept;

// ---------------------------------------------------------------------------------------------
// The local account list

struct UidRange {
  uid_t min = 1000;
  uid_t max = 60000;
};

// UID_MIN and UID_MAX from a login.defs file. A missing file, a missing or unreadable value
// (numbers may be decimal, octal with a leading 0 or hexadecimal with 0x, as shadow reads
// them), or a minimum above the maximum leaves the defaults. Comments (#) and blank lines are
// skipped; the last setting of a key counts.
UidRange ReadUidRange(const std::filesystem::path& login_defs);

// The names of the user database's accounts within `range`, in enumeration order, each name
// once. The first form asks the C library's user database (getpwent); the second reads a file
// in passwd format instead (for tests and tools that look at another system's accounts).
std::vector<std::string> EnumerateLocalAccounts(const UidRange& range);
std::vector<std::string> EnumerateLocalAccounts(const UidRange& range,
                                                const std::filesystem::path& passwd_file);

// The local account list of this program run, gathered on the first call and never refreshed.
// The environment variables ORVANE_LOGIN_DEFS and ORVANE_PASSWD_FILE name another login.defs
// and a passwd-format file to use instead of /etc/login.defs and the user database.
const std::vector<std::string>& LocalAccountList();

// The group database's groups whose gid lies within `range`, in enumeration order, each name
// once, with their identifiers ("S-1-22-2-<gid>"): the local groups an administrator may pick
// beside the local accounts (Debian gives users and their groups the same default range).
struct LocalGroup {
  std::string name;
  std::string sid;
};
std::vector<LocalGroup> EnumerateLocalGroups(const UidRange& range);

// ---------------------------------------------------------------------------------------------
// Names and security identifiers

enum class SidNameUse { User, Group };

struct AccountName {
  std::string name;
  std::string domain;  // the computer name
  SidNameUse use = SidNameUse::User;
};

struct AccountSid {
  std::string sid;
  std::string domain;  // the computer name
  SidNameUse use = SidNameUse::User;
};

// The account a user or group identifier names, or nothing when the text is no such
// identifier or the account does not exist.
std::optional<AccountName> LookupAccountSid(std::string_view sid);

// The identifier of a user, or else of a group, named `name`, which may be qualified as
// "DOMAIN\name". Nothing when the account does not exist or the domain is not this computer.
std::optional<AccountSid> LookupAccountName(std::string_view name);

}  // namespace orvane::platform
