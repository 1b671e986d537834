#pragma once
// Passwords at rest. Every account record carries its password protected for this machine in
// its `p` attribute, so that the logon module can finish a logon once it has recognised the
// face; the text is worthless on another computer.
//
// The protected unit is always the 2000-byte password block: the password in UTF-16LE (at most
// 999 characters), a NUL, and zeros to the end. It is sealed by the platform's machine-scope
// data protection with a fixed 11-byte entropy that the management tools and the logon module
// share; unprotecting accepts nothing but a 2000-byte result. `p` holds the base64 text of the
// sealed block (72-character lines).
#include <orvane/platform/secret_string.hpp>
#include <orvane/xml/xml.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::credentials {

inline constexpr std::size_t kPasswordBlockBytes = 2000;
inline constexpr std::size_t kMaxPasswordLength = 999;  // UTF-16 characters

// The password entropy: 11 ASCII bytes, no terminator.
inline constexpr std::array<unsigned char, 11> kPasswordEntropy = {'O', 'r', 'v', 'a', 'n', 'e',
                                                                   '-', 'p', 'w', 'd', '1'};

// Seals the password block of `password` (read up to its first NUL and cut to 999 characters,
// without splitting a surrogate pair). Nothing when the machine's data protection fails.
std::optional<std::vector<unsigned char>> ProtectPassword(std::u16string_view password);

// The password from the base64 text of `p`: the text up to the first NUL of the 2000-byte
// block. Nothing when the text decodes to no bytes, the blob does not unprotect on this
// machine with the entropy, or the result is not exactly 2000 bytes.
std::optional<platform::SecretU16String> UnprotectPassword(std::string_view p_base64);

// Reads `p` of an account record (creating it empty when missing, as every record read does)
// and unprotects it.
std::optional<platform::SecretU16String> ReadStoredPassword(xml::XMLElement& account);

}  // namespace orvane::credentials
