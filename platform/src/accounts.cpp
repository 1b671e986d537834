/*
 * Resolves local users and groups: it reads the UID range from a login.defs file, lists the
 * account names in that range from the user database or from a passwd file, and maps names to
 * S-1-22 SIDs and back through the reentrant lookup calls. A qualified name "DOMAIN\name" is
 * accepted only when DOMAIN is empty, "." or this host's short or full name. The getpwent and
 * getgrent walks share one process-wide cursor, so one mutex serialises them. LocalAccountList
 * builds its list once per process, from ORVANE_LOGIN_DEFS and ORVANE_PASSWD_FILE when they are
 * set.
 */
#include <orvane/platform/accounts.hpp>

#include <orvane/platform/environment.hpp>
#include <orvane/platform/sid.hpp>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <limits>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <unistd.h>
#include <unordered_set>

namespace orvane::platform {
namespace fs = std::filesystem;
namespace {

char LowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string HostName() {
  char buffer[256] = {};
  // Passing one byte less than the zeroed buffer keeps its last byte NUL, so a truncated name is
  // still terminated; on failure the result is empty.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return std::string(buffer);
}

// Strips spaces, tabs and carriage returns from both ends; an all-blank text gives an empty view.
std::string_view TrimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// A login.defs number: hexadecimal after 0x, octal after a leading 0, else decimal; the whole
// value must be a number that is a valid id.
std::optional<uid_t> ParseId(std::string_view text) {
  // Surrounding double quotes are dropped first. For example "0x3E8" is read in base 16 as 1000,
  // "0750" in base 8 as 488, and a lone "0" stays decimal as 0. "0x" falls to the octal branch and
  // fails on the "x".
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // (uid_t)-1 means "no id".
  if (value >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<uid_t>(value);
}

// Keeps the names whose uid lies in the inclusive range, in first-seen order. An empty name or a
// repeat of a name already kept is skipped.
class NameCollector {
 public:
  explicit NameCollector(const UidRange& range) : range_(range) {}
  void Add(const passwd& entry) {
    if (entry.pw_name == nullptr || *entry.pw_name == '\0') return;
    if (entry.pw_uid < range_.min || entry.pw_uid > range_.max) return;
    std::string name(entry.pw_name);
    if (seen_.insert(name).second) names_.push_back(std::move(name));
  }
  std::vector<std::string> Take() { return std::move(names_); }

 private:
  UidRange range_;
  std::unordered_set<std::string> seen_;
  std::vector<std::string> names_;
};

// getpwent walks one process-wide cursor.
std::mutex& UserDatabaseMutex() {
  static std::mutex mutex;
  return mutex;
}

// Runs a reentrant user or group database call with a buffer that grows while it is too small.
// The entry's strings live in `buffer`.
template <class Entry, class Call>
bool LookUp(Entry& entry, std::vector<char>& buffer, Call call) {
  // Starts at the size sysconf suggests for passwd entries (1024 when it gives none) and doubles
  // the size on each ERANGE, for at most 16 attempts: 1024 bytes grows to 32 MiB on the last try.
  // "Not found" (result null) and every other error give false.
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
  for (int attempt = 0; attempt < 16; ++attempt) {
    buffer.resize(size);
    Entry* result = nullptr;
    const int error = call(&entry, buffer.data(), buffer.size(), &result);
    if (error == 0) return result != nullptr;
    if (error != ERANGE) return false;
    size *= 2;
  }
  return false;
}

struct SplitName {
  std::string_view domain;
  std::string_view name;
  bool qualified = false;
};

// Splits at the first backslash only, so "PC\a\b" gives domain "PC" and name "a\b".
SplitName SplitAtBackslash(std::string_view text) {
  const auto slash = text.find('\\');
  if (slash == std::string_view::npos) return {{}, text, false};
  return {text.substr(0, slash), text.substr(slash + 1), true};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string ComputerName() {
  // Keeps the part of the host name before the first dot: "host.example.org" becomes "host".
  std::string host = HostName();
  const auto dot = host.find('.');
  if (dot != std::string::npos) host.resize(dot);
  return host;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// When the host name cannot be read, every domain except "" and "." counts as foreign.
bool IsLocalDomain(std::string_view domain) {
  if (domain.empty() || domain == ".") return true;
  const std::string host = HostName();
  if (host.empty()) return false;
  return EqualsIgnoringCase(domain, ComputerName()) || EqualsIgnoringCase(domain, host);
}

// ---------------------------------------------------------------------------------------------

UidRange ReadUidRange(const fs::path& login_defs) {
  // A key that never appears keeps its default. The last line for a key wins, so a later malformed
  // value puts that key back to its default. A min above max drops the whole range for the
  // defaults.
  const UidRange defaults;
  std::optional<uid_t> min;
  std::optional<uid_t> max;
  std::ifstream in(login_defs);
  std::string line;
  while (in && std::getline(in, line)) {
    const std::string_view text = TrimBlanks(line);
    if (text.empty() || text.front() == '#') continue;
    const auto gap = text.find_first_of(" \t");
    if (gap == std::string_view::npos) continue;
    const std::string_view key = text.substr(0, gap);
    const std::string_view value = TrimBlanks(text.substr(gap + 1));
    if (key == "UID_MIN") {
      min = ParseId(value);
    } else if (key == "UID_MAX") {
      max = ParseId(value);
    }
  }
  UidRange range{min.value_or(defaults.min), max.value_or(defaults.max)};
  if (range.min > range.max) return defaults;
  return range;
}

std::vector<std::string> EnumerateLocalAccounts(const UidRange& range) {
  NameCollector names(range);
  // The lock is held from setpwent to endpwent, so another walk cannot move the shared cursor in
  // between.
  const std::lock_guard lock(UserDatabaseMutex());
  ::setpwent();
  while (const passwd* entry = ::getpwent()) names.Add(*entry);
  ::endpwent();
  return names.Take();
}

std::vector<std::string> EnumerateLocalAccounts(const UidRange& range,
                                                const fs::path& passwd_file) {
  NameCollector names(range);
  // The "e" mode (a glibc extension) opens the file close-on-exec. A file that cannot be opened
  // gives an empty list.
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(passwd_file.c_str(), "re"),
                                                   &std::fclose);
  if (!file) return {};
  passwd entry{};
  std::vector<char> buffer(4096);
  for (;;) {
    passwd* result = nullptr;
    const int error = ::fgetpwent_r(file.get(), &entry, buffer.data(), buffer.size(), &result);
    if (error == ERANGE) {
      // The line did not fit; the C library steps back so that it is read again.
      if (buffer.size() >= (1u << 20)) break;
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // The end of the file and any other error both end the walk.
    if (error != 0 || result == nullptr) break;
    names.Add(entry);
  }
  return names.Take();
}

std::vector<LocalGroup> EnumerateLocalGroups(const UidRange& range) {
  std::vector<LocalGroup> groups;
  const std::lock_guard lock(UserDatabaseMutex());
  ::setgrent();
  while (const group* entry = ::getgrent()) {
    // Group ids are filtered by the same inclusive range as user ids. A group name seen twice
    // keeps its first gid.
    if (entry->gr_name == nullptr || entry->gr_gid < range.min || entry->gr_gid > range.max) continue;
    const std::string name(entry->gr_name);
    const auto same = [&](const LocalGroup& g) { return g.name == name; };
    if (std::none_of(groups.begin(), groups.end(), same)) {
      groups.push_back({name, GroupSidString(entry->gr_gid)});
    }
  }
  ::endgrent();
  return groups;
}

const std::vector<std::string>& LocalAccountList() {
  // The function-local static is initialised only once and is thread-safe, so environment changes
  // after the first call have no effect.
  static const std::vector<std::string> accounts = [] {
    const auto defs = EnvironmentSetting("ORVANE_LOGIN_DEFS");
    const auto passwd_file = EnvironmentSetting("ORVANE_PASSWD_FILE");
    const UidRange range = ReadUidRange(defs ? fs::path(*defs) : fs::path("/etc/login.defs"));
    if (passwd_file) return EnumerateLocalAccounts(range, *passwd_file);
    return EnumerateLocalAccounts(range);
  }();
  return accounts;
}

// ---------------------------------------------------------------------------------------------

std::optional<AccountName> LookupAccountSid(std::string_view sid) {
  // A user SID is tried before a group SID, and both report the short computer name as their
  // domain. A SID of any other form, or an id with no entry, gives nothing.
  if (const auto uid = UserIdFromSidString(sid)) {
    passwd entry{};
    std::vector<char> buffer;
    if (!LookUp(entry, buffer, [&](passwd* e, char* b, std::size_t n, passwd** r) {
          return ::getpwuid_r(*uid, e, b, n, r);
        })) {
      return std::nullopt;
    }
    return AccountName{entry.pw_name, ComputerName(), SidNameUse::User};
  }
  if (const auto gid = GroupIdFromSidString(sid)) {
    group entry{};
    std::vector<char> buffer;
    if (!LookUp(entry, buffer, [&](group* e, char* b, std::size_t n, group** r) {
          return ::getgrgid_r(*gid, e, b, n, r);
        })) {
      return std::nullopt;
    }
    return AccountName{entry.gr_name, ComputerName(), SidNameUse::Group};
  }
  return std::nullopt;
}

std::optional<AccountSid> LookupAccountName(std::string_view qualified) {
  const SplitName split = SplitAtBackslash(qualified);
  if (split.qualified && !IsLocalDomain(split.domain)) return std::nullopt;
  // An embedded NUL is refused because c_str() would cut the name there.
  if (split.name.empty() || split.name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string name(split.name);
  std::vector<char> buffer;
  passwd user{};
  // The user database is asked first, so a name that is both a user and a group resolves to the
  // user; the group lookup reuses the same buffer.
  if (LookUp(user, buffer, [&](passwd* e, char* b, std::size_t n, passwd** r) {
        return ::getpwnam_r(name.c_str(), e, b, n, r);
      })) {
    return AccountSid{UserSidString(user.pw_uid), ComputerName(), SidNameUse::User};
  }
  group grp{};
  if (LookUp(grp, buffer, [&](group* e, char* b, std::size_t n, group** r) {
        return ::getgrnam_r(name.c_str(), e, b, n, r);
      })) {
    return AccountSid{GroupSidString(grp.gr_gid), ComputerName(), SidNameUse::Group};
  }
  return std::nullopt;
}

}  // namespace orvane::platform
