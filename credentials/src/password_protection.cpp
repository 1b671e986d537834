/*
 * Converts a password into the fixed 2000-byte little-endian UTF-16 block and seals it with
 * machine data protection and the shared entropy. It also reverses this for the base64 `p`
 * attribute of an account record. The plaintext block is zeroed after sealing, and unsealing
 * rebuilds the text only up to the block's first zero unit.
 */
#include <orvane/credentials/password_protection.hpp>

#include <orvane/config/accounts.hpp>
#include <orvane/credentials/secret_text.hpp>
#include <orvane/platform/data_protection.hpp>

#include <algorithm>
#include <utility>

namespace orvane::credentials {
namespace {

// 1000 UTF-16 units. The text holds at most 999, so at least one zero unit always follows it as a
// terminator.
constexpr std::size_t kBlockUnits = kPasswordBlockBytes / 2;

// The password as the editor's 1000-character field holds it: up to its first NUL, at most
// 999 characters, and never ending in the first half of a surrogate pair.
std::u16string_view FieldText(std::u16string_view password) {
  std::u16string_view text = UpToNul(password);
  if (text.size() > kMaxPasswordLength) {
    text = text.substr(0, kMaxPasswordLength);
    // Example: a 1200-unit password whose 999th unit is a high surrogate is cut to 998 units, so
    // the pair is not split.
    if (text.back() >= 0xD800 && text.back() <= 0xDBFF) text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::optional<std::vector<unsigned char>> ProtectPassword(std::u16string_view password) {
  platform::SecretBytes block(kPasswordBlockBytes, 0);
  const std::u16string_view text = FieldText(password);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Low byte first, little-endian: U+00E9 becomes 0xE9 and then 0x00.
    block[2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
    block[2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
  }
  auto blob = platform::ProtectData(block, kPasswordEntropy);
  // The block is cleared whether or not ProtectData succeeded.
  platform::SecureZero(block.data(), block.size());
  return blob;
}

std::optional<platform::SecretU16String> UnprotectPassword(std::string_view p_base64) {
  const std::vector<unsigned char> blob = xml::Base64Decode(p_base64);
  // Text that decodes to no bytes stops here, before the platform is called.
  if (blob.empty()) return std::nullopt;
  const std::optional<platform::SecretBytes> block =
      platform::UnprotectData(blob, kPasswordEntropy);
  // Anything other than a full 2000-byte block is rejected, so the unit scan below stays within
  // bounds.
  if (!block || block->size() != kPasswordBlockBytes) return std::nullopt;

  std::size_t length = 0;
  // Finds the first unit whose two bytes are both zero. The kBlockUnits bound stops the scan at
  // 1000 if no such unit exists.
  while (length < kBlockUnits && ((*block)[2 * length] != 0 || (*block)[2 * length + 1] != 0)) {
    ++length;
  }
  std::optional<platform::SecretU16String> password(std::in_place);
  password->reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    password->push_back(static_cast<char16_t>((*block)[2 * i] | ((*block)[2 * i + 1] << 8)));
  }
  return password;  // `block` is overwritten as it is freed
}

std::optional<platform::SecretU16String> ReadStoredPassword(xml::XMLElement& account) {
  return UnprotectPassword(account.GetVariableValue(config::kPasswordAttribute));
}

}  // namespace orvane::credentials
