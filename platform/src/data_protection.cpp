/*
 * Encrypts secrets with AES-256-GCM under a 32-byte machine key kept in a file. The key is loaded
 * for each call and wiped when the call returns. ProtectData creates the key file on first use,
 * while UnprotectData only reads it. A blob holds a 5-byte header, a random 12-byte nonce, the
 * ciphertext and a 16-byte tag. The header and the caller's optional entropy are authenticated but
 * not stored, so unprotecting needs the same entropy. The file also has a UTF-16 to UTF-8
 * converter for secrets and a zeroing helper.
 */
#include <orvane/platform/data_protection.hpp>

#include <orvane/platform/folders.hpp>
#include <orvane/platform/paths.hpp>
#include <orvane/platform/unique_fd.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace orvane::platform {
namespace fs = std::filesystem;

void SecureZero(void* data, std::size_t size) noexcept {
  // OPENSSL_cleanse zeroes the bytes in a way the compiler cannot remove as a dead store.
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

// Runs two passes over the input. The first pass counts UTF-8 bytes, and the second reserves
// exactly that much and writes, so the secret is never moved to a bigger buffer partway through.
bool SecretUtf16ToUtf8(std::u16string_view utf16, std::string& out, UnpairedSurrogate unpaired) {
  SecureClear(out);
  // Hands each code point to `sink`; false at an unpaired surrogate that is refused.
  const auto for_each_code_point = [&](auto&& sink) {
    for (std::size_t i = 0; i < utf16.size(); ++i) {
      char32_t cp = utf16[i];
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
          utf16[i + 1] <= 0xDFFF) {
        // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The ++i consumes
        // the low half.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(utf16[++i]) - 0xDC00);
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        // This branch handles a lone low surrogate, or a high surrogate that ends the input or is
        // not followed by a low one. It either stops the conversion or becomes U+FFFD, which takes
        // 3 bytes.
        if (unpaired == UnpairedSurrogate::kRefuse) return false;
        cp = 0xFFFD;
      }
      sink(cp);
    }
    return true;
  };
  std::size_t size = 0;
  const bool valid = for_each_code_point([&](char32_t cp) {
    // For example, 'A' takes 1 byte, U+00E9 takes 2, U+20AC takes 3 and U+1F600 takes 4.
    size += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  });
  // A refusal is found during counting, so `out` stays cleared and nothing is written.
  if (!valid) return false;
  out.reserve(size);
  for_each_code_point([&](char32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // For example, U+00E9 gives 0xC0|0x03 = C3 and 0x80|0x29 = A9.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      // For example, U+1F600 gives F0 9F 98 80.
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  });
  return true;
}

namespace {

constexpr std::array<unsigned char, 4> kMagic = {'O', 'V', 'D', 'P'};
constexpr unsigned char kVersion = 1;
// The header is the four magic bytes followed by the version byte.
constexpr std::size_t kHeaderSize = kMagic.size() + 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The overhead is 5 + 12 + 16 = 33 bytes, so a 10-byte secret becomes a 43-byte blob.
constexpr std::size_t kOverhead = kHeaderSize + kNonceSize + kTagSize;
constexpr std::size_t kKeySize = 32;

// The machine key, overwritten when it goes out of scope.
class MachineKey {
 public:
  MachineKey() = default;
  // Copying is deleted so that the key bytes live in exactly one place that the destructor wipes.
  MachineKey(const MachineKey&) = delete;
  MachineKey& operator=(const MachineKey&) = delete;
  ~MachineKey() { SecureZero(bytes_.data(), bytes_.size()); }
  unsigned char* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const unsigned char* data() const noexcept { return bytes_.data(); }

