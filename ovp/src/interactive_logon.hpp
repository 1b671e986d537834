#pragma once
// The serialized interactive logon that a tile hands to the host: a fixed 56-byte header of
// three counted strings (domain, user name, password) whose buffer pointers are offsets from
// the start of the block, followed by the three texts in UTF-16LE without terminators.
#include <orvane/platform/com.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvane::ovp {

// The message types of the logon package that the module sends.
enum class LogonMessageType : std::uint32_t {
  kInteractiveLogon = 2,
  kWorkstationUnlockLogon = 7,
};

inline constexpr std::size_t kInteractiveLogonHeaderSize = 56;

// The three texts of one logon.
struct InteractiveLogon {
  LogonMessageType messageType = LogonMessageType::kInteractiveLogon;
  std::u16string_view domain;
  std::u16string_view userName;
  std::u16string_view password;
};

// The size of the packed block, or E_ARITHMETIC_OVERFLOW when one text does not fit a counted
// string (more than 65535 bytes).
platform::HRESULT InteractiveLogonSize(const InteractiveLogon& logon, std::size_t& size) noexcept;

// Writes the block into `out`, which must be exactly InteractiveLogonSize bytes.
void WriteInteractiveLogon(const InteractiveLogon& logon, std::span<std::byte> out) noexcept;

// Packs the logon into one task-memory block (CoTaskMemAlloc) that the receiver frees with
// CoTaskMemFree. E_ARITHMETIC_OVERFLOW for an oversized text, E_OUTOFMEMORY when no memory is
// left; on failure nothing is allocated.
platform::HRESULT PackInteractiveLogon(const InteractiveLogon& logon, platform::BYTE*& bytes,
                                       platform::ULONG& size) noexcept;

}  // namespace orvane::ovp
