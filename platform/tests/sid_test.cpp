/*
 * Checks that user and group ids convert to SID strings S-1-22-1-<uid> and S-1-22-2-<gid> and
 * back, and that parsing refuses every variation of that form.
 */
#include <orvane/platform/sid.hpp>

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

using namespace orvane::platform;

TEST(Sid, StringFormsOfUsersAndGroups) {
  EXPECT_EQ(UserSidString(0), "S-1-22-1-0");
  EXPECT_EQ(UserSidString(1000), "S-1-22-1-1000");
  EXPECT_EQ(GroupSidString(4294967294u), "S-1-22-2-4294967294");
  EXPECT_EQ(GetTokenUserSidString(), "S-1-22-1-" + std::to_string(::geteuid()));
}

// The effective ids are used, so the round trip holds for whichever account runs the test.
TEST(Sid, TokenUserRoundTrips) {
  EXPECT_EQ(UserIdFromSidString(GetTokenUserSidString()), ::geteuid());
  EXPECT_EQ(GroupIdFromSidString(GroupSidString(::getegid())), ::getegid());
}

TEST(Sid, ParsingAcceptsOnlyTheExactForm) {
  struct Case {
    const char* text;
    std::optional<uid_t> user;
    std::optional<gid_t> group;
  };
  // Each text is parsed as both a user and a group SID, so each form answers only its own kind;
  // 4294967294 is the largest id accepted, and leading zeros, signs, spaces, hexadecimal and lower
  // case all fail.
  const Case cases[] = {
      {"S-1-22-1-0", 0u, std::nullopt},
      {"S-1-22-1-1000", 1000u, std::nullopt},
      {"S-1-22-2-100", std::nullopt, 100u},
      {"S-1-22-1-4294967294", 4294967294u, std::nullopt},
      {"S-1-22-1-4294967295", std::nullopt, std::nullopt},  // the C library's "no id"
      {"S-1-22-1-4294967296", std::nullopt, std::nullopt},
      {"S-1-22-1-99999999999", std::nullopt, std::nullopt},
      {"S-1-22-1-", std::nullopt, std::nullopt},
      {"S-1-22-1-01", std::nullopt, std::nullopt},
      {"S-1-22-1--1", std::nullopt, std::nullopt},
      {"S-1-22-1-+1", std::nullopt, std::nullopt},
      {"S-1-22-1- 1", std::nullopt, std::nullopt},
      {"S-1-22-1-1 ", std::nullopt, std::nullopt},
      {"S-1-22-1-1x", std::nullopt, std::nullopt},
      {"S-1-22-1-0x10", std::nullopt, std::nullopt},
      {"s-1-22-1-5", std::nullopt, std::nullopt},
      {"S-1-22-3-5", std::nullopt, std::nullopt},
      {"S-1-5-32-544", std::nullopt, std::nullopt},
      {"S-1-22-1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserIdFromSidString(c.text), c.user) << c.text;
    EXPECT_EQ(GroupIdFromSidString(c.text), c.group) << c.text;
  }
  using namespace std::string_view_literals;
  // A string_view literal keeps the trailing NUL in its length, so a parser stopping at the first
  // NUL would accept it.
  EXPECT_FALSE(UserIdFromSidString("S-1-22-1-1\0"sv).has_value()) << "embedded NUL";
}
