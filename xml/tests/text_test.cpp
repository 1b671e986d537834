// Entities, trimming, integer scanning, formatting, UTF-8/UTF-16 conversion and base64.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "orvane/xml/xml.hpp"

namespace orvane::xml {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

// Only &, <, > and " are rewritten, and the apostrophe is left alone. An & is escaped even when it
// already starts a named reference, so "&lt;" becomes "&amp;lt;". It is kept only when it begins a
// numeric reference such as "&#65;" or "&#x42;".
TEST(Entities, EscapeWritesOnlyTheFourReferences) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"a&b", "a&amp;b"},
      {"&", "&amp;"},
      {"&#65;&#x42;", "&#65;&#x42;"},  // numeric references pass through
      {"<>\"'", "&lt;&gt;&quot;'"},    // apostrophe unescaped
      {"&lt;", "&amp;lt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeEntities(c.input), c.expected) << c.input;
}

// Only &amp;, &lt;, &gt; and &quot; are decoded. &apos;, numeric references, malformed "&x;" and
// an unterminated "&amp" stay literal. Decoding takes one pass, so "&amp;lt;" yields "&lt;" and
// not "<".
TEST(Entities, UnescapeDecodesEachReferenceOnce) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {"no references", "no references"},
      {"&amp;lt;", "&lt;"},
      {"&lt;&gt;&quot;&amp;", "<>\"&"},
      {"&apos;&#65;&x;", "&apos;&#65;&x;"},
      {"&amp", "&amp"},
      {"a & b", "a & b"},
      {"&&amp;&", "&&&"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeEntities(c.input), c.expected) << c.input;
}

TEST(Entities, EscapeThenUnescapeIsIdentityExceptNumericReferences) {
  // The text holds no numeric reference, so the round trip must be exact. Its "&amp;" is escaped
  // to "&amp;amp;" and then decoded back once.
  const std::string text = "a<b>c\"d'e&f&amp;g";
  EXPECT_EQ(UnescapeEntities(EscapeEntities(text)), text);
}

TEST(Trim, RemovesCWhiteSpaceAtBothEnds) {
  // The six C white-space bytes (space, \t, \v, \f, \r, \n) are stripped from both ends, and
  // interior spaces survive.
  EXPECT_EQ(Trim(" \t\v\f\r\nx y \r\n\t"), "x y");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim(""), "");
  // The UTF-8 no-break space "\xC2\xA0" stays, because both its bytes lie above ASCII.
  EXPECT_EQ(Trim("\xC2\xA0x"), "\xC2\xA0x");  // bytes above ASCII are not white space
}

// Expected results of the two integer readers for the same text.
struct IntCase {
  std::string text;
  int percentI;
  int decimal;
};

// ReadIntPercentI follows the %i base rules: "0x"/"0X" means hex and a leading 0 means octal. So
// "010" gives 8, and "08" stops after the "0" and gives 0. ReadIntDecimal always uses base 10, so
// "0x1F" reads only the "0". Both skip leading white space, accept a sign and stop at the first
// non-digit. Both return 0 when nothing parses and clamp overflow to INT_MAX or INT_MIN.
TEST(Integers, PercentIAndDecimalScans) {
  const std::vector<IntCase> cases = {
      {"", 0, 0},
      {"abc", 0, 0},
      {"42", 42, 42},
      {"-17", -17, -17},
      {"+5", 5, 5},
      {"  \t12", 12, 12},
      {"12abc", 12, 12},
      {"0x1F", 31, 0},
      {"0X1f", 31, 0},
      {"010", 8, 10},
      {"08", 0, 8},
      {"0", 0, 0},
      {"-0x10", -16, 0},
      {"2147483647", INT_MAX, INT_MAX},
      {"-2147483648", INT_MIN, INT_MIN},
      {"99999999999999999999", INT_MAX, INT_MAX},
      {"-99999999999999999999", INT_MIN, INT_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadIntPercentI(c.text), c.percentI) << c.text;
    EXPECT_EQ(ReadIntDecimal(c.text), c.decimal) << c.text;
  }
}

