/*
 * Tests ReadUidRange on login.defs-style files, EnumerateLocalAccounts on passwd-style files and
 * the user database, EnumerateLocalGroups, ComputerName with IsLocalDomain, EqualsIgnoringCase,
 * and account lookups by SID and by name. Each file-based case writes its content to a TempFile
 * and hands that path to the function under test, so no system file is read. The database-based
 * tests check results against getpwnam, getgrnam and getgrgid rather than against fixed names.
 */
#include <orvane/platform/accounts.hpp>
#include <orvane/platform/sid.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <set>
#include <string>
#include <unistd.h>

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

// Owns a uniquely named file under /tmp that holds the given content and is removed when the
// object is destroyed. Copying is deleted so that only one object ever removes the file.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char pattern[] = "/tmp/orvane-acct-XXXXXX";
    // mkstemp replaces the XXXXXX in pattern in place, so pattern holds the real file name
    // afterwards. The descriptor is only used to create the file, which is then reopened through
    // ofstream.
    const int fd = ::mkstemp(pattern);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = pattern;
    // Binary mode writes the bytes unchanged, so the CR LF and junk cases reach the parser as
    // written.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { fs::remove(path_); }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Every value that cannot be used falls back to the defaults 1000 and 60000. Octal and hexadecimal
// are accepted, so 01750 is 1000 and 0xEA60 is 60000. A minimum above the maximum resets both
// values, and quoted numbers, trailing blanks and CR are tolerated.
TEST(ReadUidRange, ReadsLoginDefsRobustly) {
  struct Case {
    const char* what;
    const char* content;
    uid_t min;
    uid_t max;
  };
  const Case cases[] = {
      {"empty file", "", 1000, 60000},
      {"Debian's file",
       "# comment\nMAIL_DIR /var/mail\nUID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\nSYS_UID_MAX 999\n",
       1000, 60000},
      {"other values", "UID_MIN 500\nUID_MAX 1500\n", 500, 1500},
      {"only the minimum", "UID_MIN 2000\n", 2000, 60000},
      {"octal and hexadecimal", "UID_MIN 01750\nUID_MAX 0xEA60\n", 1000, 60000},
      {"quoted and CR LF", "UID_MIN \"1200\"\r\nUID_MAX 1300 \r\n", 1200, 1300},
      {"last setting counts", "UID_MIN 1100\nUID_MIN 1200\n", 1200, 60000},
      {"commented out", "#UID_MIN 5\n  # UID_MAX 6\n", 1000, 60000},
      {"garbage values", "UID_MIN ten\nUID_MAX 12abc\n", 1000, 60000},
      {"negative value", "UID_MIN -5\n", 1000, 60000},
      {"too large", "UID_MAX 4294967295\n", 1000, 60000},
      {"key without value", "UID_MIN\nUID_MAX \n", 1000, 60000},
      {"similar keys", "SUB_UID_MIN 100000\nUID_MINIMUM 3\n", 1000, 60000},
      {"minimum above maximum", "UID_MIN 5000\nUID_MAX 4000\n", 1000, 60000},
      {"binary junk", "\x01\x02\xff\nUID_MIN\x00 7\n", 1000, 60000},
  };
  // Each case gets its own file, which is removed at the end of that iteration.
  for (const Case& c : cases) {
    const TempFile file(c.content);
    const UidRange range = ReadUidRange(file.path());
    EXPECT_EQ(range.min, c.min) << c.what;
    EXPECT_EQ(range.max, c.max) << c.what;
  }
  // A file that cannot be opened gives the same defaults as an empty one.
  const UidRange missing = ReadUidRange("/nonexistent/login.defs");
  EXPECT_EQ(missing.min, 1000u);
  EXPECT_EQ(missing.max, 60000u);
}

