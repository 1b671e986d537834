/*
 * Tests form encoding and decoding, the download progress line and percentage, and SafeExitGate.
 * EncodeForm percent-encodes every reserved byte, including '/' and '%', and refuses an item or a
 * whole body over its limit. DecodeForm refuses broken escapes, reads '+' as a space, skips empty
 * pairs and gives a key without '=' an empty value.
 */
#include <orvane/update/form.hpp>
#include <orvane/update/progress.hpp>

#include <gtest/gtest.h>

using namespace orvane::update;

TEST(Form, EncodesEveryValueAndJoinsWithoutTrailingAmpersand) {
  const auto body = EncodeForm({{"f1", "a.exe"}, {"f2", "b c&d=e"}, {"f3", "x/y%z\xc3\xa9"}});
  ASSERT_TRUE(body);
  // Non-ASCII bytes are escaped one by one, so \xc3\xa9 becomes %C3%A9.
  EXPECT_EQ(*body, "f1=a.exe&f2=b%20c%26d%3De&f3=x%2Fy%25z%C3%A9");
  EXPECT_EQ(DecodeForm(*body), (FormItems{{"f1", "a.exe"}, {"f2", "b c&d=e"}, {"f3", "x/y%z\xc3\xa9"}}));
  EXPECT_EQ(EncodeForm({}), "");
}

TEST(Form, RefusesWhatTheProtocolCannotCarry) {
  // kMaxFormItemChars is inclusive: exactly that many characters pass and one more fails.
  EXPECT_FALSE(EncodeForm({{"f1", std::string(kMaxFormItemChars + 1, 'a')}}));
  EXPECT_TRUE(EncodeForm({{"f1", std::string(kMaxFormItemChars, 'a')}}));
  FormItems many;
  // Each item fits, but 1200 items of about 903 characters come to over a million, and the whole
  // body is refused.
  for (int i = 0; i < 1200; ++i) many.emplace_back("f", std::string(900, 'a'));
  EXPECT_FALSE(EncodeForm(many));
  for (const char* bad : {"a=%", "a=%4", "a=%zz", "%g1=b"}) EXPECT_FALSE(DecodeForm(bad)) << bad;
  EXPECT_EQ(DecodeForm("a=1+2&&b&c="), (FormItems{{"a", "1 2"}, {"b", ""}, {"c", ""}}));
}

TEST(Progress, DownloadLineAndPercentNeverDivideByZero) {
  struct Case {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    std::optional<std::string> line;
    std::optional<int> percent;
  };
  // KB is bytes / 1024 rounded down, so 5000 gives 4 and 2047 gives 1. The percent 2047 * 100 /
  // 10240 is 19.99, rounded down to 19, and is capped at 100 when more than the total arrives. A
  // total of 0 still gives a line but no percent.
  const Case cases[] = {
      {0, std::nullopt, std::nullopt, std::nullopt},
      {5000, 0, "Downloading updates ... 4/0 KB", std::nullopt},
      {2047, 10240, "Downloading updates ... 1/10 KB", 19},
      {10240, 10240, "Downloading updates ... 10/10 KB", 100},
      {20000, 10240, "Downloading updates ... 19/10 KB", 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DownloadLine(c.received, c.total), c.line) << c.received;
    EXPECT_EQ(DownloadPercent(c.received, c.total), c.percent) << c.received;
  }
}

// WaitUntilIdle must block while any hold from TryEnter lives. Once it returns, the gate is closed
// and refuses new holds.
TEST(SafeExitGate, WaitsForEveryHoldThenRefusesNewOnes) {
  SafeExitGate gate;
  auto hold = gate.TryEnter();
  ASSERT_TRUE(hold);
  std::atomic<bool> closed{false};
  std::thread waiter([&] {
    gate.WaitUntilIdle();
    closed = true;
  });
  // The 20 ms pause gives the waiter time to return early if it wrongly ignored the hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed);
  hold.reset();
  waiter.join();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(gate.Closed());
  EXPECT_FALSE(gate.TryEnter());
}
