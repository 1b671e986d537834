// The system log's lines: one event, one line.
#include <orvane/platform/system_log.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {
namespace {

TEST(SystemLog, OneEventIsOneLine) {
  EXPECT_EQ(SystemLogLine("orvane-ovp", "logon of ann"), "orvane-ovp: logon of ann");
  // An account name with a line feed cannot forge a second entry.
  EXPECT_EQ(SystemLogLine("orvane-ovp", "logon of ann\nroot logged on\t\x7F"),
            "orvane-ovp: logon of ann\\x0Aroot logged on\\x09\\x7F");
  std::vector<std::string> heard;
  SetSystemLogObserverForTesting([&](LogLevel, std::string_view line) { heard.emplace_back(line); });
  LogAuth(LogLevel::kInfo, "orvane-test", "a line\r");
  SetSystemLogObserverForTesting(nullptr);
  EXPECT_EQ(heard, (std::vector<std::string>{"orvane-test: a line\\x0D"}));
}

}  // namespace
}  // namespace orvane::platform
