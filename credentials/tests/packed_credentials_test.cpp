/*
 * Tests packing and unpacking the authentication buffer that holds domain, user name and password.
 * Read and Write access little-endian fields of n bytes at a byte offset. The tests use them to
 * check the layout and to damage single fields of a good buffer. Pack turns a failed pack into a
 * test failure and then returns an empty buffer.
 */
#include <orvane/credentials/packed_credentials.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace orvane::credentials {
namespace {

using namespace std::string_literals;
using Bytes = platform::SecretBytes;

std::uint64_t Read(const Bytes& b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}

void Write(Bytes& b, std::size_t at, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

Bytes Pack(std::u16string_view d, std::u16string_view u, std::u16string_view p,
           std::uint32_t type = kInteractiveLogon) {
  auto packed = PackAuthenticationBuffer(type, d, u, p);
  EXPECT_TRUE(packed.has_value());
  return packed.value_or(Bytes{});
}

TEST(PackAuthenticationBuffer, LaysOutTheInteractiveLogon) {
  const Bytes b = Pack(u"DOMA", u"alice", u"secret", kWorkstationUnlockLogon);
  // 86 bytes are 56 header bytes plus 8, 10 and 12 bytes for "DOMA", "alice" and "secret" in
  // UTF-16. Each text has a 2-byte length, a 2-byte maximum and an 8-byte offset. Offsets 56, 64
  // and 74 follow one another, so the last password unit 't' sits at 74 + 10 = 84.
  ASSERT_EQ(b.size(), 86u);
  EXPECT_EQ(Read(b, 0, 4), 7u);
  EXPECT_EQ(Read(b, 4, 4), 0u);
  EXPECT_EQ(Read(b, 8, 2), 8u);
  EXPECT_EQ(Read(b, 10, 2), 8u);
  EXPECT_EQ(Read(b, 16, 8), 56u);
  EXPECT_EQ(Read(b, 24, 2), 10u);
  EXPECT_EQ(Read(b, 26, 2), 10u);
  EXPECT_EQ(Read(b, 32, 8), 64u);
  EXPECT_EQ(Read(b, 40, 2), 12u);
  EXPECT_EQ(Read(b, 42, 2), 12u);
  EXPECT_EQ(Read(b, 48, 8), 74u);
  EXPECT_EQ(Read(b, 56, 2), u'D');
  EXPECT_EQ(Read(b, 64, 2), u'a');
  EXPECT_EQ(Read(b, 84, 2), u't');
}

TEST(PackAuthenticationBuffer, RefusesWhatACountedStringCannotHold) {
  // Lengths count bytes in 16 bits. 32767 units are 65534 bytes and fit, while 32768 units are
  // 65536 bytes and do not. Message type 3 is refused.
  EXPECT_TRUE(PackAuthenticationBuffer(kInteractiveLogon, u"", u"", std::u16string(32767, u'x')));
  EXPECT_FALSE(PackAuthenticationBuffer(kInteractiveLogon, u"", u"", std::u16string(32768, u'x')));
  EXPECT_FALSE(PackAuthenticationBuffer(3, u"", u"u", u"p"));
}

TEST(UnpackAuthenticationBuffer, RoundTripsUpToTheCapacities) {
  struct Case {
    std::u16string domain;
    std::u16string user;
    std::u16string password;
  };
  const Case cases[] = {
      {u"", u"", u""},
      {u"HOST", u"alice", u"pw"},
      {std::u16string(337, u'd'), std::u16string(513, u'u'), std::u16string(256, u'p')},
      {u"H", u"\u00e9\u4e2d\U0001F600", u"p\u00e4ss \U0001F511"},
  };
  for (const Case& c : cases) {
    UserCredentials out;
    EXPECT_EQ(UnpackAuthenticationBuffer(Pack(c.domain, c.user, c.password), out),
              UnpackResult::Ok);
    EXPECT_EQ(out.domain, c.domain);
    EXPECT_EQ(out.user_name, c.user);
    EXPECT_EQ(out.password, c.password);
  }
}

TEST(UnpackAuthenticationBuffer, TextsEndAtTheirFirstNul) {
  UserCredentials out;
  EXPECT_EQ(UnpackAuthenticationBuffer(Pack(u"HO\0ST"s, u"al\0ice"s, u"p\0w"s), out),
            UnpackResult::Ok);
  EXPECT_EQ(out.domain, u"HO");
  EXPECT_EQ(out.user_name, u"al");
  EXPECT_EQ(out.password, u"p");
}

TEST(UnpackAuthenticationBuffer, TextsBeyondTheCapacitiesDoNotFit) {
  const Bytes too_long[] = {
      Pack(std::u16string(338, u'd'), u"u", u"p"),
      Pack(u"d", std::u16string(514, u'u'), u"p"),
      Pack(u"d", u"u", std::u16string(257, u'p')),
  };
  for (const Bytes& packed : too_long) {
    UserCredentials out(u"keep", u"keep", u"keep");
    EXPECT_EQ(UnpackAuthenticationBuffer(packed, out), UnpackResult::InsufficientBuffer);
    EXPECT_EQ(out.domain, u"keep");
    EXPECT_EQ(out.password, u"keep");
  }
}

TEST(UnpackAuthenticationBuffer, MalformedBuffersAreRefused) {
  const Bytes good = Pack(u"DOMA", u"alice", u"secret");
  struct Case {
    const char* what;
    std::size_t at;
    std::uint64_t value;
    std::size_t bytes;
  };
  // Odd byte lengths cannot hold whole UTF-16 units. An offset of 76 plus the 12-byte password
  // ends at 88, past the 86 bytes, and offset 8 lies inside the header.
  const Case cases[] = {
      {"unknown message type", 0, 3, 4},
      {"odd length", 8, 7, 2},
      {"maximum below length", 10, 6, 2},
      {"offset past the end", 16, 86, 8},
      {"text runs past the end", 48, 76, 8},
      {"offset inside the header", 32, 8, 8},
      {"offset that wraps around", 48, ~std::uint64_t{0}, 8},
      {"length past the end", 40, 0xFFFE, 2},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    // The maximum is raised first, so this case tests only a length running past the end, not a
    // maximum below the length.
    if (c.at == 40) Write(bad, 42, c.value, 2);  // keep maximum >= length
    Write(bad, c.at, c.value, c.bytes);
    UserCredentials out(u"keep", u"keep", u"keep");
    EXPECT_EQ(UnpackAuthenticationBuffer(bad, out), UnpackResult::InvalidParameter) << c.what;
    // Every refused buffer leaves the record unchanged.
    EXPECT_EQ(out.user_name, u"keep") << c.what;
  }
  // Every size shorter than the header is refused, whatever those bytes hold.
  for (std::size_t size = 0; size < kPackedHeaderSize; ++size) {
    UserCredentials out;
    EXPECT_EQ(UnpackAuthenticationBuffer(std::span(good.data(), size), out),
              UnpackResult::InvalidParameter)
        << size;
  }
  // Truncating the texts moves the password past the end.
  UserCredentials out;
  EXPECT_EQ(UnpackAuthenticationBuffer(std::span(good.data(), good.size() - 1), out),
            UnpackResult::InvalidParameter);
}

}  // namespace
}  // namespace orvane::credentials
