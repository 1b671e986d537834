/*
 * Tests the LSA-style logon layer: unpacking the binary interactive-logon block and the logon path
 * built on it. Pack builds blocks in the provider layout, so tests can corrupt single fields with
 * Put16 and Put64 and check that each fault is refused. LsaTest connects a handle in SetUp and
 * replaces the password check with a stub. The stub records each user it is asked about and
 * accepts only the password "right", so the recorded list shows which inputs reached the check and
 * in what order.
 */
#include <orvane/platform/lsa.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

// Packs an interactive logon the way a provider does: header, then domain, user, password.
std::vector<std::byte> Pack(ULONG type, std::u16string_view domain, std::u16string_view user,
                            std::u16string_view password) {
  // The block starts as a zeroed header of kInteractiveLogonHeaderSize bytes, and the texts are
  // appended after it.
  std::vector<std::byte> block(kInteractiveLogonHeaderSize);
  // Writes value little-endian, low byte first, over width bytes.
  const auto put = [&](std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) block[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
  };
  // The message type fills the first four bytes. The three descriptors start at 8 and take 16
  // bytes each: length (2), maximum length (2), four zero bytes, then an 8-byte offset from the
  // block's start.
  put(0, type, 4);
  std::uint64_t offset = kInteractiveLogonHeaderSize;
  std::size_t header = 8;
  for (const auto text : {domain, user, password}) {
    // Lengths count bytes, two per UTF-16 unit, and length equals maximum length. For HOST, alice
    // and secret the texts sit at 56, 64 and 74.
    const std::size_t bytes = text.size() * 2;
    put(header, bytes, 2);
    put(header + 2, bytes, 2);
    put(header + 8, offset, 8);
    // Each unit is stored low byte first, as UTF-16LE.
    for (const char16_t c : text) {
      block.push_back(static_cast<std::byte>(c & 0xFF));
      block.push_back(static_cast<std::byte>(c >> 8));
    }
    offset += bytes;
    header += 16;
  }
  return block;
}

void Put16(std::vector<std::byte>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::byte>(v & 0xFF);
  b[at + 1] = static_cast<std::byte>(v >> 8);
}

void Put64(std::vector<std::byte>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}

std::string ThisUser() {
  const passwd* pw = ::getpwuid(::getuid());
  // Empty when the uid has no passwd entry; the unlock test asserts that it is not.
  return pw != nullptr ? pw->pw_name : "";
}

// Widens each byte to one UTF-16 unit, so only ASCII input keeps its meaning.
std::u16string Wide(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

TEST(InteractiveLogonBlock, UnpacksTheProviderLayout) {
  const auto block = Pack(KerbInteractiveLogon, u"HOST", u"alice", u"secret");
  ASSERT_EQ(block.size(), 86u);  // 56 + 8 + 10 + 12
  const auto logon = UnpackInteractiveLogon(block);
  ASSERT_TRUE(logon);
  EXPECT_EQ(logon->message_type, KerbInteractiveLogon);
  EXPECT_EQ(logon->domain, u"HOST");
  EXPECT_EQ(logon->user, u"alice");
  EXPECT_EQ(logon->password, u"secret");

  // An empty domain and password pass, and a non-ASCII user name comes back unchanged.
  const auto unlock = UnpackInteractiveLogon(Pack(KerbWorkstationUnlockLogon, u"", u"Jürgen\u00e9", u""));
  ASSERT_TRUE(unlock);
  EXPECT_EQ(unlock->message_type, KerbWorkstationUnlockLogon);
  EXPECT_EQ(unlock->user, u"Jürgen\u00e9");
  EXPECT_TRUE(unlock->domain.empty());
  EXPECT_TRUE(unlock->password.empty());
}

TEST(InteractiveLogonBlock, RejectsEveryMalformedBlock) {
  const auto good = Pack(KerbInteractiveLogon, u"HOST", u"alice", u"secret");
  struct Case {
    const char* what;
    std::function<void(std::vector<std::byte>&)> damage;
  };
  // Each case damages one field of Pack's 86-byte block. The descriptors sit at 8 (domain), 24
  // (user) and 40 (password), each with its offset 8 bytes further on. Password offset 76 plus 12
  // bytes ends at 88, past 86. A user offset 4 below the top wraps when its 10 bytes are added.
  // Domain offset 0 would read the header as text. A 0xFFFE-byte password from 74 cannot fit, even
  // with both lengths equal and even.
  const Case cases[] = {
      {"empty", [](auto& b) { b.clear(); }},
      {"header cut short", [](auto& b) { b.resize(55); }},
      {"text cut short", [](auto& b) { b.resize(85); }},
      {"message type 3", [](auto& b) { b[0] = std::byte{3}; }},
      {"message type in high bytes", [](auto& b) { b[3] = std::byte{1}; }},
      {"length above maximum", [](auto& b) { Put16(b, 24, 12); }},
      {"odd length", [](auto& b) { Put16(b, 24, 9); }},
      {"offset past the end", [](auto& b) { Put64(b, 48, 87); }},
      {"text runs past the end", [](auto& b) { Put64(b, 48, 76); }},
      {"offset wraps around", [](auto& b) { Put64(b, 32, ~std::uint64_t{0} - 4); }},
      {"huge offset", [](auto& b) { Put64(b, 16, std::uint64_t{1} << 40); }},
      {"text inside the header", [](auto& b) { Put64(b, 16, 0); }},
      {"maximum lengths at the limit", [](auto& b) { Put16(b, 40, 0xFFFE); Put16(b, 42, 0xFFFE); }},
  };
  // Each case starts from a fresh copy, so only one fault is tested at a time.
  for (const auto& c : cases) {
    auto block = good;
    c.damage(block);
    EXPECT_FALSE(UnpackInteractiveLogon(block)) << c.what;
  }
  // An empty text may point anywhere: nothing is read for it.
  auto empty_user = Pack(KerbInteractiveLogon, u"HOST", u"", u"secret");
  // The user's offset is set to the top value, which would wrap with any length; the block is
  // still accepted because the length is zero.
  Put64(empty_user, 32, ~std::uint64_t{0});
  EXPECT_TRUE(UnpackInteractiveLogon(empty_user));
}

class LsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stub replaces the password check for this fixture, and TearDown clears it with an empty
    // function.
    SetLogonPasswordCheckForTesting([this](std::string_view user, std::string_view password) {
      checked_.emplace_back(user);
      return password == "right";
    });
    ASSERT_EQ(LsaConnectUntrusted(&handle_), STATUS_SUCCESS);
  }
  void TearDown() override {
    SetLogonPasswordCheckForTesting({});
    LsaDeregisterLogonProcess(handle_);
  }

  // Passes the package id directly instead of looking it up by name.
  NTSTATUS Logon(const std::vector<std::byte>& block, LsaLogonResult* result = nullptr,
                 const LsaLogonOptions& options = {}) {
    return LsaLogonUser(handle_, kNegotiatePackage, block, result, options);
  }

  LSA_HANDLE handle_ = nullptr;
  std::vector<std::string> checked_;
};

