/*
 * Tests splitting qualified user names, checking credentials against the accounts of a PAM test
 * environment, moving credential records, and prompting through a credential dialog.
 * DialogReturning builds a callable that checks the request's texts and hands back a fixed status
 * and packed buffer, so PromptForWindowsCredentials runs without a real dialog. Text printed to
 * stdout is captured and compared exactly.
 */
#include "pam_test_env.hpp"

#include <orvane/credentials/credentials.hpp>
#include <orvane/credentials/packed_credentials.hpp>
#include <orvane/platform/accounts.hpp>
#include <orvane/xml/xml.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <span>
#include <cctype>

namespace orvane::credentials {
namespace {

using namespace std::string_literals;

std::u16string Wide(std::string_view utf8) { return xml::Utf8ToUtf16(utf8); }

TEST(SplitQualifiedUserName, SplitsAtTheFirstBackslash) {
  struct Case {
    std::u16string domain_before;
    std::u16string user_before;
    std::u16string domain_after;
    std::u16string user_after;
  };
  // The domain is replaced whenever the user name holds a backslash, even by an empty text as with
  // "\\alice". Only the first backslash splits, so "A\\b\\c" keeps "b\\c" as the user, and the
  // password is never touched.
  const Case cases[] = {
      {u"", u"DOMAIN\\alice", u"DOMAIN", u"alice"},
      {u"OLD", u"DOMAIN\\alice", u"DOMAIN", u"alice"},
      {u"", u"alice", u"", u"alice"},
      {u"FROMDIALOG", u"alice", u"FROMDIALOG", u"alice"},
      {u"", u"A\\b\\c", u"A", u"b\\c"},
      {u"X", u"\\alice", u"", u"alice"},
      {u"X", u"alice\\", u"alice", u""},
      {u"", u"", u"", u""},
  };
  for (const Case& c : cases) {
    UserCredentials credentials(c.domain_before, c.user_before, u"secret");
    SplitQualifiedUserName(credentials);
    EXPECT_EQ(credentials.domain, c.domain_after);
    EXPECT_EQ(credentials.user_name, c.user_after);
    EXPECT_EQ(credentials.password, u"secret");
  }
}

TEST(VerifyLogonCredentials, ChecksPasswordAccountAndDomain) {
  const std::u16string user = Wide(pamtest::kUser);
  const std::u16string password = Wide(pamtest::kPassword);
  const std::string computer = platform::ComputerName();
  std::string upper = computer;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  struct Case {
    const char* what;
    std::u16string domain;
    std::u16string user;
    std::u16string password;
    bool verified;
  };
  // The local computer is named by an empty domain, by "." or by its own name in any case. If
  // ComputerName gives an empty text, the two computer-name cases expect a refusal.
  const Case cases[] = {
      {"empty domain", u"", user, password, true},
      {"dot domain", u".", user, password, true},
      {"computer name", Wide(computer), user, password, !computer.empty()},
      {"computer name in capitals", Wide(upper), user, password, !computer.empty()},
      {"another domain", u"CONTOSO", user, password, false},
      {"wrong password", u"", user, u"wrong", false},
      {"empty password", u"", user, u"", false},
      {"unknown user", u"", u"mallory", password, false},
      {"disabled account", u"", Wide(pamtest::kDisabledUser), Wide(pamtest::kDisabledPassword),
       false},
      {"non-ASCII account", u".", Wide(pamtest::kUnicodeUser), Wide(pamtest::kUnicodePassword),
       true},
      {"texts end at their NUL", u"\0junk"s, user + u"\0junk"s, password + u"\0junk"s, true},
      {"empty user name", u"", u"", password, false},
  };
  // The NUL case checks that domain, user and password are each read only up to their first NUL,
  // so the junk after it is ignored.
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyLogonCredentials(c.domain, c.user, c.password), c.verified) << c.what;
  }
}

