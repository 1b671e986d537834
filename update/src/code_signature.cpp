/*
 * Signs and verifies files by appending a fixed-size block to them: an Ed25519 signature over
 * kSignedContext followed by the SHA-512 of the content, then kSignatureMarker. Verification reads
 * the trailing block, checks the marker, hashes every byte before the block and checks the
 * signature against a raw public key. Signing leaves out a trailing block that is already present,
 * so re-signing replaces it instead of stacking another. The signed copy goes to a hidden sibling
 * file that is renamed over the original. SigningKey hides its OpenSSL key behind Key, and public
 * keys travel as raw bytes parsed from PEM or hex.
 */
#include <orvane/update/code_signature.hpp>

#include <orvane/platform/unique_fd.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace orvane::update {
namespace fs = std::filesystem;
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// kSignedContext followed by the content's SHA-512: what the signature covers.
using SignedMessageBytes = std::array<std::uint8_t, kSignedContext.size() + 64>;
// Signing and verification both build the message here, so the context comes first and the digest
// second on both sides; changing either part would make every existing signature fail.
SignedMessageBytes SignedMessage(std::span<const std::uint8_t, 64> digest) {
  SignedMessageBytes message{};
  std::memcpy(message.data(), kSignedContext.data(), kSignedContext.size());
  std::memcpy(message.data() + kSignedContext.size(), digest.data(), digest.size());
  return message;
}

// Maps one hex digit of either case to 0..15 and anything else to -1, so callers reject non-hex
// input by testing for a negative result.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strips spaces, tabs, CR and LF from both ends; empty or all-whitespace input gives an empty
// string.
std::string Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Yields the raw bytes only for a non-null Ed25519 key whose raw length equals PublicKey's size; a
// null key, a failed PEM parse or another key type gives nullopt.
std::optional<PublicKey> RawPublicKey(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return std::nullopt;
  PublicKey raw{};
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size())
    return std::nullopt;
  return raw;
}

// SHA-512 of the first `length` bytes of an open file.
bool DigestPrefix(int fd, std::uint64_t length, std::array<std::uint8_t, 64>& digest) {
  // Reads in 64 KiB chunks with pread at explicit offsets, so the descriptor's file position is
  // never moved and the same descriptor can be read again; a read error, or end of file before
  // `length` bytes, returns false.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) return false;
  std::vector<std::uint8_t> buffer(1 << 16);
  std::uint64_t done = 0;
  while (done < length) {
    // Each chunk is the smaller of the buffer and what remains, e.g. length 100000 reads 65536
    // then 34464.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(done));
    if (got <= 0) return false;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
    done += static_cast<std::uint64_t>(got);
  }
  unsigned int size = 0;
  return EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) == 1 && size == digest.size();
}

