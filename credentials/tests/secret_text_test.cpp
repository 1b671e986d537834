/*
 * Tests the UTF-8 and UTF-16 conversions and reading a password line. ReadFrom writes the input to
 * a temporary file, rewinds its descriptor and calls ReadPasswordLine. It then reads whatever is
 * left, so each test sees both the password or error and how far the reader consumed the input.
 */
#include <orvane/credentials/secret_text.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace orvane::credentials {
namespace {

using namespace std::string_literals;

TEST(SecretUtf8ToUtf16, AcceptsOnlyWellFormedUtf8) {
  struct Case {
    std::string utf8;
    bool valid;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", true, u""},
      {"plain", true, u"plain"},
      {"a\0b"s, true, u"a\0b"s},
      {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x94\x91", true, u"\u00e4\u20ac\U0001F511"},
      {"\xef\xbf\xbf", true, u"\uffff"},
      {"\xf4\x8f\xbf\xbf", true, u"\U0010FFFF"},
      {"\x80", false, u""},             // lone continuation byte
      {"\xc3", false, u""},             // truncated
      {"\xc0\xaf", false, u""},         // overlong
      {"\xe0\x80\xaf", false, u""},     // overlong
      {"\xed\xa0\x80", false, u""},     // surrogate code point
      {"\xf4\x90\x80\x80", false, u""}, // above U+10FFFF
      {"\xff", false, u""},
      {"ok\xe2\x82", false, u""},       // truncated at the end
  };
  for (const Case& c : cases) {
    // out starts with other text to show it is cleared. On invalid input it ends up empty rather
    // than holding a partial result.
    platform::SecretU16String out(u"previous");
    EXPECT_EQ(SecretUtf8ToUtf16(c.utf8, out), c.valid) << c.utf8;
    EXPECT_EQ(out, c.utf16) << c.utf8;
  }
}

TEST(SecretUtf16ToUtf8, ReplacesUnpairedSurrogates) {
  std::string out = "previous";
  SecretUtf16ToUtf8(u"a\u00e4\u20ac\U0001F511", out);
  EXPECT_EQ(out, "a\xc3\xa4\xe2\x82\xac\xf0\x9f\x94\x91");
  // Unpaired high and low surrogates each become EF BF BD, the UTF-8 form of U+FFFD. The earlier
  // text in out is replaced, not appended to.
  const std::u16string lone = {u'x', char16_t(0xD800), u'y', char16_t(0xDC00)};
  SecretUtf16ToUtf8(lone, out);
  EXPECT_EQ(out, "x\xef\xbf\xbdy\xef\xbf\xbd");
}

// Runs ReadPasswordLine on a file holding `input`; returns the password or the error.
struct ReadResult {
  std::optional<platform::SecretU16String> password;
  std::string error;
  std::string rest;  // what was left unread
};

ReadResult ReadFrom(const std::string& input) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  std::fwrite(input.data(), 1, input.size(), file);
  // fwrite buffers inside the FILE, so fflush must run before the raw descriptor is read. lseek
  // then rewinds the offset that writing moved to the end.
  std::fflush(file);
  const int fd = ::fileno(file);
  ::lseek(fd, 0, SEEK_SET);
  ReadResult result;
  result.password = ReadPasswordLine(fd, result.error);
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) result.rest.append(buffer, static_cast<std::size_t>(n));
  std::fclose(file);
  return result;
}

TEST(ReadPasswordLine, ReadsOneLine) {
  struct Case {
    std::string input;
    std::u16string password;
    std::string rest;
  };
  // A second line stays unread, as "first\nsecond\n" shows by leaving "second\n".
  const Case cases[] = {
      {"secret\n", u"secret", ""},
      {"secret\r\n", u"secret", ""},
      {"secret", u"secret", ""},
      {"", u"", ""},
      {"\n", u"", ""},
      {"  spaced  \n", u"  spaced  ", ""},
      {"first\nsecond\n", u"first", "second\n"},
      {"p\xc3\xa4ss\n", u"p\u00e4ss", ""},
      {std::string(999, 'a') + "\n", std::u16string(999, u'a'), ""},
      {std::string(333 * 3, 'b') , std::u16string(999, u'b'), ""},
      // 999 characters of three bytes each.
      {[] {
         std::string s;
         for (int i = 0; i < 999; ++i) s += "\xe2\x82\xac";
         return s + "\r\n";
       }(),
       std::u16string(999, u'\u20ac'), ""},
  };
  for (const Case& c : cases) {
    const ReadResult r = ReadFrom(c.input);
    ASSERT_TRUE(r.password.has_value()) << c.input.substr(0, 20) << ": " << r.error;
    EXPECT_EQ(*r.password, c.password) << c.input.substr(0, 20);
    EXPECT_EQ(r.rest, c.rest) << c.input.substr(0, 20);
  }
}

TEST(ReadPasswordLine, RefusesTooLongOrMalformedInput) {
  std::string four_byte;
  for (int i = 0; i < 500; ++i) four_byte += "\xf0\x9f\x94\x91";  // 1000 UTF-16 units
  struct Case {
    std::string input;
    std::string error;
  };
  // 1000 'a' passes the byte limit and fails only on the unit count after conversion. The 1 MiB
  // line stops the reader after 3000 bytes.
  const Case cases[] = {
      {std::string(1000, 'a') + "\n", "The password is longer than 999 characters."},
      {four_byte, "The password is longer than 999 characters."},
      {std::string(1 << 20, 'z'), "The password is longer than 999 characters."},
      {"bad\xff\n", "The password on standard input is not valid UTF-8."},
  };
  for (const Case& c : cases) {
    const ReadResult r = ReadFrom(c.input);
    EXPECT_FALSE(r.password.has_value());
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(ReadPasswordLine, ReportsUnreadableInput) {
  std::string error;
  // Descriptor -1 is not a terminal, so no prompt is written and echo is left alone. Its read
  // fails with an error other than EINTR.
  EXPECT_FALSE(ReadPasswordLine(-1, error).has_value());
  EXPECT_EQ(error, "Could not read the password from standard input.");
}

}  // namespace
}  // namespace orvane::credentials
