/*
 * Tests protecting passwords into the Base64 text of a record's p attribute and unprotecting them
 * again. StoredText protects through ProtectPassword and renders the blob the way the attribute
 * stores it. SealedBlock builds a zero-padded block of UTF-16 bytes and protects it with the
 * platform directly, so tests can vary the block size and the entropy. Each fixture test runs
 * under its own TempSystemRoot.
 */
#include <orvane/credentials/password_protection.hpp>
#include <orvane/platform/data_protection.hpp>
#include <orvane/test_support/temp_system_root.hpp>
#include <orvane/xml/xml.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace orvane::credentials {
namespace {

using namespace std::string_literals;

// The `p` text of a password, as the record stores it.
std::string StoredText(std::u16string_view password) {
  const auto blob = ProtectPassword(password);
  EXPECT_TRUE(blob.has_value());
  xml::XMLVariable p("p");
  p.SetBinaryValue(blob.value_or(std::vector<unsigned char>{}));
  return p.GetValue();
}

// A block of `size` bytes holding `password`, sealed directly with the platform.
std::string SealedBlock(std::u16string_view password, std::size_t size,
                        std::span<const unsigned char> entropy) {
  std::vector<unsigned char> block(size, 0);
  // Units are written low byte first. A unit that would not fit whole in size bytes is dropped,
  // and the rest of the block stays 0.
  for (std::size_t i = 0; i < password.size() && 2 * i + 1 < size; ++i) {
    block[2 * i] = static_cast<unsigned char>(password[i] & 0xFF);
    block[2 * i + 1] = static_cast<unsigned char>(password[i] >> 8);
  }
  const auto blob = platform::ProtectData(block, entropy);
  EXPECT_TRUE(blob.has_value());
  return xml::Base64Encode(blob.value_or(std::vector<unsigned char>{}));
}

class PasswordProtection : public ::testing::Test {
 protected:
  test_support::TempSystemRoot root_;
};

TEST_F(PasswordProtection, PasswordsRoundTrip) {
  const std::u16string cases[] = {
      u"",
      u"x",
      u"Correct horse battery staple",
      u"p\u00e4ss w\u00f6rt \u20ac \U0001F511",
      std::u16string(999, u'a'),
      std::u16string(997, u'b') + u"\U0001F511",  // 999 units, the last two a surrogate pair
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string p = StoredText(cases[i]);
    EXPECT_FALSE(p.empty());
    EXPECT_EQ(UnprotectPassword(p), cases[i]) << i;
  }
}

TEST_F(PasswordProtection, LongerTextIsCutTo999Characters) {
  EXPECT_EQ(UnprotectPassword(StoredText(std::u16string(1500, u'z'))), std::u16string(999, u'z'));
  // A cut that would split a surrogate pair drops its first half too.
  const std::u16string pair_at_end = std::u16string(998, u'q') + u"\U0001F511";
  // 998 + 2 = 1000 units. A cut at 999 would leave the high surrogate alone, so the result keeps
  // 998.
  EXPECT_EQ(UnprotectPassword(StoredText(pair_at_end)), std::u16string(998, u'q'));
  // The text ends at its first NUL, as the edit field's text does.
  EXPECT_EQ(UnprotectPassword(StoredText(u"abc\0def"s)), u"abc");
}

TEST_F(PasswordProtection, SamePasswordTwiceGivesTwoDifferentValues) {
  const std::string first = StoredText(u"same");
  const std::string second = StoredText(u"same");
  // Protecting the same password twice gives two different texts, and each still unprotects.
  EXPECT_NE(first, second);
  EXPECT_EQ(UnprotectPassword(first), u"same");
  EXPECT_EQ(UnprotectPassword(second), u"same");
}

TEST_F(PasswordProtection, StoredTextIsBase64InLinesOf72) {
  const std::string p = StoredText(u"pw");
  // 2000 + 33 bytes of blob: 2712 characters, 37 full lines and a short one.
  std::size_t line_start = 0;
  std::size_t lines = 0;
  // Each CR LF must come exactly 72 characters after the previous line start. The final line of
  // 2712 - 37 * 72 = 48 characters ends without one, so exactly 37 are found.
  for (std::size_t at = p.find("\r\n"); at != std::string::npos; at = p.find("\r\n", line_start)) {
    EXPECT_EQ(at - line_start, 72u);
    line_start = at + 2;
    ++lines;
  }
  EXPECT_EQ(lines, 37u);
  EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=' ||
           c == '\r' || c == '\n';
  }));
}

