/*
 * Checks the byte layout that PackInteractiveLogon writes. It is a 56-byte header, made of a
 * 4-byte message type, 4 zero bytes and three counted strings (2-byte length, 2-byte maximum
 * length, 4 zero bytes, 8-byte offset) for domain, user and password. After it comes their UTF-16
 * little-endian text in that order. Read and ReadText decode little-endian fields from the packed
 * buffer, and Packed frees it at the end of each test.
 */
#include "interactive_logon.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace orvane::ovp {
namespace {

std::uint64_t Read(const platform::BYTE* bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  // Builds a little-endian integer of width bytes; for example, bytes 38 00 with width 2 give
  // 0x38, which is 56.
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes[at + i]} << (8 * i);
  return value;
}

std::u16string ReadText(const platform::BYTE* bytes, std::size_t at, std::size_t byteLength) {
  std::u16string text;
  for (std::size_t i = 0; i < byteLength; i += 2) text.push_back(static_cast<char16_t>(Read(bytes, at + i, 2)));
  return text;
}

struct Packed {
  platform::BYTE* bytes = nullptr;
  platform::ULONG size = 0;
  // Frees the packed buffer when the test ends, including after a failed assertion.
  ~Packed() { platform::CoTaskMemFree(bytes); }
};

TEST(InteractiveLogon, EightySixByteExampleHasTheFixedLayout) {
  Packed packed;
  ASSERT_EQ(PackInteractiveLogon({LogonMessageType::kInteractiveLogon, u"WORK", u"alice", u"secret"}, packed.bytes,
                                 packed.size),
            platform::S_OK);
  ASSERT_EQ(packed.size, 86u);
  const platform::BYTE* b = packed.bytes;
  EXPECT_EQ(Read(b, 0, 4), 2u);
  EXPECT_EQ(Read(b, 4, 4), 0u);
  // domain: length, maximum length, padding, offset
  EXPECT_EQ(Read(b, 8, 2), 8u);
  EXPECT_EQ(Read(b, 10, 2), 8u);
  EXPECT_EQ(Read(b, 12, 4), 0u);
  EXPECT_EQ(Read(b, 16, 8), 56u);
  EXPECT_EQ(Read(b, 24, 2), 10u);
  EXPECT_EQ(Read(b, 26, 2), 10u);
  EXPECT_EQ(Read(b, 28, 4), 0u);
  EXPECT_EQ(Read(b, 32, 8), 64u);
  EXPECT_EQ(Read(b, 40, 2), 12u);
  EXPECT_EQ(Read(b, 42, 2), 12u);
  EXPECT_EQ(Read(b, 44, 4), 0u);
  EXPECT_EQ(Read(b, 48, 8), 74u);
  // The texts follow the header back to back with no terminator: WORK at 56, alice at 64 and
  // secret at 74, ending at 86.
  EXPECT_EQ(ReadText(b, 56, 8), u"WORK");
  EXPECT_EQ(ReadText(b, 64, 10), u"alice");
  EXPECT_EQ(ReadText(b, 74, 12), u"secret");
}

TEST(InteractiveLogon, UnlockUsesMessageTypeSevenWithTheSameHeader) {
  Packed packed;
  ASSERT_EQ(PackInteractiveLogon({LogonMessageType::kWorkstationUnlockLogon, u"D", u"u", u"p"}, packed.bytes,
                                 packed.size),
            platform::S_OK);
  EXPECT_EQ(packed.size, 62u);  // no logon id follows the header
  EXPECT_EQ(Read(packed.bytes, 0, 4), 7u);
}

TEST(InteractiveLogon, NonAsciiAndSupplementaryCharactersAreWrittenAsUtf16LittleEndian) {
  const std::u16string user = u"J\u00FCrgen\u00DF\U0001F600";  // ü, ß and an emoji (surrogate pair)
  Packed packed;
  ASSERT_EQ(PackInteractiveLogon({LogonMessageType::kInteractiveLogon, u"", user, u""}, packed.bytes, packed.size),
            platform::S_OK);
  // The emoji counts as two UTF-16 units in user.size(); the empty domain has length 0 and the
  // same offset, 56, as the user's text that follows it.
  ASSERT_EQ(packed.size, 56u + user.size() * 2);
  EXPECT_EQ(Read(packed.bytes, 8, 2), 0u);
  EXPECT_EQ(Read(packed.bytes, 16, 8), 56u);
  EXPECT_EQ(Read(packed.bytes, 32, 8), 56u);
  EXPECT_EQ(ReadText(packed.bytes, 56, user.size() * 2), user);
  EXPECT_EQ(packed.bytes[57], 0x00);  // 'J' low byte first
  EXPECT_EQ(packed.bytes[56], 'J');
  EXPECT_EQ(packed.bytes[58], 0xFC);  // ü = U+00FC
}

TEST(InteractiveLogon, TextTooLongForACountedStringIsAnOverflowAndAllocatesNothing) {
  const std::u16string fits(32767, u'a');    // 65534 bytes
  const std::u16string tooLong(32768, u'a');  // 65536 bytes
  std::size_t size = 0;
  // InteractiveLogonSize reports 56 plus the text bytes, and 32767 characters is the longest text
  // whose 65534-byte length still fits the 2-byte length field.
  EXPECT_EQ(InteractiveLogonSize({LogonMessageType::kInteractiveLogon, fits, u"", u""}, size), platform::S_OK);
  EXPECT_EQ(size, 56u + 65534u);
  for (int field = 0; field < 3; ++field) {
    InteractiveLogon logon;
    (field == 0 ? logon.domain : field == 1 ? logon.userName : logon.password) = tooLong;
    Packed packed;
    EXPECT_EQ(PackInteractiveLogon(logon, packed.bytes, packed.size), platform::E_ARITHMETIC_OVERFLOW) << field;
    // On overflow no buffer is handed out.
    EXPECT_EQ(packed.bytes, nullptr);
  }
}

}  // namespace
}  // namespace orvane::ovp
