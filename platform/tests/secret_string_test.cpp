// Secret texts leave no copy behind, and the helpers around them.
#include <orvane/platform/lsa.hpp>
#include <orvane/platform/secret_string.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

// The bytes of `text` as UTF-16 code units in memory.
std::vector<std::byte> BytesOf(std::u16string_view text) {
  const auto* first = reinterpret_cast<const std::byte*>(text.data());
  return {first, first + text.size() * sizeof(char16_t)};
}

bool Holds(std::span<const std::byte> storage, std::span<const std::byte> pattern) {
  return std::search(storage.begin(), storage.end(), pattern.begin(), pattern.end()) != storage.end();
}

// Moves a text holding `secret` out of one object's storage into another's and destroys both;
// true when either storage still holds the secret (without its first unit, which a moved-from
// short string overwrites with its terminator).
template <class Text>
bool MoveLeavesACopy(std::u16string_view secret) {
  alignas(Text) std::byte source[sizeof(Text)];
  alignas(Text) std::byte target[sizeof(Text)];
  auto* from = new (source) Text(secret);
  auto* to = new (target) Text(std::move(*from));
  from->~Text();
  to->~Text();
  const std::vector<std::byte> tail = BytesOf(secret.substr(1));
  return Holds(source, tail) || Holds(target, tail);
}

TEST(SecretString, AMoveLeavesNoCopyOfAShortPasswordInTheObjects) {
  // The scan sees what a short std::u16string leaves behind (its text lives in the object)...
  EXPECT_TRUE(MoveLeavesACopy<std::u16string>(u"pw1234"));
  // ...and finds nothing of the secret texts, nor of the types that carry a password.
  for (const std::u16string_view secret : {u"pw1234", u"x1", u"a rather longer pass phrase"}) {
    EXPECT_FALSE(MoveLeavesACopy<SecretU16String>(secret)) << secret.size();
    EXPECT_FALSE(MoveLeavesACopy<decltype(InteractiveLogon::password)>(secret)) << secret.size();
  }
}

TEST(SecretString, UnpackingALogonLeavesThePasswordOnlyInTheSecretText) {
  // A block with domain "", user "u", password "pw12".
  std::vector<std::byte> block(kInteractiveLogonHeaderSize + 10);
  const auto put = [&](std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
      block[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
    }
  };
  put(0, KerbInteractiveLogon, 4);
  put(24, 2, 2);
  put(26, 2, 2);
  put(32, kInteractiveLogonHeaderSize, 8);
  put(40, 8, 2);
  put(42, 8, 2);
  put(48, kInteractiveLogonHeaderSize + 2, 8);
  const std::u16string_view text = u"upw12";
  for (std::size_t i = 0; i < text.size(); ++i) put(kInteractiveLogonHeaderSize + 2 * i, text[i], 2);

  alignas(InteractiveLogon) std::byte storage[sizeof(InteractiveLogon)];
  {
    std::optional<InteractiveLogon> logon = UnpackInteractiveLogon(block);
    ASSERT_TRUE(logon.has_value());
    EXPECT_EQ(logon->password, u"pw12");
    auto* moved = new (storage) InteractiveLogon(std::move(*logon));
    EXPECT_TRUE(logon->password.empty());
    moved->~InteractiveLogon();
  }
  EXPECT_FALSE(Holds(storage, BytesOf(u"w12")));
}

TEST(SecretString, BehavesLikeAText) {
  SecretString text;
  EXPECT_TRUE(text.empty());
  EXPECT_STREQ(text.c_str(), "");
  text.append("pass");
  text.push_back('!');
  EXPECT_EQ(text, "pass!");
  EXPECT_EQ(text.c_str()[text.size()], '\0');
  text.truncate(2);
  EXPECT_EQ(text.view(), "pa");
  SecretString copy = text;  // a copy is a secret of its own
  text.clear();
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(copy, "pa");
  text = std::move(copy);
  EXPECT_EQ(text, "pa");
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): the contract says so
  text.assign("other");
  EXPECT_EQ(text, "other");
}

TEST(SecretString, ConvertsUtf16ToUtf8) {
  SecretString out;
  ASSERT_TRUE(SecretUtf16ToUtf8(u"p\u00E4ss \u20AC\U0001F600", out, UnpairedSurrogate::kRefuse));
  EXPECT_EQ(out, "p\xC3\xA4ss \xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_FALSE(SecretUtf16ToUtf8(std::u16string(1, char16_t(0xD800)), out, UnpairedSurrogate::kRefuse));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(SecretUtf16ToUtf8(std::u16string(1, char16_t(0xDC00)), out, UnpairedSurrogate::kReplace));
  EXPECT_EQ(out, "\xEF\xBF\xBD");
}

TEST(SecretString, AProcessThatHoldsPasswordsIsNotDumpable) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(ProtectProcessSecrets() && ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace orvane::platform