TEST_F(PasswordProtection, LineBreaksRemovedOrReplacedStillDecode) {
  const std::string p = StoredText(u"secret");
  std::string joined;
  std::string spaced;
  // joined drops both CR and LF. spaced drops CR and puts a space for each LF.
  for (const char c : p) {
    if (c == '\r') continue;
    if (c == '\n') {
      spaced += ' ';
      continue;
    }
    joined += c;
    spaced += c;
  }
  EXPECT_EQ(UnprotectPassword(joined), u"secret");
  EXPECT_EQ(UnprotectPassword(spaced), u"secret");
}

TEST_F(PasswordProtection, ForeignOrDamagedValuesGiveNoPassword) {
  const std::string p = StoredText(u"secret");
  const std::vector<unsigned char> other_entropy(11, 'x');
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not base64", "!!!!"},
      {"too short for a blob", "AAAA"},
      {"shortened", p.substr(0, p.size() - 8)},
      {"one character changed", [&] {
         std::string s = p;
         s[100] = s[100] == 'A' ? 'B' : 'A';
         return s;
       }()},
      {"protected without the entropy", SealedBlock(u"secret", 2000, {})},
      {"protected with another entropy", SealedBlock(u"secret", 2000, other_entropy)},
      {"block of 1998 bytes", SealedBlock(u"secret", 1998, kPasswordEntropy)},
      {"block of 2002 bytes", SealedBlock(u"secret", 2002, kPasswordEntropy)},
  };
  for (const Case& c : cases) EXPECT_FALSE(UnprotectPassword(c.text).has_value()) << c.what;
  // The right block size with the entropy does unprotect: the cases above fail for their reason.
  EXPECT_EQ(UnprotectPassword(SealedBlock(u"secret", 2000, kPasswordEntropy)), u"secret");
}

TEST_F(PasswordProtection, ValueFromAnotherComputerGivesNoPassword) {
  const std::string p = StoredText(u"secret");
  {
    const test_support::TempSystemRoot other_computer;
    // The other root protects something of its own first, and then p, protected under root_, must
    // not unprotect.
    StoredText(u"its own key");
    EXPECT_FALSE(UnprotectPassword(p).has_value());
  }
  // Use switches back to the fixture's root, under which p unprotects again.
  root_.Use();
  EXPECT_EQ(UnprotectPassword(p), u"secret");
}

TEST_F(PasswordProtection, ReadsTheRecordsAttribute) {
  xml::XMLElement account("u");
  EXPECT_FALSE(ReadStoredPassword(account).has_value());
  EXPECT_TRUE(account.FindVariable("p"));  // read creates it, empty
  account.FindVariable("p")->SetValue(StoredText(u"pw"));
  EXPECT_EQ(ReadStoredPassword(account), u"pw");
}

TEST(PasswordEntropy, IsElevenAsciiBytes) {
  // The entropy is 11 bytes, each a printable ASCII character from 0x20 to 0x7E.
  EXPECT_EQ(kPasswordEntropy.size(), 11u);
  EXPECT_TRUE(std::all_of(kPasswordEntropy.begin(), kPasswordEntropy.end(),
                          [](unsigned char c) { return c >= 0x20 && c < 0x7F; }));
}

}  // namespace
}  // namespace orvane::credentials
