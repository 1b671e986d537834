#include <orvane/credentials/packed_credentials.hpp>

#include <orvane/credentials/secret_text.hpp>
#include <orvane/platform/lsa.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace orvane::credentials {

static_assert(kInteractiveLogon == platform::KerbInteractiveLogon);
static_assert(kWorkstationUnlockLogon == platform::KerbWorkstationUnlockLogon);
static_assert(kPackedHeaderSize == platform::kInteractiveLogonHeaderSize);

namespace {

constexpr std::size_t kMaxCountedBytes = std::numeric_limits<std::uint16_t>::max();

// Where each counted string's header sits.
constexpr std::array<std::size_t, 3> kStringHeaders = {8, 24, 40};  // domain, user, password

void PutLittleEndian(unsigned char* out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// A fixed unpacking buffer that is overwritten when it goes out of scope.
template <std::size_t N>
class UnpackBuffer {
 public:
  UnpackBuffer() = default;
  UnpackBuffer(const UnpackBuffer&) = delete;
  UnpackBuffer& operator=(const UnpackBuffer&) = delete;
  ~UnpackBuffer() { platform::SecureZero(chars_.data(), sizeof chars_); }
  std::array<char16_t, N>& chars() noexcept { return chars_; }

 private:
  std::array<char16_t, N> chars_{};
};

// Copies a text into a zero-filled buffer of N characters, as the credential dialog's
// unpacking does; false when it does not fit together with its terminating NUL.
template <std::size_t N>
bool CopyInto(std::u16string_view text, UnpackBuffer<N>& buffer) {
  if (text.size() >= N) return false;
  std::copy(text.begin(), text.end(), buffer.chars().begin());
  return true;
}

template <std::size_t N>
std::u16string_view TextOf(UnpackBuffer<N>& buffer) {
  return UpToNul(std::u16string_view(buffer.chars().data(), N));
}

}  // namespace

std::optional<platform::SecretBytes> PackAuthenticationBuffer(std::uint32_t message_type,
                                                              std::u16string_view domain,
                                                              std::u16string_view user_name,
                                                              std::u16string_view password) {
  if (message_type != kInteractiveLogon && message_type != kWorkstationUnlockLogon) {
    return std::nullopt;
  }
  const std::array<std::u16string_view, 3> texts = {domain, user_name, password};
  std::size_t total = kPackedHeaderSize;
  for (const std::u16string_view text : texts) {
    if (text.size() > kMaxCountedBytes / 2) return std::nullopt;
    total += text.size() * 2;
  }
  platform::SecretBytes packed(total, 0);
  PutLittleEndian(packed.data(), message_type, 4);
  std::size_t offset = kPackedHeaderSize;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    unsigned char* header = packed.data() + kStringHeaders[i];
    const std::size_t bytes = texts[i].size() * 2;
    PutLittleEndian(header, bytes, 2);
    PutLittleEndian(header + 2, bytes, 2);
    PutLittleEndian(header + 8, offset, 8);
    for (const char16_t unit : texts[i]) {
      PutLittleEndian(packed.data() + offset, unit, 2);
      offset += 2;
    }
  }
  return packed;
}

UnpackResult UnpackAuthenticationBuffer(std::span<const unsigned char> packed,
                                        UserCredentials& credentials) {
  // The platform's unpacker checks every length and offset against the buffer.
  const std::optional<platform::InteractiveLogon> logon =
      platform::UnpackInteractiveLogon(std::as_bytes(packed));
  if (!logon) return UnpackResult::InvalidParameter;

  UnpackBuffer<kUnpackUserNameCapacity> user_buffer;
  UnpackBuffer<kUnpackDomainCapacity> domain_buffer;
  UnpackBuffer<kUnpackPasswordCapacity> password_buffer;
  if (!CopyInto(logon->user, user_buffer) || !CopyInto(logon->domain, domain_buffer) ||
      !CopyInto(logon->password, password_buffer)) {
    return UnpackResult::InsufficientBuffer;
  }
  credentials.domain.assign(TextOf(domain_buffer));
  credentials.user_name.assign(TextOf(user_buffer));
  credentials.password.assign(TextOf(password_buffer));
  return UnpackResult::Ok;  // every buffer, and the unpacked logon, is overwritten on the way out
}

}  // namespace orvane::credentials
