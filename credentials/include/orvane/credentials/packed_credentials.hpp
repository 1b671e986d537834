#pragma once
// The packed credential buffer: what a credential tile hands over for an interactive logon,
// and what the credential dialog returns for the tile the user chose.
//
// Layout (little-endian), an interactive-logon header whose string pointers are offsets from
// the start of the buffer, followed by the three texts in UTF-16LE without terminators:
//   offset  0  4 bytes  message type: 2 interactive logon, 7 workstation unlock
//   offset  4  4 bytes  zero
//   offset  8  2 bytes  domain length in bytes       offset 10  2 bytes  its maximum length
//   offset 12  4 bytes  zero                         offset 16  8 bytes  offset of the domain
//   offset 24  2 bytes  user name length in bytes    offset 26  2 bytes  its maximum length
//   offset 28  4 bytes  zero                         offset 32  8 bytes  offset of the user name
//   offset 40  2 bytes  password length in bytes     offset 42  2 bytes  its maximum length
//   offset 44  4 bytes  zero                         offset 48  8 bytes  offset of the password
//   offset 56           domain, user name, password
#include <orvane/credentials/credentials.hpp>
#include <orvane/platform/data_protection.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvane::credentials {

inline constexpr std::uint32_t kInteractiveLogon = 2;
inline constexpr std::uint32_t kWorkstationUnlockLogon = 7;
inline constexpr std::size_t kPackedHeaderSize = 56;

// Unpacking buffers, in characters, each one more than the longest text it takes (room for
// the terminating NUL): the credential dialog's limits.
inline constexpr std::size_t kUnpackUserNameCapacity = 514;
inline constexpr std::size_t kUnpackDomainCapacity = 338;
inline constexpr std::size_t kUnpackPasswordCapacity = 257;

// Packs the three texts. Nothing when a text is longer than 65535 bytes (a counted string's
// limit) or the message type is not one of the two above.
std::optional<platform::SecretBytes> PackAuthenticationBuffer(std::uint32_t message_type,
                                                              std::u16string_view domain,
                                                              std::u16string_view user_name,
                                                              std::u16string_view password);

enum class UnpackResult {
  Ok = 0,
  InvalidParameter = 87,     // not a packed credential buffer (size, type, lengths, offsets)
  InsufficientBuffer = 122,  // a text does not fit its unpacking buffer
};

// Unpacks a buffer into zero-filled buffers of the capacities above and copies each text, up
// to its first NUL, into `credentials`. On failure `credentials` is left as it was. The
// password's unpacking buffer is overwritten before returning.
UnpackResult UnpackAuthenticationBuffer(std::span<const unsigned char> packed,
                                        UserCredentials& credentials);

}  // namespace orvane::credentials