 private:
  std::array<unsigned char, kKeySize> bytes_{};
};

// Lets the cipher context be freed on every early return.
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Loops because read may return fewer bytes than asked and retries on EINTR. End of file or an
// error before `size` bytes yields false.
bool ReadExactly(int fd, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Works like ReadExactly. A short write is continued from where it stopped.
bool WriteExactly(int fd, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the key file. A file that exists but is not a regular file of exactly 32 bytes is
// refused: replacing it would make every stored secret unreadable.
enum class KeyRead { Ok, Missing, Unusable };

KeyRead ReadKeyFile(const fs::path& path, MachineKey& key) {
  // O_NOFOLLOW makes a symbolic link at the key path fail to open. Only ENOENT counts as Missing,
  // so a key is created only when nothing is there.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? KeyRead::Missing : KeyRead::Unusable;
  struct stat st {};
  // The checks run on the open descriptor, so they apply to the same file that is then read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(kKeySize)) {
    return KeyRead::Unusable;
  }
  // A key others could have written (or a folder where they could swap it) is not used.
  if (const std::string reason = UntrustedFileReason(fd.get(), path); !reason.empty()) {
    ReportUntrusted(reason);
    return KeyRead::Unusable;
  }
  if (!ReadExactly(fd.get(), key.data(), kKeySize)) return KeyRead::Unusable;
  // Nothing may follow the 32 bytes (the file could have grown since fstat).
  unsigned char extra = 0;
  // Only a clean end of file (0) is accepted here. A further byte or an error makes the key
  // unusable.
  if (::read(fd.get(), &extra, 1) != 0) return KeyRead::Unusable;
  return KeyRead::Ok;
}

void SyncFolder(const fs::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the folder makes the new directory entry durable. A failure is ignored.
  if (fd) ::fsync(fd.get());
}

// Creates the key file with fresh random bytes. The key is written completely to a private
// temporary file first and then linked to its final name, which fails when the name exists:
// a reader never sees a half-written key, and when two processes race, both end up with the
// key of the one that linked first.
KeyRead CreateKeyFile(const fs::path& path, MachineKey& key) {
  const fs::path folder = path.parent_path();
  std::error_code ec;
  // Makes the folder mode 0700 and owned by the effective user.
  if (!EnsurePrivateFolder(folder, ::geteuid(), ec)) return KeyRead::Unusable;
  if (const std::string reason = UntrustedPathReason(folder); !reason.empty()) {
    ReportUntrusted(reason);
    return KeyRead::Unusable;
  }

  MachineKey fresh;
  if (RAND_bytes(fresh.data(), static_cast<int>(kKeySize)) != 1) return KeyRead::Unusable;

  // mkostemp replaces XXXXXX in place and creates the file exclusively, so `temp` then holds the
  // real name used by link and unlink.
  std::string temp = (folder / ".machine.key.XXXXXX").string();
  const UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return KeyRead::Unusable;
  // The key data is synced before the name appears, so a linked key file is complete on disk.
  const bool written = ::fchmod(fd.get(), 0600) == 0 &&
                       WriteExactly(fd.get(), fresh.data(), kKeySize) && ::fsync(fd.get()) == 0;
  const bool linked = written && ::link(temp.c_str(), path.c_str()) == 0;
  // errno is saved because the unlink below may overwrite it.
  const int link_error = errno;
  ::unlink(temp.c_str());
  if (linked) {
    SyncFolder(folder);
    std::memcpy(key.data(), fresh.data(), kKeySize);
    return KeyRead::Ok;
  }
  // EEXIST means another process linked first, so its key is read and both processes use the same
  // one.
  if (written && link_error == EEXIST) return ReadKeyFile(path, key);  // another creator won
  return KeyRead::Unusable;
}

bool LoadMachineKey(MachineKey& key, bool create) {
  const fs::path path = MachineKeyPath();
  KeyRead result = ReadKeyFile(path, key);
  // Only a missing file triggers creation. An Unusable file is never replaced.
  if (result == KeyRead::Missing && create) result = CreateKeyFile(path, key);
  return result == KeyRead::Ok;
}

// The EVP calls take int lengths.
bool FitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// Feeds the authenticated header and the entropy as additional data.
bool AddAssociatedData(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const unsigned char> entropy) {
  int unused = 0;
  // Calling update with a null output buffer feeds additional authenticated data.
  const auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  std::array<unsigned char, kHeaderSize> header{};
  std::memcpy(header.data(), kMagic.data(), kMagic.size());
  header[kMagic.size()] = kVersion;
  if (update(ctx, nullptr, &unused, header.data(), static_cast<int>(header.size())) != 1) {
    return false;
  }
  // Empty entropy is skipped, so empty entropy and no entropy give the same tag.
  if (!entropy.empty() &&
      update(ctx, nullptr, &unused, entropy.data(), static_cast<int>(entropy.size())) != 1) {
    return false;
  }
  return true;
}

}  // namespace

fs::path MachineKeyPath() { return MachineEtcFolder() / "machine.key"; }

std::optional<std::vector<unsigned char>> ProtectData(std::span<const unsigned char> data,
                                                      std::span<const unsigned char> entropy) {
  // Each length must fit an int, and so must the whole blob, which is data plus 33 bytes.
  if (!FitsInt(data.size()) || !FitsInt(entropy.size()) ||
      data.size() > static_cast<std::size_t>(INT_MAX) - kOverhead) {
    return std::nullopt;
  }
  MachineKey key;
  if (!LoadMachineKey(key, /*create=*/true)) return std::nullopt;

  // The blob is allocated once, and the nonce, ciphertext and tag pointers point into it.
  std::vector<unsigned char> blob(kOverhead + data.size());
  std::memcpy(blob.data(), kMagic.data(), kMagic.size());
  blob[kMagic.size()] = kVersion;
  unsigned char* nonce = blob.data() + kHeaderSize;
  unsigned char* out = nonce + kNonceSize;
  unsigned char* tag = out + data.size();
  // Each call draws its own random nonce.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return std::nullopt;

  const CipherContext ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  // The first init selects the cipher so the IV length can be set to 12 before the key and nonce
  // are given. GCM emits no final bytes, so length plus final_length must equal the data size.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
      AddAssociatedData(ctx.get(), /*encrypt=*/true, entropy) &&
      (data.empty() || EVP_EncryptUpdate(ctx.get(), out, &length, data.data(),
                                         static_cast<int>(data.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), out + length, &final_length) == 1 &&
      static_cast<std::size_t>(length) + static_cast<std::size_t>(final_length) == data.size() &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  if (!ok) return std::nullopt;
  return blob;
}

std::optional<SecretBytes> UnprotectData(std::span<const unsigned char> blob,
                                         std::span<const unsigned char> entropy) {
  // A blob under 33 bytes cannot hold the header, nonce and tag.
  if (blob.size() < kOverhead || !FitsInt(blob.size()) || !FitsInt(entropy.size())) {
    return std::nullopt;
  }
  if (std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0 ||
      blob[kMagic.size()] != kVersion) {
    return std::nullopt;
  }
  MachineKey key;
  // Without an existing key file, nothing could have been protected, so no key is created here.
  if (!LoadMachineKey(key, /*create=*/false)) return std::nullopt;

  const unsigned char* nonce = blob.data() + kHeaderSize;
  const unsigned char* in = nonce + kNonceSize;
  // For example, a 43-byte blob has 10 bytes of ciphertext.
  const std::size_t size = blob.size() - kOverhead;
  std::array<unsigned char, kTagSize> tag{};
  // The tag is copied into its own array because the ctrl call takes a non-const pointer.
  std::memcpy(tag.data(), in + size, kTagSize);

  // One spare byte so that the output pointer is valid for empty data too.
  SecretBytes plain(size + 1);
  const CipherContext ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
      AddAssociatedData(ctx.get(), /*encrypt=*/false, entropy) &&
      (size == 0 ||
       EVP_DecryptUpdate(ctx.get(), plain.data(), &length, in, static_cast<int>(size)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &final_length) == 1 &&
      static_cast<std::size_t>(length) + static_cast<std::size_t>(final_length) == size;
  if (!ok) return std::nullopt;  // `plain` is overwritten as it is freed
  // Drops the spare byte.
  plain.resize(size);
  return plain;
}

}  // namespace orvane::platform