TEST_F(LsaTest, PackageLookupAndHandles) {
  const char negotiate[] = "Negotiate";
  // LSA_STRING holds length, maximum length and buffer, with the lengths counting bytes without a
  // terminator.
  LSA_STRING name{9, 10, negotiate};
  ULONG package = 0;
  ASSERT_EQ(LsaLookupAuthenticationPackage(handle_, &name, &package), STATUS_SUCCESS);
  EXPECT_EQ(package, kNegotiatePackage);
  // Lookup ignores case.
  LSA_STRING lower{9, 9, "negotiate"};
  EXPECT_EQ(LsaLookupAuthenticationPackage(handle_, &lower, &package), STATUS_SUCCESS);
  LSA_STRING other{8, 8, "Kerberos"};
  EXPECT_EQ(LsaLookupAuthenticationPackage(handle_, &other, &package), STATUS_NO_SUCH_PACKAGE);
  // Only the first Length bytes are compared, so "Nego" is a different name, not a prefix match.
  LSA_STRING prefix{4, 10, negotiate};
  EXPECT_EQ(LsaLookupAuthenticationPackage(handle_, &prefix, &package), STATUS_NO_SUCH_PACKAGE);
  // A length above the maximum, a null buffer or a null string is a parameter error rather than an
  // unknown package.
  LSA_STRING too_long{11, 10, negotiate};
  EXPECT_EQ(LsaLookupAuthenticationPackage(handle_, &too_long, &package), STATUS_INVALID_PARAMETER);
  LSA_STRING no_buffer{9, 10, nullptr};
  EXPECT_EQ(LsaLookupAuthenticationPackage(handle_, &no_buffer, &package), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LsaLookupAuthenticationPackage(handle_, nullptr, &package), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LsaConnectUntrusted(nullptr), STATUS_INVALID_PARAMETER);

  LSA_HANDLE second = nullptr;
  ASSERT_EQ(LsaConnectUntrusted(&second), STATUS_SUCCESS);
  EXPECT_NE(second, handle_);
  // A handle stays valid until it is deregistered once; any later use reports
  // STATUS_INVALID_HANDLE.
  EXPECT_EQ(LsaDeregisterLogonProcess(second), STATUS_SUCCESS);
  EXPECT_EQ(LsaDeregisterLogonProcess(second), STATUS_INVALID_HANDLE);
  EXPECT_EQ(LsaLookupAuthenticationPackage(second, &name, &package), STATUS_INVALID_HANDLE);
  EXPECT_EQ(LsaDeregisterLogonProcess(nullptr), STATUS_INVALID_HANDLE);
  // HRESULT_FROM_NT sets the 0x10000000 bit of the status code.
  EXPECT_EQ(HRESULT_FROM_NT(STATUS_NO_SUCH_PACKAGE), static_cast<HRESULT>(0xD00000FEu));
}

