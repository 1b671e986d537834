#pragma once
// Code signatures: an Ed25519 signature block appended to a program file.
//
// Layout of a signed file: the program's bytes, then the 64-byte signature, then the 16-byte
// marker kSignatureMarker. The signature covers kSignedContext followed by the SHA-512 of the
// program's bytes (everything before the block), so a file is checked in one streaming pass.
// Executable formats ignore bytes after their image, so a signed program still runs, and the
// protocol keeps one file per program.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::update {

inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::string_view kSignatureMarker{"ORVANE-ED25519\x01\x00", 16};
inline constexpr std::size_t kSignatureBlockBytes = kSignatureBytes + kSignatureMarker.size();
inline constexpr std::string_view kSignedContext{"orvane code signature v1\x00", 25};

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;

// A trusted key as settings and files hold it: 64 hexadecimal digits, or a PEM public key
// ("-----BEGIN PUBLIC KEY-----"). Nothing for anything else, including a non-Ed25519 key.
std::optional<PublicKey> ParsePublicKey(std::string_view text);
std::string PublicKeyHex(const PublicKey& key);

enum class SignatureCheck {
  kValid,
  kUnsigned,    // no signature block at the end
  kInvalid,     // a block, but not a valid signature of this content by this key
  kUnreadable,  // the file could not be read
};
SignatureCheck VerifyFileSignature(const std::filesystem::path& file, const PublicKey& key);
std::string_view SignatureCheckName(SignatureCheck check);

// The maker's secret key. Never printed or logged; its memory is freed by OpenSSL, which
// wipes private key material.
class SigningKey {
 public:
  static SigningKey Generate();
  // Reads a PEM private key (PKCS #8); nothing when the file is unreadable or holds no Ed25519
  // key.
  static std::optional<SigningKey> Load(const std::filesystem::path& file);

  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();

  // Writes the secret key as PEM to a new file with mode 0600; refuses to replace an existing
  // file. False with the reason in `error`.
  bool SaveSecret(const std::filesystem::path& file, std::string& error) const;
  [[nodiscard]] std::string PublicPem() const;
  [[nodiscard]] PublicKey Public() const;

  // The signature block for content with this SHA-512.
  [[nodiscard]] std::array<std::uint8_t, kSignatureBlockBytes> SignatureBlock(
      std::span<const std::uint8_t, 64> contentSha512) const;

 private:
  struct Key;
  explicit SigningKey(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

// Signs a file in place: a block already at its end is replaced, so signing twice gives one
// block. The file is rewritten through a new file beside it and a rename (its mode is kept).
bool SignFile(const std::filesystem::path& file, const SigningKey& key, std::string& error);

}  // namespace orvane::update