// Broken lines are skipped, a repeated name is kept only once (zoe), the case of names is kept,
// and results follow file order rather than name order.
TEST(EnumerateLocalAccounts, KeepsAccountsInRangeInFileOrder) {
  const TempFile passwd(
      "root:x:0:0:root:/root:/bin/bash\n"
      "zoe:x:1005:1005::/home/zoe:/bin/bash\n"
      "daemon:x:1:1::/:/usr/sbin/nologin\n"
      "adam:x:1000:1000::/home/adam:/bin/bash\n"
      "this line is broken\n"
      "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n"
      "edge:x:60000:60000::/home/edge:/bin/sh\n"
      "zoe:x:1005:1005::/home/zoe:/bin/bash\n"
      "Mixed.Case:x:1001:1001::/home/m:/bin/sh\n"
      "over:x:60001:60001::/home/over:/bin/sh\n");
  // With a default-constructed range, both ends count: edge at 60000 is kept, over at 60001 is
  // dropped, and root, daemon and nobody fall outside.
  EXPECT_EQ(EnumerateLocalAccounts(UidRange{}, passwd.path()),
            (std::vector<std::string>{"zoe", "adam", "edge", "Mixed.Case"}));
  // Both bounds are inclusive: Mixed.Case at 1001 and zoe at 1005 are kept, while adam at 1000 is
  // dropped.
  EXPECT_EQ(EnumerateLocalAccounts(UidRange{1001, 1005}, passwd.path()),
            (std::vector<std::string>{"zoe", "Mixed.Case"}));
  // A passwd file that cannot be read gives an empty list instead of an error.
  EXPECT_TRUE(EnumerateLocalAccounts(UidRange{}, "/nonexistent/passwd").empty());
}

// Names count down while uids count up, so the result must follow file order, and all 300 entries
// must come back with none cut off.
TEST(EnumerateLocalAccounts, ManyAccountsAreAllGathered) {
  std::string content;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "user" + std::to_string(299 - i);
    content += name + ":x:" + std::to_string(1000 + i) + ":100::/home/" + name + ":/bin/sh\n";
    expected.push_back(name);
  }
  const TempFile passwd(content);
  EXPECT_EQ(EnumerateLocalAccounts(UidRange{}, passwd.path()), expected);
}

// Without a path the system user database is read. Each returned name must map back to uid 0, and
// an empty result also passes.
TEST(EnumerateLocalAccounts, UserDatabaseGivesOnlyAccountsInRange) {
  const UidRange range{0, 0};
  const auto names = EnumerateLocalAccounts(range);
  // Only uid 0 is in range; the database may have more than one name for it.
  for (const std::string& name : names) {
    const passwd* entry = ::getpwnam(name.c_str());
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->pw_uid, 0u) << name;
  }
}