// A short password lived inside a std::u16string's own object and stayed there after a move:
// the record's objects must hold no copy of it after moves, assignments and destruction.
TEST(UserCredentials, MovingOrAssigningTheRecordLeavesNoCopyOfThePassword) {
  // Placement new into raw byte arrays keeps the records' storage readable after their destructors
  // have run, so it can be searched.
  alignas(UserCredentials) std::byte source[sizeof(UserCredentials)];
  alignas(UserCredentials) std::byte target[sizeof(UserCredentials)];
  auto* from = new (source) UserCredentials(u"D", u"u", u"pw1234");
  auto* to = new (target) UserCredentials(std::move(*from));
  EXPECT_TRUE(from->password.empty());
  EXPECT_EQ(to->password, u"pw1234");
  *from = *to;  // a copy is a secret of its own
  EXPECT_EQ(from->password, u"pw1234");
  *to = UserCredentials(u"E", u"v", u"short");
  EXPECT_EQ(to->password, u"short");
  from->ClearPassword();
  EXPECT_TRUE(from->password.empty());
  from->~UserCredentials();
  to->~UserCredentials();
  // Each password is searched for, without its first unit and as UTF-16 bytes, in both arrays.
  // Finding either tail means a copy survived the moves, assignments, clearing or destruction.
  const std::u16string_view tails[] = {u"w1234", u"hort"};
  for (const std::u16string_view tail : tails) {
    const auto* bytes = reinterpret_cast<const std::byte*>(tail.data());
    const std::span<const std::byte> pattern(bytes, tail.size() * sizeof(char16_t));
    for (const std::span<const std::byte> storage :
         {std::span<const std::byte>(source), std::span<const std::byte>(target)}) {
      EXPECT_EQ(std::search(storage.begin(), storage.end(), pattern.begin(), pattern.end()), storage.end());
    }
  }
}

// A stand-in for the credential dialog that returns a fixed result.
CredentialDialog DialogReturning(std::uint32_t status, platform::SecretBytes packed = {}) {
  // Status and packed are captured by value, so each call writes its own copy of the buffer into
  // out.
  return [status, packed](const CredentialDialogRequest& request, platform::SecretBytes& out) {
    EXPECT_EQ(request.message, "Please enter the credentials of the chosen account.");
    EXPECT_EQ(request.caption, "Secure Area");
    out = packed;
    return status;
  };
}

TEST(PromptForWindowsCredentials, FillsTheRecordFromTheChosenTile) {
  const auto packed = PackAuthenticationBuffer(kInteractiveLogon, u"HOST", u"alice", u"pw 1");
  ASSERT_TRUE(packed.has_value());
  UserCredentials credentials;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(PromptForWindowsCredentials(DialogReturning(kErrorSuccess, *packed), credentials));
  // A successful prompt prints nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(credentials.domain, u"HOST");
  EXPECT_EQ(credentials.user_name, u"alice");
  EXPECT_EQ(credentials.password, u"pw 1");
}

TEST(PromptForWindowsCredentials, FailuresLeaveTheRecordAlone) {
  struct Case {
    const char* what;
    CredentialDialog dialog;
    std::string output;
  };
  // Each failure prints its own exact line, and the record keeps its earlier values. The 257-unit
  // password is one unit more than unpacking accepts.
  const Case cases[] = {
      {"cancelled", DialogReturning(kErrorCancelled),
       "\n CredUIPromptForWindowsCredentials failed: 0x000004c7\n"},
      {"no dialog", CredentialDialog{},
       "\n CredUIPromptForWindowsCredentials failed: 0x00000032\n"},
      {"not a packed buffer", DialogReturning(kErrorSuccess, platform::SecretBytes(10, 1)),
       "Unpack failed, err = 87\n"},
      {"password too long",
       DialogReturning(kErrorSuccess,
                       *PackAuthenticationBuffer(kInteractiveLogon, u"", u"a",
                                                 std::u16string(257, u'p'))),
       "Unpack failed, err = 122\n"},
  };
  for (const Case& c : cases) {
    UserCredentials credentials(u"keep", u"these", u"values");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(PromptForWindowsCredentials(c.dialog, credentials)) << c.what;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.output) << c.what;
    EXPECT_EQ(credentials.domain, u"keep") << c.what;
    EXPECT_EQ(credentials.user_name, u"these") << c.what;
    EXPECT_EQ(credentials.password, u"values") << c.what;
  }
}

}  // namespace
}  // namespace orvane::credentials
