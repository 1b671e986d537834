/*
 * Implements a small LSA-style logon interface. LsaConnectUntrusted hands out handles that stay
 * valid until LsaDeregisterLogonProcess removes them. LsaLogonUser parses a little-endian
 * interactive-logon block into domain, user and password, converts them to UTF-8 and checks the
 * local domain. For an unlock, it also checks that the user is the session user. It then verifies
 * the password through PAM or through a check installed for tests.
 */
#include <orvane/platform/lsa.hpp>

#include <orvane/platform/accounts.hpp>
#include <orvane/platform/data_protection.hpp>
#include <orvane/platform/pam_logon.hpp>

#include <memory>
#include <mutex>
#include <map>

#include <pwd.h>
#include <unistd.h>

namespace orvane::platform {

// Has no data. Only its address matters, as the handle value.
struct LsaConnection {};

namespace {

// ---- Connections --------------------------------------------------------------------------------

struct Connections {
  std::mutex mutex;
  // The map owns each connection and is keyed by the address given out as the handle.
  std::map<const LsaConnection*, std::unique_ptr<LsaConnection>> live;
};

Connections& TheConnections() {
  static Connections connections;
  return connections;
}

bool IsLive(LSA_HANDLE handle) {
  auto& c = TheConnections();
  std::lock_guard lock(c.mutex);
  return handle != nullptr && c.live.contains(handle);
}

// ---- Reading the block ----------------------------------------------------------------------------

std::uint64_t ReadLe(std::span<const std::byte> b, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  // For example, the bytes 34 12 with width 2 give 0x1234.
  for (std::size_t i = 0; i < width; ++i) value |= std::to_integer<std::uint64_t>(b[at + i]) << (8 * i);
  return value;
}

// The text described by the counted-string header at `at` (a std::u16string or, for the
// password, a SecretU16String), or nothing when it is not inside the block.
template <class Text>
std::optional<Text> ReadCountedText(std::span<const std::byte> block, std::size_t at) {
  // Each counted-string header holds a 2-byte length in bytes, a 2-byte maximum and, at offset 8,
  // an 8-byte offset from the start of the block. An odd length cannot be UTF-16.
  const auto length = static_cast<std::size_t>(ReadLe(block, at, 2));
  const auto maximum = static_cast<std::size_t>(ReadLe(block, at + 2, 2));
  const std::uint64_t offset = ReadLe(block, at + 8, 8);
  if (length > maximum || length % 2 != 0) return std::nullopt;
  std::optional<Text> text(std::in_place);
  // An empty text is accepted whatever its offset.
  if (length == 0) return text;
  // The text must start past the fixed header and lie wholly inside the block. For example, a
  // 100-byte block with offset 90 rejects a length of 12, since 12 > 10.
  if (offset < kInteractiveLogonHeaderSize || offset > block.size() || length > block.size() - offset) {
    return std::nullopt;
  }
  text->reserve(length / 2);
  for (std::size_t i = 0; i < length / 2; ++i) {
    text->push_back(static_cast<char16_t>(ReadLe(block, static_cast<std::size_t>(offset) + 2 * i, 2)));
  }
  return text;
}

// Strict UTF-16 to UTF-8: nothing for an unpaired surrogate or a NUL.
template <class Utf8>
bool ToUtf8(std::u16string_view in, Utf8& out) {
  return in.find(u'\0') == std::u16string_view::npos &&
         SecretUtf16ToUtf8(in, out, UnpairedSurrogate::kRefuse);
}

std::string RealUserName() {
  // On any lookup error or a missing entry, including a 4096-byte buffer that is too small, the
  // result is an empty name.
  std::string buffer(4096, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name;
}

// ---- The password check ---------------------------------------------------------------------------

std::mutex& CheckMutex() {
  static std::mutex mutex;
  return mutex;
}

LogonPasswordCheck& CheckOverride() {
  static LogonPasswordCheck check;
  return check;
}

bool CheckPassword(std::string_view user, std::string_view password) {
  // The check is copied under the lock and called outside it, so a slow check does not hold the
  // mutex and a concurrent replacement cannot change it mid-call.
  LogonPasswordCheck check;
  {
    std::lock_guard lock(CheckMutex());
    check = CheckOverride();
  }
  return check ? check(user, password) : PamCheckPassword(user, password);
}

}  // namespace

NTSTATUS LsaConnectUntrusted(LSA_HANDLE* handle) {
  if (handle == nullptr) return STATUS_INVALID_PARAMETER;
  auto connection = std::make_unique<LsaConnection>();
  auto& c = TheConnections();
  std::lock_guard lock(c.mutex);
  LsaConnection* raw = connection.get();
  // The map keeps ownership, and the caller gets only the raw pointer.
  c.live.emplace(raw, std::move(connection));
  *handle = raw;
  return STATUS_SUCCESS;
}

NTSTATUS LsaLookupAuthenticationPackage(LSA_HANDLE handle, const LSA_STRING* name, ULONG* package) {
  if (!IsLive(handle)) return STATUS_INVALID_HANDLE;
  if (name == nullptr || package == nullptr || name->Length > name->MaximumLength ||
      (name->Length > 0 && name->Buffer == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  // Compares exactly Length bytes, with no NUL needed and case ignored.
  if (!EqualsIgnoringCase(std::string_view(name->Buffer, name->Length), "Negotiate")) return STATUS_NO_SUCH_PACKAGE;
  *package = kNegotiatePackage;
  return STATUS_SUCCESS;
}

NTSTATUS LsaDeregisterLogonProcess(LSA_HANDLE handle) {
  auto& c = TheConnections();
  std::lock_guard lock(c.mutex);
  // If erase removes nothing, the handle was unknown or already deregistered.
  if (handle == nullptr || c.live.erase(handle) == 0) return STATUS_INVALID_HANDLE;
  return STATUS_SUCCESS;
}

std::optional<InteractiveLogon> UnpackInteractiveLogon(std::span<const std::byte> block) {
  if (block.size() < kInteractiveLogonHeaderSize) return std::nullopt;
  InteractiveLogon logon;
  // The block starts with a 4-byte message type. Domain, user and password headers follow at 8, 24
  // and 40.
  logon.message_type = static_cast<ULONG>(ReadLe(block, 0, 4));
  if (logon.message_type != KerbInteractiveLogon && logon.message_type != KerbWorkstationUnlockLogon) {
    return std::nullopt;
  }
  auto domain = ReadCountedText<std::u16string>(block, 8);
  auto user = ReadCountedText<std::u16string>(block, 24);
  auto password = ReadCountedText<SecretU16String>(block, 40);
  if (!domain || !user || !password) return std::nullopt;
  logon.domain = std::move(*domain);
  logon.user = std::move(*user);
  logon.password = std::move(*password);
  return logon;
}

NTSTATUS LsaLogonUser(LSA_HANDLE handle, ULONG package, std::span<const std::byte> block, LsaLogonResult* result,
                      const LsaLogonOptions& options) {
  if (!IsLive(handle)) return STATUS_INVALID_HANDLE;
  if (package != kNegotiatePackage) return STATUS_NO_SUCH_PACKAGE;
  auto logon = UnpackInteractiveLogon(block);
  if (!logon) return STATUS_INVALID_PARAMETER;
  std::string domain;
  std::string user;
  SecretString password;
  // The user must not be empty, but the domain may be.
  if (!ToUtf8(logon->domain, domain) || !ToUtf8(logon->user, user) || !ToUtf8(logon->password, password) ||
      user.empty()) {
    return STATUS_INVALID_PARAMETER;
  }
  // The UTF-16 password is cleared as soon as its UTF-8 copy exists.
  logon->password.clear();
  if (!IsLocalDomain(domain)) return STATUS_NO_SUCH_DOMAIN;
  if (logon->message_type == KerbWorkstationUnlockLogon) {
    // An unlock is only for the session's own user. options.session_user takes precedence over the
    // account of the real uid.
    const std::string session_user = options.session_user.empty() ? RealUserName() : options.session_user;
    if (session_user.empty() || user != session_user) return STATUS_ACCESS_DENIED;
  }
  if (!CheckPassword(user, password)) return STATUS_LOGON_FAILURE;
  // The result is optional. A null pointer still gets the status.
  if (result != nullptr) {
    result->domain = std::move(domain);
    result->user = std::move(user);
    result->message_type = logon->message_type;
  }
  return STATUS_SUCCESS;
}

// An empty check restores the PAM check.
void SetLogonPasswordCheckForTesting(LogonPasswordCheck check) {
  std::lock_guard lock(CheckMutex());
  CheckOverride() = std::move(check);
}

}  // namespace orvane::platform