TEST_F(LsaTest, LogonChecksThePassword) {
  LsaLogonResult result;
  // An empty domain means this computer, and the result carries the user name as UTF-8.
  ASSERT_EQ(Logon(Pack(KerbInteractiveLogon, u"", u"alice", u"right"), &result), STATUS_SUCCESS);
  EXPECT_EQ(result.user, "alice");
  EXPECT_EQ(result.message_type, KerbInteractiveLogon);
  // A "." domain is accepted too; the wrong password still reaches the check and fails.
  EXPECT_EQ(Logon(Pack(KerbInteractiveLogon, u".", u"alice", u"wrong")), STATUS_LOGON_FAILURE);
  EXPECT_EQ(Logon(Pack(KerbInteractiveLogon, u"", u"J\u00fcrgen", u"right"), &result), STATUS_SUCCESS);
  // ü (U+00FC) becomes the two bytes C3 BC.
  EXPECT_EQ(result.user, "J\xC3\xBCrgen");
  // Every logon here reached the check, including the failed one.
  EXPECT_EQ(checked_, (std::vector<std::string>{"alice", "alice", "J\xC3\xBCrgen"}));
}

TEST_F(LsaTest, DomainMustBeThisComputer) {
  char host[HOST_NAME_MAX + 1] = {};
  // Passing one less than the zeroed buffer's size keeps a terminating NUL even if the name is
  // cut.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string upper(host);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Logon(Pack(KerbInteractiveLogon, Wide(host), u"alice", u"right")), STATUS_SUCCESS);
  // Host name matching ignores case.
  EXPECT_EQ(Logon(Pack(KerbInteractiveLogon, Wide(upper), u"alice", u"right")), STATUS_SUCCESS);
  EXPECT_EQ(Logon(Pack(KerbInteractiveLogon, u"SOMEWHERE-ELSE", u"alice", u"right")), STATUS_NO_SUCH_DOMAIN);
  EXPECT_EQ(checked_.size(), 2u) << "no password check for a foreign domain";
}

TEST_F(LsaTest, UnlockOnlyForTheSessionUser) {
  const std::string me = ThisUser();
  ASSERT_FALSE(me.empty());
  // Without session_user, unlock is allowed only for the user running this process, and another
  // name is refused before the password check.
  EXPECT_EQ(Logon(Pack(KerbWorkstationUnlockLogon, u"", Wide(me), u"right")), STATUS_SUCCESS);
  EXPECT_EQ(Logon(Pack(KerbWorkstationUnlockLogon, u"", u"somebody-else", u"right")), STATUS_ACCESS_DENIED);
  LsaLogonOptions options;
  // session_user replaces that default.
  options.session_user = "bob";
  EXPECT_EQ(Logon(Pack(KerbWorkstationUnlockLogon, u"", u"bob", u"right"), nullptr, options), STATUS_SUCCESS);
  EXPECT_EQ(Logon(Pack(KerbWorkstationUnlockLogon, u"", Wide(me), u"right"), nullptr, options),
            STATUS_ACCESS_DENIED);
  // A logon (not an unlock) may be for anyone.
  EXPECT_EQ(Logon(Pack(KerbInteractiveLogon, u"", u"somebody-else", u"right")), STATUS_SUCCESS);
  // Only the three allowed attempts were checked; both refused unlocks stopped earlier.
  EXPECT_EQ(checked_, (std::vector<std::string>{me, "bob", "somebody-else"}));
}

TEST_F(LsaTest, BadInputIsRefusedBeforeAnyCheck) {
  const auto good = Pack(KerbInteractiveLogon, u"", u"alice", u"right");
  EXPECT_EQ(LsaLogonUser(handle_, kNegotiatePackage + 1, good, nullptr), STATUS_NO_SUCH_PACKAGE);
  EXPECT_EQ(LsaLogonUser(nullptr, kNegotiatePackage, good, nullptr), STATUS_INVALID_HANDLE);
  auto cut = good;
  // With an empty domain, alice's text runs from 56 to 66, so cutting at 60 splits the user name.
  cut.resize(60);
  EXPECT_EQ(Logon(cut), STATUS_INVALID_PARAMETER);
  // An empty user name, a NUL inside it, and unpaired high or low surrogates are all refused as
  // parameter errors.
  EXPECT_EQ(Logon(Pack(KerbInteractiveLogon, u"", u"", u"right")), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Logon(Pack(KerbInteractiveLogon, u"", std::u16string(u"al\0ice", 6), u"right")),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Logon(Pack(KerbInteractiveLogon, u"", u"alice", std::u16string(1, char16_t{0xD800}))),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Logon(Pack(KerbInteractiveLogon, u"", std::u16string(1, char16_t{0xDC00}), u"right")),
            STATUS_INVALID_PARAMETER);
  // None of those inputs reached the password check.
  EXPECT_TRUE(checked_.empty());
  std::u16string emoji = u"\U0001F600";
  // A paired surrogate converts to a 4-byte UTF-8 sequence, so the input is valid and only the
  // password is wrong.
  EXPECT_EQ(Logon(Pack(KerbInteractiveLogon, u"", u"alice", emoji)), STATUS_LOGON_FAILURE);
}

}  // namespace
}  // namespace orvane::platform