// The stored text is read with the base-10 reader, so SetValueInt must write plain decimal,
// including INT_MAX and INT_MIN.
TEST(Integers, SetValueIntReadsBackBothWays) {
  for (const int value : {0, 1, -1, 7, 8, 10, 100, -2048, INT_MAX, INT_MIN}) {
    XMLVariable v("n");
    v.SetValueInt(value);
    EXPECT_EQ(v.GetValueInt(), value);
    EXPECT_EQ(ReadIntDecimal(v.GetValue()), value);
  }
}

// The 5000-character argument checks that a 5002-character result comes back complete, and an
// empty result must give an empty string.
TEST(FormatString, FormatsAnyLength) {
  EXPECT_EQ(FormatString("%i-%s", 5, "x"), "5-x");
  const std::string longText(5000, 'q');
  EXPECT_EQ(FormatString("<%s>", longText.c_str()), "<" + longText + ">");
  EXPECT_EQ(FormatString("%s", ""), "");
}

// --- UTF-8 / UTF-16 ----------------------------------------------------------------------

struct Utf8Case {
  std::string utf8;
  std::u16string utf16;
};

// The cases sit at the encoding-length boundaries: 0x7F/0x80, 0x7FF/0x800, 0xD7FF and 0xE000
// either side of the surrogate gap, 0xFFFF/0x10000, and 0x10FFFF. The embedded NUL checks that
// lengths, not terminators, are used.
TEST(Utf, EveryEncodingLengthConverts) {
  const std::vector<Utf8Case> cases = {
      {"A", u"A"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"\x7F", u"\x7F"},
      {"\xC2\x80", u"\x0080"},
      {"\xC3\xA9", u"\x00E9"},
      {"\xDF\xBF", u"\x07FF"},
      {"\xE0\xA0\x80", u"\x0800"},
      {"\xE2\x82\xAC", u"\x20AC"},
      {"\xED\x9F\xBF", u"\xD7FF"},
      {"\xEE\x80\x80", u"\xE000"},
      {"\xEF\xBF\xBF", u"\xFFFF"},
      {"\xF0\x90\x80\x80", u"\xD800\xDC00"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

// When a byte cannot continue the sequence, the lead byte produces one U+FFFD and decoding resumes
// at that byte. So each byte of an overlong, surrogate or out-of-range form becomes its own
// U+FFFD. A valid prefix cut short yields a single U+FFFD for the whole prefix.
TEST(Utf, InvalidUtf8BecomesReplacementCharacters) {
  const std::vector<Utf8Case> cases = {
      {"\x80", u"\xFFFD"},                           // lone continuation byte
      {"\xC0\x80", u"\xFFFD\xFFFD"},                 // overlong two-byte form
      {"\xC1\xBF", u"\xFFFD\xFFFD"},
      {"\xE0\x80\x80", u"\xFFFD\xFFFD\xFFFD"},       // overlong three-byte form
      {"\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},       // encoded surrogate
      {"\xF0\x80\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},  // overlong four-byte form
      {"\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},  // above U+10FFFF
      {"\xF5\x80", u"\xFFFD\xFFFD"},
      {"\xFE\xFF", u"\xFFFD\xFFFD"},
      {"\xE2\x82", u"\xFFFD"},                       // truncated at the end
      {"\xE2\x82" "A", u"\xFFFD" "A"},               // truncated before ASCII
      {"\xF0\x9F\x98", u"\xFFFD"},
      {"a\xC3" "b\xA9" "c", u"a\xFFFD" "b\xFFFD" "c"},
  };
  // Only the input length is printed on failure, since the raw bytes are not readable text.
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8.size();
}

// A high surrogate without a following low one, or a low surrogate without a preceding high one,
// each become the three-byte UTF-8 of U+FFFD. The reversed pair therefore gives two replacements.
TEST(Utf, UnpairedSurrogatesBecomeReplacementCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD800')), replacement);
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xDC00')), replacement);
  EXPECT_EQ(Utf16ToUtf8(u"a\xD83D"), "a" + replacement);
  EXPECT_EQ(Utf16ToUtf8(u"\xD83D" "b"), replacement + "b");
  EXPECT_EQ(Utf16ToUtf8(u"\xDE00\xD83D"), replacement + replacement);
}

// Builds every scalar value in order, skipping surrogates and writing values above U+FFFF as
// pairs. For example, U+1F600 minus 0x10000 is 0xF600, giving high 0xD800+0x3D = 0xD83D and low
// 0xDC00+0x200 = 0xDE00.
TEST(Utf, AllScalarValuesRoundTrip) {
  std::u16string all;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x10000) {
      all += static_cast<char16_t>(cp);
    } else {
      all += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      all += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  const std::string utf8 = Utf16ToUtf8(all);
  // 128 one-byte, 1920 two-byte, 61440 three-byte, 1048576 four-byte code points.
  EXPECT_EQ(utf8.size(), 128u + 1920u * 2 + 61440u * 3 + 1048576u * 4);
  EXPECT_EQ(Utf8ToUtf16(utf8), all);
}

TEST(Utf, TextConversionHoldsBothForms) {
  // TextConversion returns both encodings whichever one it was built from.
  const TextConversion fromUtf8("K\xC3\xB6nig \xF0\x9F\x98\x80");
  EXPECT_EQ(fromUtf8.Utf16(), u"K\x00F6nig \xD83D\xDE00");
  const TextConversion fromUtf16(std::u16string_view(u"K\x00F6nig"));
  EXPECT_EQ(fromUtf16.Utf8(), "K\xC3\xB6nig");
  // Built from UTF-16, it must also hand back the UTF-16 text it was given.
  EXPECT_EQ(fromUtf16.Utf16(), u"K\x00F6nig");
}

// --- base64 ------------------------------------------------------------------------------

std::vector<unsigned char> Bytes(std::size_t n, unsigned seed = 1) {
  std::vector<unsigned char> bytes(n);
  // A fixed seed makes the bytes repeatable, so a failing size can be rerun. Each 32-bit draw
  // keeps only its low byte.
  std::mt19937 random(seed);
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  return bytes;
}

// Three bytes become four characters, and CR LF follows every complete 72-character line (54
// bytes), including the last. For example, 53 bytes make 17 full groups plus one two-byte group,
// giving 72 characters ending in one "=" plus CR LF, 74 in all.
TEST(Base64, LineRules) {
  struct LineCase {
    std::size_t bytes;
    std::size_t length;
    std::string ending;
  };
  const std::vector<LineCase> cases = {
      {0, 0, ""},
      {1, 4, "=="},
      {2, 4, "="},
      {53, 74, "=\r\n"},  // a padded group that completes the line still ends it
      {54, 74, "\r\n"},   // exactly 72 characters: CR LF after
      {55, 78, "=="},     // a second line of four characters, no line end
      {108, 148, "\r\n"},
  };
  for (const auto& c : cases) {
    const std::string text = Base64Encode(Bytes(c.bytes));
    EXPECT_EQ(text.size(), c.length) << c.bytes;
    EXPECT_TRUE(text.ends_with(c.ending)) << c.bytes;
    // Beyond 54 bytes the first line is full, so its CR LF sits at offset 72.
    if (c.bytes > 54) {
      EXPECT_EQ(text.substr(72, 2), "\r\n");
    }
  }
}

TEST(Base64, KnownValues) {
  const auto encode = [](std::string_view s) {
    return Base64Encode({reinterpret_cast<const unsigned char*>(s.data()), s.size()});
  };
  EXPECT_EQ(encode("M"), "TQ==");
  EXPECT_EQ(encode("Ma"), "TWE=");
  EXPECT_EQ(encode("Man"), "TWFu");
  // 0xFF's top six bits are 63, the last alphabet entry, written as "/".
  EXPECT_EQ(encode("\xFF\xFE\xFD"), "//79");
}

// The input is taken in groups of four alphabet characters. A "=" third yields one byte and a "="
// fourth yields two, while a "=" among the first two yields nothing. An incomplete trailing group
// is dropped, and padding does not stop later groups.
TEST(Base64, DecoderSkipsAndPads) {
  const std::vector<TextCase> cases = {
      {"TWFu", "Man"},
      {"TW\r\nFu", "Man"},
      {"T!W@F#u", "Man"},       // bytes outside the alphabet are skipped
      {"TQ==TWFu", "MMan"},     // decoding continues after padding
      {"TWE=", "Ma"},
      {"TQ=x", "M"},            // third character "=": one byte
      {"=AAATWFu", "Man"},      // "=" among the first two: the group yields nothing
      {"A=AATWFu", "Man"},
      {"TWF", ""},              // incomplete group at the end
      {"TWFuTQ", "Man"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto bytes = Base64Decode(c.input);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.expected) << c.input;
  }
}

TEST(Base64, StreamingCodersMatchWholeBufferCoding) {
  std::mt19937 random(7);
  // n steps by 1 + n/8: every size from 0 to 8, then sparser sizes below 400.
  for (std::size_t n = 0; n < 400; n += 1 + n / 8) {
    const auto bytes = Bytes(n, static_cast<unsigned>(n));
    const std::string expected = Base64Encode(bytes);

    // Encode in random pieces.
    Base64Encoder encoder;
    // MaxOutput sizes the buffer up front, and Filter and Finish return the new end. The string is
    // trimmed to that end afterwards.
    std::string encoded(Base64Encoder::MaxOutput(n), '\0');
    char* out = encoded.data();
    const char* in = reinterpret_cast<const char*>(bytes.data());
    std::size_t done = 0;
    while (done < n) {
      // Pieces of 0 to 6 bytes, empty ones included, split groups anywhere, so leftover bytes must
      // carry across Filter calls.
      const std::size_t piece = std::min<std::size_t>(n - done, random() % 7);
      out = encoder.Filter(out, in + done, in + done + piece);
      done += piece;
    }
    out = encoder.Finish(out);
    encoded.resize(static_cast<std::size_t>(out - encoded.data()));
    EXPECT_EQ(encoded, expected) << n;

    // Decode in random pieces.
    Base64Decoder decoder;
    std::string decoded(Base64Decoder::MaxOutput(expected.size()), '\0');
    char* dout = decoded.data();
    done = 0;
    while (done < expected.size()) {
      // Pieces of up to 10 characters also split the CR LF pairs between lines.
      const std::size_t piece = std::min<std::size_t>(expected.size() - done, random() % 11);
      dout = decoder.Filter(dout, expected.data() + done, expected.data() + done + piece);
      done += piece;
    }
    dout = decoder.Finish(dout);
    decoded.resize(static_cast<std::size_t>(dout - decoded.data()));
    EXPECT_EQ(decoded, std::string(bytes.begin(), bytes.end())) << n;
  }
}

// The 1000 bytes span several lines, so GetBinaryValue must skip the CR LF while decoding the
// stored base64 value.
TEST(Base64, BinaryValuesOfItems) {
  const auto bytes = Bytes(1000);
  XMLVariable variable("p");
  variable.SetBinaryValue(bytes);
  EXPECT_EQ(variable.GetValue(), Base64Encode(bytes));
  EXPECT_EQ(variable.GetBinaryValue(), bytes);
  XMLContent content;
  content.SetBinaryValue(bytes);
  EXPECT_EQ(content.GetBinaryValue(), bytes);
}

}  // namespace
}  // namespace orvane::xml