// Loops because pread may return fewer bytes than asked; end of file (0) or an error fails, and an
// empty span succeeds at once.
bool ReadExact(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

// Accepts a PEM public key, recognised by its BEGIN line anywhere in the trimmed text, or exactly
// 2 * kPublicKeyBytes hex digits; a PEM key of another type is rejected by RawPublicKey.
std::optional<PublicKey> ParsePublicKey(std::string_view text) {
  const std::string trimmed = Trimmed(text);
  if (trimmed.find("-----BEGIN PUBLIC KEY-----") != std::string::npos) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(trimmed.data(), static_cast<int>(trimmed.size())));
    if (!bio) return std::nullopt;
    PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    return RawPublicKey(key.get());
  }
  // The hex form must have the exact length, so inner whitespace or a prefix rejects it.
  if (trimmed.size() != 2 * kPublicKeyBytes) return std::nullopt;
  PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = HexValue(trimmed[2 * i]);
    const int low = HexValue(trimmed[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Two digits make one byte, high digit first, e.g. "a7" gives 10 * 16 + 7 = 167.
    key[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  // Only a key OpenSSL accepts as an Ed25519 public key.
  PkeyPtr check(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!check) return std::nullopt;
  return key;
}

// Lowercase hex, two characters per byte with the high nibble first; ParsePublicKey's hex branch
// reads it back.
std::string PublicKeyHex(const PublicKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : key) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The last kSignatureBlockBytes of the file hold the signature then the marker. Open, stat or read
// failures and non-regular files give kUnreadable; a file too short or without the marker gives
// kUnsigned; an unusable key or a mismatch gives kInvalid.
SignatureCheck VerifyFileSignature(const fs::path& file, const PublicKey& key) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return SignatureCheck::kUnreadable;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kSignatureBlockBytes) return SignatureCheck::kUnsigned;
  std::array<std::uint8_t, kSignatureBlockBytes> block{};
  if (!ReadExact(fd.get(), size - block.size(), block)) return SignatureCheck::kUnreadable;
  // The marker follows the kSignatureBytes of signature, at the very end of the block.
  if (std::memcmp(block.data() + kSignatureBytes, kSignatureMarker.data(), kSignatureMarker.size()) != 0)
    return SignatureCheck::kUnsigned;

  std::array<std::uint8_t, 64> digest{};
  // Only the bytes before the block are hashed, because the block cannot cover itself.
  if (!DigestPrefix(fd.get(), size - block.size(), digest)) return SignatureCheck::kUnreadable;
  const SignedMessageBytes message = SignedMessage(digest);
  // PublicKey can hold any bytes, so OpenSSL may refuse them here; that counts as kInvalid, not
  // kUnreadable.
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return SignatureCheck::kInvalid;
  // Ed25519 signs the whole message with no separate digest, hence the null digest in the init
  // call; any result other than 1 is a mismatch or an error, and both give kInvalid.
  const int verified =
      EVP_DigestVerify(ctx.get(), block.data(), kSignatureBytes, message.data(), message.size());
  return verified == 1 ? SignatureCheck::kValid : SignatureCheck::kInvalid;
}

// Any value outside the four enumerators gives "unknown".
std::string_view SignatureCheckName(SignatureCheck check) {
  switch (check) {
    case SignatureCheck::kValid: return "valid";
    case SignatureCheck::kUnsigned: return "not signed";
    case SignatureCheck::kInvalid: return "invalid signature";
    case SignatureCheck::kUnreadable: return "unreadable";
  }
  return "unknown";
}

// Holds the OpenSSL key out of the header; SigningKey can be moved but not copied.
struct SigningKey::Key {
  PkeyPtr pkey;
};

SigningKey::SigningKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

// Throws rather than returning an empty key when OpenSSL cannot generate one.
SigningKey SigningKey::Generate() {
  auto key = std::make_unique<Key>();
  key->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key->pkey) throw std::runtime_error("cannot generate an Ed25519 key");
  return SigningKey(std::move(key));
}

// Reads a PEM private key from the file and accepts only Ed25519. The read copy and the stack
// buffer are wiped with OPENSSL_cleanse before either return that follows the read. A read error
// simply ends the loop, and the parse then decides.
std::optional<SigningKey> SigningKey::Load(const fs::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd.get(), buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
    // Stops once past 65536 characters, so text holds at most 65536 + 4095 bytes; a longer file is
    // cut short and will most likely not parse.
    if (text.size() > (1 << 16)) break;
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  auto key = std::make_unique<Key>();
  if (bio) key->pkey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(buffer, sizeof buffer);
  if (!key->pkey || EVP_PKEY_get_id(key->pkey.get()) != EVP_PKEY_ED25519) return std::nullopt;
  return SigningKey(std::move(key));
}

// O_EXCL refuses an existing file, O_NOFOLLOW refuses a symlink as the last component, and the
// mode is 0600. The key is written as unencrypted PEM through a secure-heap memory BIO.
bool SigningKey::SaveSecret(const fs::path& file, std::string& error) const {
  platform::UniqueFd fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    error = file.string() + ": " + std::strerror(errno);
    return false;
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_->pkey.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    error = "cannot encode the secret key";
    return false;
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // A single write; a short write counts as a failure.
  bool ok = length > 0 && ::write(fd.get(), data, static_cast<std::size_t>(length)) == length;
  // fsync and close run even after a failed write, with the call before "&& ok", so the descriptor
  // is always closed before any unlink and their errors are also caught.
  ok = ::fsync(fd.get()) == 0 && ok;
  ok = fd.close() && ok;
  // Only a file this call created is removed; when open fails, nothing is unlinked.
  if (!ok) {
    error = file.string() + ": cannot write the secret key";
    ::unlink(file.c_str());
  }
  return ok;
}

