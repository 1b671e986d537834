/*
 * Computes SHA-1 digests with OpenSSL's EVP interface and writes them as uppercase hexadecimal,
 * either for a buffer at once or for a file read in 64 KiB pieces. LocalFileHash treats a file
 * that cannot be read as if it held no bytes. SameHash compares hex text without regard to case,
 * and IsSha1Hex checks that text has the shape of a SHA-1 digest.
 */
#include <orvane/update/sha1.hpp>

#include <orvane/platform/unique_fd.hpp>

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <cctype>
#include <memory>

namespace orvane::update {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string Hex(std::span<const unsigned char> digest) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    // High nibble first: byte 0x3C becomes '3' then 'C'.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

std::string Sha1Hex(std::span<const std::byte> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), nullptr);
  // length is the digest size, 20 bytes for SHA-1, so the text has 40 digits.
  return Hex(std::span(digest.data(), length));
}

std::optional<std::string> Sha1HexOfFile(const std::filesystem::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return std::nullopt;
  std::array<unsigned char, 1 << 16> buffer;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    // A read error abandons the hash rather than hashing part of the file.
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return std::nullopt;
  return Hex(std::span(digest.data(), length));
}

std::string LocalFileHash(const std::filesystem::path& file) {
  if (auto hash = Sha1HexOfFile(file)) return *hash;
  // A file that cannot be read hashes as empty, so it matches a server hash only when the server's
  // file is empty too.
  return Sha1Hex({});
}

bool SameHash(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Case is ignored, so the uppercase digits made here match lowercase digits from elsewhere.
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool IsSha1Hex(std::string_view text) {
  // A SHA-1 digest is 40 hex digits; either case passes.
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace orvane::update
