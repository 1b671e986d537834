#pragma once
// Machine-scope data protection and the handling of secrets in memory.
//
// ProtectData seals bytes so that any process of this computer that can read the machine key
// can open them again, and nobody elsewhere can. The seal is AES-256-GCM under a 256-bit
// machine key kept in `MachineEtcFolder()/machine.key` (mode 0600 in a folder of mode 0700),
// created from the system's cryptographic random generator on first use. Every seal uses a
// fresh random 96-bit nonce, and the optional entropy is bound as additional authenticated
// data: a blob opens only with the same key and the same entropy, and only when not a single
// byte of it has changed.
//
// Blob layout (version 1):
//   offset 0   4 bytes   magic "OVDP"
//   offset 4   1 byte    version (1)
//   offset 5  12 bytes   nonce
//   offset 17  n bytes   ciphertext (n = length of the protected data)
//   offset 17+n 16 bytes authentication tag
// The magic and version are authenticated together with the entropy.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

// ---------------------------------------------------------------------------------------------
// Secrets in memory

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot drop.
void SecureZero(void* data, std::size_t size) noexcept;

// Overwrites the whole buffer of `text` (its capacity, not only its length) and empties it.
template <class CharT, class Traits, class Alloc>
void SecureClear(std::basic_string<CharT, Traits, Alloc>& text) noexcept {
  SecureZero(text.data(), text.capacity() * sizeof(CharT));
  text.clear();
}

// Memory for secrets: whole pages of their own, kept out of core dumps (MADV_DONTDUMP) and,
// where the locked-memory limit allows, out of swap (mlock; a refusal is not an error).
// Throws std::bad_alloc when no memory is left.
void* AllocateSecretMemory(std::size_t bytes);
// Overwrites the `bytes` given to AllocateSecretMemory and gives the pages back.
void ReleaseSecretMemory(void* data, std::size_t bytes) noexcept;

// An allocator that overwrites memory before giving it back, for containers of secrets. Its
// memory comes from AllocateSecretMemory.
template <class T>
struct CleansingAllocator {
  using value_type = T;
  CleansingAllocator() noexcept = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U>& /*other*/) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(AllocateSecretMemory(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { ReleaseSecretMemory(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const CleansingAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

// Bytes that are overwritten when they are freed.
using SecretBytes = std::vector<unsigned char, CleansingAllocator<unsigned char>>;

// What SecretUtf16ToUtf8 does with a surrogate that is not part of a pair.
enum class UnpairedSurrogate {
  kReplace,  // it becomes U+FFFD
  kRefuse,   // the conversion fails
};

// UTF-16 to UTF-8 into `out`, which is cleared with SecureClear first and sized once, so a
// secret leaves no stray copy in a reallocated buffer. False, with `out` empty, only when an
// unpaired surrogate is refused. The caller clears `out` when done.
bool SecretUtf16ToUtf8(std::u16string_view utf16, std::string& out, UnpairedSurrogate unpaired);

// ---------------------------------------------------------------------------------------------
// Machine-scope protection

// Where the machine key lives: MachineEtcFolder() / "machine.key".
std::filesystem::path MachineKeyPath();

// Seals `data` under the machine key, creating the key when there is none yet. Nothing when
// the key cannot be created or read (for instance a key file of the wrong size, which is never
// replaced) or the cipher fails.
std::optional<std::vector<unsigned char>> ProtectData(std::span<const unsigned char> data,
                                                      std::span<const unsigned char> entropy);

// Opens a blob made by ProtectData with the same entropy on this machine. Nothing for any
// other input: another version or magic, a blob sealed under another key or with other
// entropy, or one that was shortened, lengthened or altered. Never creates the key.
std::optional<SecretBytes> UnprotectData(std::span<const unsigned char> blob,
                                         std::span<const unsigned char> entropy);

}  // namespace orvane::platform
