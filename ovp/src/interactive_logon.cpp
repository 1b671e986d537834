/*
 * Lays out an interactive logon as one block: InteractiveLogonSize checks each text and gives the
 * block's size, WriteInteractiveLogon fills the header and appends the texts, and
 * PackInteractiveLogon runs both over one CoTaskMemAlloc block.
 */
#include "interactive_logon.hpp"

#include <limits>

namespace orvane::ovp {
namespace {

using platform::E_ARITHMETIC_OVERFLOW;
using platform::E_OUTOFMEMORY;
using platform::HRESULT;
using platform::S_OK;

// A counted string stores its byte length in 2 bytes, so no text may take more than 65535 bytes.
constexpr std::size_t kMaxCountedBytes = std::numeric_limits<std::uint16_t>::max();

// The character count is checked first so that the doubling cannot overflow; 32767 characters
// (65534 bytes) fit, 32768 (65536 bytes) do not.
bool FitsCountedString(std::u16string_view text) noexcept {
  return text.size() <= kMaxCountedBytes && text.size() * sizeof(char16_t) <= kMaxCountedBytes;
}

// Writes `width` bytes, lowest first: 0x1234 with width 2 gives 0x34, then 0x12.
void PutLittleEndian(std::span<std::byte> out, std::size_t at, std::uint64_t value, std::size_t width) noexcept {
  for (std::size_t i = 0; i < width; ++i) out[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
}

// One counted string of the header at `at`: length, maximum length (equal), padding, offset.
void PutCountedString(std::span<std::byte> out, std::size_t at, std::size_t bytes, std::size_t offset) noexcept {
  PutLittleEndian(out, at, bytes, 2);
  PutLittleEndian(out, at + 2, bytes, 2);
  PutLittleEndian(out, at + 4, 0, 4);
  PutLittleEndian(out, at + 8, offset, 8);
}

std::size_t PutText(std::span<std::byte> out, std::size_t at, std::u16string_view text) noexcept {
  for (char16_t c : text) {
    PutLittleEndian(out, at, c, 2);
    at += 2;
  }
  return at;
}

}  // namespace

// For domain "PC", user "bob" and a five-character password: 56 + (2 + 3 + 5) * 2 = 76 bytes.
HRESULT InteractiveLogonSize(const InteractiveLogon& logon, std::size_t& size) noexcept {
  if (!FitsCountedString(logon.domain) || !FitsCountedString(logon.userName) ||
      !FitsCountedString(logon.password)) {
    return E_ARITHMETIC_OVERFLOW;
  }
  size = kInteractiveLogonHeaderSize +
         (logon.domain.size() + logon.userName.size() + logon.password.size()) * sizeof(char16_t);
  return S_OK;
}

void WriteInteractiveLogon(const InteractiveLogon& logon, std::span<std::byte> out) noexcept {
  const std::size_t domainBytes = logon.domain.size() * sizeof(char16_t);
  const std::size_t userBytes = logon.userName.size() * sizeof(char16_t);
  const std::size_t passwordBytes = logon.password.size() * sizeof(char16_t);
  const std::size_t domainAt = kInteractiveLogonHeaderSize;
  const std::size_t userAt = domainAt + domainBytes;
  const std::size_t passwordAt = userAt + userBytes;

  // Four zero bytes after the 4-byte message type put the first counted string at 8; three 16-byte
  // counted strings at 8, 24 and 40 end at 56, the header size.
  PutLittleEndian(out, 0, static_cast<std::uint32_t>(logon.messageType), 4);
  PutLittleEndian(out, 4, 0, 4);
  PutCountedString(out, 8, domainBytes, domainAt);
  PutCountedString(out, 24, userBytes, userAt);
  PutCountedString(out, 40, passwordBytes, passwordAt);
  std::size_t at = PutText(out, domainAt, logon.domain);
  at = PutText(out, at, logon.userName);
  PutText(out, at, logon.password);
}

HRESULT PackInteractiveLogon(const InteractiveLogon& logon, platform::BYTE*& bytes,
                             platform::ULONG& size) noexcept {
  std::size_t total = 0;
  // The output bytes and size are written only on success.
  if (const HRESULT hr = InteractiveLogonSize(logon, total); hr != S_OK) return hr;
  void* block = platform::CoTaskMemAlloc(total);
  if (block == nullptr) return E_OUTOFMEMORY;
  WriteInteractiveLogon(logon, {static_cast<std::byte*>(block), total});
  bytes = static_cast<platform::BYTE*>(block);
  size = static_cast<platform::ULONG>(total);
  return S_OK;
}

}  // namespace orvane::ovp
