#pragma once
// The local security authority: the one authentication package ("Negotiate") and the logon
// call that checks a serialized interactive logon.
//
// A serialized interactive logon is one little-endian block: a 56-byte header followed by the
// texts it points at, each pointer replaced by an offset from the start of the block:
//
//   0  message type (4): 2 interactive logon, 7 workstation unlock
//   4  padding (4)
//   8  domain:    length (2, bytes), maximum length (2), padding (4), offset (8)
//   24 user name: the same
//   40 password:  the same
//   56 the texts, UTF-16LE, without terminators
//
// The block comes from outside this process's control (a provider module): every length and
// offset is checked against the block before a byte of text is read.
//
// A logon is checked through PAM (PamCheckPassword). The domain must name this computer: empty,
// ".", or its host name (the whole name or its first label, in any letter case). An unlock
// (message type 7) is accepted only for the user whose session is locked.
// Every copy of the password made here is overwritten before it is freed.
#include <orvane/platform/com.hpp>
#include <orvane/platform/secret_string.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::platform {

using USHORT = std::uint16_t;

// Status codes, with their NT numbers.
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
inline constexpr NTSTATUS STATUS_LOGON_FAILURE = static_cast<NTSTATUS>(0xC000006Du);
inline constexpr NTSTATUS STATUS_NO_SUCH_DOMAIN = static_cast<NTSTATUS>(0xC00000DFu);
inline constexpr NTSTATUS STATUS_NO_SUCH_PACKAGE = static_cast<NTSTATUS>(0xC00000FEu);

constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

// A counted 8-bit text (lengths in bytes; no terminator needed).
struct LSA_STRING {
  USHORT Length;
  USHORT MaximumLength;
  const char* Buffer;
};

// The number of the Negotiate package.
inline constexpr ULONG kNegotiatePackage = 2;

// Message types of the interactive logon.
inline constexpr ULONG KerbInteractiveLogon = 2;
inline constexpr ULONG KerbWorkstationUnlockLogon = 7;

// The size of the header that precedes the texts.
inline constexpr std::size_t kInteractiveLogonHeaderSize = 56;

// A connection to the authority; closed by LsaDeregisterLogonProcess.
struct LsaConnection;
using LSA_HANDLE = LsaConnection*;

// Opens a connection. E.g. STATUS_INVALID_PARAMETER for a null `handle`.
NTSTATUS LsaConnectUntrusted(LSA_HANDLE* handle);
// The package number for `name`: "Negotiate" (letter case ignored) is the only package;
// any other name gives STATUS_NO_SUCH_PACKAGE. A length above the maximum length, or text
// without a buffer, gives STATUS_INVALID_PARAMETER; an unknown handle STATUS_INVALID_HANDLE.
NTSTATUS LsaLookupAuthenticationPackage(LSA_HANDLE handle, const LSA_STRING* name, ULONG* package);
// Closes the connection; an unknown handle gives STATUS_INVALID_HANDLE.
NTSTATUS LsaDeregisterLogonProcess(LSA_HANDLE handle);

// An unpacked interactive logon. The password is a secret text: moving the logon leaves no
// copy of it, and it is overwritten when the object goes away.
struct InteractiveLogon {
  ULONG message_type = 0;
  std::u16string domain;
  std::u16string user;
  SecretU16String password;

  InteractiveLogon() = default;
  InteractiveLogon(const InteractiveLogon&) = delete;
  InteractiveLogon& operator=(const InteractiveLogon&) = delete;
  InteractiveLogon(InteractiveLogon&&) noexcept = default;
  InteractiveLogon& operator=(InteractiveLogon&&) noexcept = default;
  ~InteractiveLogon() = default;
};

// Unpacks a serialized interactive logon. Nothing (and nothing kept) when the block is shorter
// than its header, the message type is not 2 or 7, a length exceeds its maximum length or is
// odd, or a text reaches outside the block or into the header.
std::optional<InteractiveLogon> UnpackInteractiveLogon(std::span<const std::byte> block);

// What a logon established.
struct LsaLogonResult {
  std::string domain;  // as given, UTF-8
  std::string user;    // UTF-8
  ULONG message_type = 0;
};

// Options of a logon call.
struct LsaLogonOptions {
  // The user whose session an unlock is for. Empty: the user of this process's real user id.
  std::string session_user;
};

// Checks the serialized logon `block` for package `package`:
//   STATUS_SUCCESS          the password is right and the account may log on
//   STATUS_INVALID_HANDLE   unknown connection
//   STATUS_NO_SUCH_PACKAGE  `package` is not Negotiate
//   STATUS_INVALID_PARAMETER the block does not unpack, or a text is not valid UTF-16 or holds NUL
//   STATUS_NO_SUCH_DOMAIN   the domain is not this computer
//   STATUS_ACCESS_DENIED    an unlock for a user other than the session's
//   STATUS_LOGON_FAILURE    PAM refused the user and password
NTSTATUS LsaLogonUser(LSA_HANDLE handle, ULONG package, std::span<const std::byte> block,
                      LsaLogonResult* result, const LsaLogonOptions& options = {});

// Replaces the password check (for tests); an empty function restores PAM.
using LogonPasswordCheck = std::function<bool(std::string_view user, std::string_view password)>;
void SetLogonPasswordCheckForTesting(LogonPasswordCheck check);

}  // namespace orvane::platform
