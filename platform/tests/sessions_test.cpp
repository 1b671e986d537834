// Whose locked session an unlock is for.
#include <orvane/platform/sessions.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {
namespace {

TEST(LockedSession, TheUnlockIsForTheOneLockedUser) {
  struct Case {
    const char* name;
    std::vector<SessionState> sessions;
    std::optional<std::string> user;
  };
  // Each session is a user name, then locked, then active; several locked users resolve only
  // through the active one, and a nameless session yields nobody.
  const std::vector<Case> cases = {
      {"no session", {}, std::nullopt},
      {"nothing locked", {{"ann", false, true}}, std::nullopt},
      {"one locked", {{"ann", true, false}, {"ben", false, true}}, "ann"},
      {"two locked sessions of one user", {{"ann", true, false}, {"ann", true, true}}, "ann"},
      {"two users locked, one active", {{"ann", true, false}, {"ben", true, true}}, "ben"},
      {"two users locked, none active", {{"ann", true, false}, {"ben", true, false}}, std::nullopt},
      {"a session without a user name", {{"", true, true}}, std::nullopt},
  };
  // The case name labels any failure, and EXPECT_EQ lets the loop go on to the remaining cases.
  for (const Case& c : cases) EXPECT_EQ(ChooseLockedSessionUser(c.sessions), c.user) << c.name;
}

}  // namespace
}  // namespace orvane::platform