// Returns the key as PEM SubjectPublicKeyInfo, which ParsePublicKey accepts; it returns an empty
// string if encoding fails.
std::string SigningKey::PublicPem() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_->pkey.get()) != 1) return {};
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// Dereferences without a check, so this relies on the key being Ed25519, as Generate and Load
// require.
PublicKey SigningKey::Public() const { return *RawPublicKey(key_->pkey.get()); }

// length is in/out: it starts at the room for the signature and must come back as exactly
// kSignatureBytes, or this throws. The marker is then written after the signature, in the layout
// VerifyFileSignature reads.
std::array<std::uint8_t, kSignatureBlockBytes> SigningKey::SignatureBlock(
    std::span<const std::uint8_t, 64> contentSha512) const {
  const SignedMessageBytes message = SignedMessage(contentSha512);
  std::array<std::uint8_t, kSignatureBlockBytes> block{};
  std::size_t length = kSignatureBytes;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), block.data(), &length, message.data(), message.size()) != 1 ||
      length != kSignatureBytes) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  std::memcpy(block.data() + kSignatureBytes, kSignatureMarker.data(), kSignatureMarker.size());
  return block;
}

// Signs a regular file in place, keeping its permission bits, and reports failures through error.
bool SignFile(const fs::path& file, const SigningKey& key, std::string& error) {
  platform::UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = file.string() + ": not a readable file";
    return false;
  }
  auto contentSize = static_cast<std::uint64_t>(st.st_size);
  // When the file already ends with the marker, the old block is left out of the content, so the
  // new signature replaces it. If this read fails, the whole file is treated as content.
  if (contentSize >= kSignatureBlockBytes) {
    std::array<std::uint8_t, kSignatureBlockBytes> tail{};
    if (ReadExact(in.get(), contentSize - tail.size(), tail) &&
        std::memcmp(tail.data() + kSignatureBytes, kSignatureMarker.data(), kSignatureMarker.size()) ==
            0) {
      contentSize -= tail.size();
    }
  }
  std::array<std::uint8_t, 64> digest{};
  if (!DigestPrefix(in.get(), contentSize, digest)) {
    error = file.string() + ": cannot read";
    return false;
  }
  const auto block = key.SignatureBlock(digest);

  // The staged file sits in the same directory, so the rename below stays on one filesystem;
  // mkstemp replaces the XXXXXX and creates the file with mode 0600.
  std::string staged = (file.parent_path() / ("." + file.filename().string() + ".sign-XXXXXX")).string();
  platform::UniqueFd out(::mkstemp(staged.data()));
  if (!out) {
    error = staged + ": " + std::strerror(errno);
    return false;
  }
  // Copies the original's permission bits, including setuid, setgid and sticky, onto the staged
  // file.
  bool ok = ::fchmod(out.get(), st.st_mode & 07777) == 0;
  std::vector<std::uint8_t> buffer(1 << 16);
  // Copies the content by offset and stops at the first failed read or short write.
  for (std::uint64_t done = 0; ok && done < contentSize;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), contentSize - done));
    ok = ReadExact(in.get(), done, std::span(buffer.data(), want)) &&
         ::write(out.get(), buffer.data(), want) == static_cast<ssize_t>(want);
    done += want;
  }
  ok = ok && ::write(out.get(), block.data(), block.size()) == static_cast<ssize_t>(block.size());
  ok = ok && ::fsync(out.get()) == 0;
  ok = out.close() && ok;
  // The rename happens only after the content, the block, fsync and close have all succeeded. On
  // any failure the staged file is removed and the original is left as it was.
  ok = ok && ::rename(staged.c_str(), file.c_str()) == 0;
  if (!ok) {
    error = file.string() + ": cannot write the signed file";
    ::unlink(staged.c_str());
  }
  return ok;
}

}  // namespace orvane::update