// For each range, every group returned must exist, have a gid inside the range, carry the SID
// "S-1-22-2-" followed by that gid, and appear once.
TEST(EnumerateLocalGroups, GroupDatabaseGivesGroupsInRangeOnceWithTheirSids) {
  const struct {
    const char* name;
    UidRange range;
  } cases[] = {{"root's group only", {0, 0}}, {"everything", {0, 4294967294u}}, {"nothing", {5, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LocalGroup> groups = EnumerateLocalGroups(c.range);
    std::set<std::string> seen;
    for (const LocalGroup& g : groups) {
      const group* entry = ::getgrnam(g.name.c_str());
      ASSERT_NE(entry, nullptr) << g.name;
      EXPECT_GE(entry->gr_gid, c.range.min) << g.name;
      EXPECT_LE(entry->gr_gid, c.range.max) << g.name;
      EXPECT_EQ(g.sid, "S-1-22-2-" + std::to_string(entry->gr_gid)) << g.name;
      EXPECT_TRUE(seen.insert(g.name).second) << g.name << " twice";
    }
    // When the range starts at 0 and gid 0 has an entry, that group must be among the results.
    if (c.range.min == 0 && ::getgrgid(0) != nullptr) {
      EXPECT_TRUE(seen.contains(::getgrgid(0)->gr_name));
    }
    // A range whose minimum is above its maximum matches nothing.
    if (c.range.min > c.range.max) {
      EXPECT_TRUE(groups.empty());
    }
  }
}

// The computer name has no dot. IsLocalDomain accepts the empty name, "." and the computer name in
// any letter case, and nothing else.
TEST(ComputerName, DomainsOfThisComputer) {
  const std::string name = ComputerName();
  EXPECT_EQ(name.find('.'), std::string::npos);
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_TRUE(IsLocalDomain(""));
  EXPECT_TRUE(IsLocalDomain("."));
  if (!name.empty()) {
    EXPECT_TRUE(IsLocalDomain(name));
    EXPECT_TRUE(IsLocalDomain(upper));
  }
  EXPECT_FALSE(IsLocalDomain("SOME-OTHER-DOMAIN-" + upper));
  EXPECT_FALSE(IsLocalDomain(".."));
  // The whole name must match, so a longer name with the computer name as its prefix is refused.
  EXPECT_FALSE(IsLocalDomain(name + "x"));
}

TEST(EqualsIgnoringCase, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(EqualsIgnoringCase("Alice", "aLICE"));
  EXPECT_TRUE(EqualsIgnoringCase("", ""));
  EXPECT_FALSE(EqualsIgnoringCase("alice", "alic"));
  EXPECT_FALSE(EqualsIgnoringCase("a@", "a`"));  // '@' and '`' differ by the case bit
  // '[' and '{' also differ only by the case bit, so only letters may be folded.
  EXPECT_FALSE(EqualsIgnoringCase("[", "{"));
}

// The effective user's SID resolves to its database name, with this computer as the domain. That
// name resolves back to the same SID whether it is bare, prefixed with ".\" or prefixed with the
// computer name.
TEST(LookupAccount, SidAndNameOfTheCurrentUser) {
  const passwd* me = ::getpwuid(::geteuid());
  // Without a database entry there is no name to compare, so the test is skipped.
  if (me == nullptr) GTEST_SKIP() << "this process's user has no database entry";
  const std::string name = me->pw_name;
  const auto account = LookupAccountSid(GetTokenUserSidString());
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->name, name);
  EXPECT_EQ(account->domain, ComputerName());
  EXPECT_EQ(account->use, SidNameUse::User);

  for (const std::string& qualified : {name, ".\\" + name, ComputerName() + "\\" + name}) {
    const auto sid = LookupAccountName(qualified);
    ASSERT_TRUE(sid.has_value()) << qualified;
    EXPECT_EQ(sid->sid, GetTokenUserSidString()) << qualified;
    EXPECT_EQ(sid->use, SidNameUse::User);
  }
  // A domain that is not this computer is refused, even when the user exists here.
  EXPECT_FALSE(LookupAccountName("ELSEWHERE-" + ComputerName() + "\\" + name).has_value());
}

// The SID that GroupSidString makes for the effective gid resolves to the group's database name
// with use Group.
TEST(LookupAccount, GroupSid) {
  const group* mine = ::getgrgid(::getegid());
  if (mine == nullptr) GTEST_SKIP() << "this process's group has no database entry";
  const auto account = LookupAccountSid(GroupSidString(::getegid()));
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->name, mine->gr_name);
  EXPECT_EQ(account->use, SidNameUse::Group);
}

// The refused SIDs include an empty string, a SID outside S-1-22, one with no number, a lowercase
// prefix, an unknown middle part, a leading zero and an id with no account. The refused names
// include an empty user after the domain separator and more than one separator.
TEST(LookupAccount, UnknownOrMalformedNamesGiveNothing) {
  for (const char* sid : {"", "S-1-5-32-544", "S-1-22-1-", "S-1-22-1-4294967294", "s-1-22-1-0",
                          "S-1-22-3-0", "S-1-22-1-01"}) {
    EXPECT_FALSE(LookupAccountSid(sid).has_value()) << sid;
  }
  for (const char* name : {"", "\\", ".\\", "no-such-user-orvane-test", "a\\b\\c"}) {
    EXPECT_FALSE(LookupAccountName(name).has_value()) << name;
  }
}

}  // namespace
}  // namespace orvane::platform
