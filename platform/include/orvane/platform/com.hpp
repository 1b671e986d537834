#pragma once
// Component Object Model basics of our own: identifiers, result codes, the two root
// interfaces, task memory and a reference-holding smart pointer.
//
// Layouts, numeric values and virtual slot orders follow the published COM binary contract,
// so an object written against these declarations can be handed across a loadable-module
// boundary and called through its table of virtual functions.
//
// Interfaces have no virtual destructor (that would add a slot): an object is freed by its
// own Release. Each interface declares a protected non-virtual destructor so that nobody
// deletes an object through an interface pointer.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::platform {

// ---- Fixed-size types of the contract --------------------------------------------------------

using HRESULT = std::int32_t;
using NTSTATUS = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using BYTE = std::uint8_t;
using UINT_PTR = std::uintptr_t;

// ---- GUIDs ------------------------------------------------------------------------------------

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];

  friend constexpr bool operator==(const GUID&, const GUID&) = default;
};
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
static_assert(offsetof(GUID, Data2) == 4 && offsetof(GUID, Data3) == 6 && offsetof(GUID, Data4) == 8);

using CLSID = GUID;
using IID = GUID;

inline constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

namespace detail {
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace detail

// Parses the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": exactly 38 characters,
// braces and hyphens in place, hexadecimal digits in either case. Anything else (missing
// braces, spaces, a sign, a short or long group, trailing text) gives nothing.
constexpr std::optional<GUID> CLSIDFromString(std::string_view text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t b = 0;
  for (std::size_t i = 1; i < 37;) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = detail::HexDigit(text[i]);
    const int lo = detail::HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[b++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  GUID g{};
  g.Data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
            (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  g.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  for (std::size_t k = 0; k < 8; ++k) g.Data4[k] = bytes[8 + k];
  return g;
}

// A GUID from a literal in registry form; a malformed literal does not compile.
consteval GUID MakeGuid(std::string_view text) {
  const auto g = CLSIDFromString(text);
  if (!g) throw "malformed GUID literal";
  return *g;
}

// The registry form with braces and upper-case hexadecimal digits.
std::string StringFromCLSID(const GUID& guid);
// The same as UTF-16.
std::u16string StringFromCLSIDW(const GUID& guid);

// ---- Result codes -----------------------------------------------------------------------------

constexpr HRESULT MakeHresult(std::uint32_t bits) { return static_cast<HRESULT>(bits); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002u);
inline constexpr HRESULT E_POINTER = MakeHresult(0x80004003u);
inline constexpr HRESULT E_ABORT = MakeHresult(0x80004004u);
inline constexpr HRESULT E_FAIL = MakeHresult(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = MakeHresult(0x8000FFFFu);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057u);
inline constexpr HRESULT E_ACCESSDENIED = MakeHresult(0x80070005u);
// A length or size computation overflowed (the Win32 error 534 as a result code).
inline constexpr HRESULT E_ARITHMETIC_OVERFLOW = MakeHresult(0x80070216u);
// Activation: the class is not registered, or its server does not serve it.
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHresult(0x80040154u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHresult(0x80040111u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHresult(0x80040110u);
inline constexpr HRESULT CO_E_ERRORINDLL = MakeHresult(0x800401F9u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// An NT status as a result code: the status with the facility-NT bit (0x10000000) set.
constexpr HRESULT HRESULT_FROM_NT(NTSTATUS status) {
  return static_cast<HRESULT>(static_cast<std::uint32_t>(status) | 0x10000000u);
}

// A Win32 error code as a result code: 0 stays S_OK, positive codes go to FACILITY_WIN32.
constexpr HRESULT HRESULT_FROM_WIN32(std::uint32_t error) {
  if (static_cast<std::int32_t>(error) <= 0) return static_cast<HRESULT>(error);
  return static_cast<HRESULT>((error & 0x0000FFFFu) | 0x80070000u);
}

// ---- Root interfaces --------------------------------------------------------------------------

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Slots: 0 QueryInterface, 1 AddRef, 2 Release.
class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  IUnknown() = default;
  IUnknown(const IUnknown&) = default;
  IUnknown& operator=(const IUnknown&) = default;
  ~IUnknown() = default;
};

// Slots: 0-2 IUnknown, 3 CreateInstance, 4 LockServer.
class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// The entry points an in-process server exports with C linkage. A loadable module marks each
// of them with ORVANE_MODULE_EXPORT (the rest of the module is hidden, see
// cmake/OrvaneModule.cmake).
#define ORVANE_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
using DllGetClassObjectFunction = HRESULT (*)(const CLSID& clsid, const IID& iid, void** out);
using DllCanUnloadNowFunction = HRESULT (*)();

// ---- Task memory ------------------------------------------------------------------------------

// Memory handed between a server and its caller: whoever receives it frees it with
// CoTaskMemFree. A size of 0 still returns a unique block; failure returns null.
void* CoTaskMemAlloc(std::size_t size) noexcept;
void CoTaskMemFree(void* block) noexcept;  // null is allowed

// Copies a NUL-terminated UTF-16 text into a new task-memory block. A null `source` or
// `destination` gives E_INVALIDARG (with *destination set to null when it can be);
// no memory gives E_OUTOFMEMORY.
HRESULT SHStrDupW(const char16_t* source, char16_t** destination) noexcept;
// The same for a counted text (embedded NULs are copied; a terminator is added).
HRESULT SHStrDupW(std::u16string_view source, char16_t** destination) noexcept;

// Owns a task-memory block; frees it with CoTaskMemFree.
struct CoTaskMemDeleter {
  void operator()(void* block) const noexcept { CoTaskMemFree(block); }
};

// ---- Reference-holding pointer -----------------------------------------------------------------

// Holds one reference to a COM object and releases it when it goes away.
template <class T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
  // Takes a new reference (AddRef) to `p`.
  explicit ComPtr(T* p) noexcept : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& other) noexcept : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~ComPtr() { Reset(); }

  ComPtr& operator=(const ComPtr& other) noexcept {
    ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).Swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  // Adopts a reference the caller already owns (no AddRef).
  static ComPtr Adopt(T* p) noexcept {
    ComPtr result;
    result.p_ = p;
    return result;
  }
  // Gives up the reference without releasing it.
  [[nodiscard]] T* Detach() noexcept { return std::exchange(p_, nullptr); }

  void Reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  void Swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

  T* Get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // For out-parameters: releases what is held and returns the slot to fill.
  T** ReleaseAndGetAddressOf() noexcept {
    Reset();
    return &p_;
  }
  // The slot as the void** that QueryInterface-style calls take.
  void** ReleaseAndGetVoidAddressOf() noexcept { return reinterpret_cast<void**>(ReleaseAndGetAddressOf()); }

  // Asks the held object for another interface.
  template <class U>
  HRESULT As(const IID& iid, ComPtr<U>& out) const noexcept {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(iid, out.ReleaseAndGetVoidAddressOf());
  }

  friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace orvane::platform
