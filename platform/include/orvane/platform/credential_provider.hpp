#pragma once
// The credential provider interfaces: the contract between a logon host (the logon screen, the
// unlock screen, the credential dialog) and a provider module that offers logon tiles.
//
// Enum values, structure layouts and the virtual slot order of every interface are part of the
// binary contract between a host and a module that were built apart, so none of them may
// change. Strings that cross these interfaces are NUL-terminated UTF-16 in task memory
// (CoTaskMemAlloc); whoever receives one frees it with CoTaskMemFree.
#include <orvane/platform/com.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace orvane::platform {

using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
using HWND = void*;

// ---- Tile pictures -----------------------------------------------------------------------------

// A picture handed from a provider to its host: one task-memory block holding this header and,
// right after it, height rows of width pixels, 4 bytes each (blue, green, red, alpha), top row
// first. The receiver frees it with DeleteObject.
struct BitmapHeader {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t bitsPerPixel;  // always 32
  std::uint32_t reserved;
};
static_assert(sizeof(BitmapHeader) == 16);

struct BitmapObject;  // never defined: a handle is only ever a BitmapHeader block
using HBITMAP = BitmapObject*;

// A new picture of the given size with the given pixels (width * height * 4 bytes), or null
// when the sizes do not match or no memory is left.
inline HBITMAP CreateBitmap32(std::uint32_t width, std::uint32_t height,
                              std::span<const std::byte> pixels) noexcept {
  const std::uint64_t bytes = std::uint64_t{width} * height * 4;
  if (bytes != pixels.size() || bytes > (std::uint64_t{1} << 31)) return nullptr;
  void* block = CoTaskMemAlloc(sizeof(BitmapHeader) + static_cast<std::size_t>(bytes));
  if (block == nullptr) return nullptr;
  const BitmapHeader header{width, height, 32, 0};
  std::memcpy(block, &header, sizeof header);
  if (bytes != 0) std::memcpy(static_cast<std::byte*>(block) + sizeof header, pixels.data(), pixels.size());
  return static_cast<HBITMAP>(block);
}

// The size of a picture (zero for null).
inline BitmapHeader GetBitmapHeader(HBITMAP bitmap) noexcept {
  BitmapHeader header{0, 0, 0, 0};
  if (bitmap != nullptr) std::memcpy(&header, bitmap, sizeof header);
  return header;
}

// The pixels of a picture (empty for null).
inline std::span<const std::byte> GetBitmapPixels(HBITMAP bitmap) noexcept {
  if (bitmap == nullptr) return {};
  const BitmapHeader header = GetBitmapHeader(bitmap);
  const auto* bits = reinterpret_cast<const std::byte*>(bitmap) + sizeof(BitmapHeader);
  return {bits, std::size_t{header.width} * header.height * 4};
}

// Frees a picture; null is allowed.
inline void DeleteObject(HBITMAP bitmap) noexcept { CoTaskMemFree(bitmap); }

// ---- Enumerations -----------------------------------------------------------------------------

// Where the host shows the provider's tiles.
enum CREDENTIAL_PROVIDER_USAGE_SCENARIO : std::int32_t {
  CPUS_INVALID = 0,
  CPUS_LOGON = 1,
  CPUS_UNLOCK_WORKSTATION = 2,
  CPUS_CHANGE_PASSWORD = 3,
  CPUS_CREDUI = 4,
  CPUS_PLAP = 5,
};

enum CREDENTIAL_PROVIDER_FIELD_TYPE : std::int32_t {
  CPFT_INVALID = 0,
  CPFT_LARGE_TEXT = 1,
  CPFT_SMALL_TEXT = 2,
  CPFT_COMMAND_LINK = 3,
  CPFT_EDIT_TEXT = 4,
  CPFT_PASSWORD_TEXT = 5,
  CPFT_TILE_IMAGE = 6,
  CPFT_CHECKBOX = 7,
  CPFT_COMBOBOX = 8,
  CPFT_SUBMIT_BUTTON = 9,
};

enum CREDENTIAL_PROVIDER_FIELD_STATE : std::int32_t {
  CPFS_HIDDEN = 0,
  CPFS_DISPLAY_IN_SELECTED_TILE = 1,
  CPFS_DISPLAY_IN_DESELECTED_TILE = 2,
  CPFS_DISPLAY_IN_BOTH = 3,
};

enum CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE : std::int32_t {
  CPFIS_NONE = 0,
  CPFIS_READONLY = 1,
  CPFIS_DISABLED = 2,
  CPFIS_FOCUSED = 3,
};

enum CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE : std::int32_t {
  CPGSR_NO_CREDENTIAL_NOT_FINISHED = 0,
  CPGSR_NO_CREDENTIAL_FINISHED = 1,
  CPGSR_RETURN_CREDENTIAL_FINISHED = 2,
  CPGSR_RETURN_NO_CREDENTIAL_FINISHED = 3,
};

enum CREDENTIAL_PROVIDER_STATUS_ICON : std::int32_t {
  CPSI_NONE = 0,
  CPSI_ERROR = 1,
  CPSI_WARNING = 2,
  CPSI_SUCCESS = 3,
};

// GetCredentialCount's default index when no tile is the default.
inline constexpr DWORD CREDENTIAL_PROVIDER_NO_DEFAULT = 0xFFFFFFFFu;

// ---- Structures -------------------------------------------------------------------------------

// One field of a tile. Handed out in task memory, its label too.
struct CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR {
  DWORD dwFieldID;
  CREDENTIAL_PROVIDER_FIELD_TYPE cpft;
  LPWSTR pszLabel;
  GUID guidFieldType;
};
static_assert(sizeof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR) == 32);
static_assert(offsetof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR, pszLabel) == 8);
static_assert(offsetof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR, guidFieldType) == 16);

// A ready logon: the authentication package that understands it, the provider that made it
// and the package's bytes (task memory).
struct CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION {
  ULONG ulAuthenticationPackage;
  GUID clsidCredentialProvider;
  ULONG cbSerialization;
  BYTE* rgbSerialization;
};
static_assert(sizeof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION) == 32);
static_assert(offsetof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION, clsidCredentialProvider) == 4);
static_assert(offsetof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION, cbSerialization) == 20);
static_assert(offsetof(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION, rgbSerialization) == 24);

// ---- Interface identifiers --------------------------------------------------------------------

inline constexpr IID IID_ICredentialProvider = MakeGuid("{D27C3481-5A1C-45B2-8AAA-C20EBBE8229E}");
inline constexpr IID IID_ICredentialProviderCredential =
    MakeGuid("{63913A93-40C1-481A-818D-4072FF8C70CC}");
inline constexpr IID IID_ICredentialProviderCredential2 =
    MakeGuid("{FD672C54-40EA-4D6E-9B49-CFB1A7507BD7}");
inline constexpr IID IID_ICredentialProviderEvents = MakeGuid("{34201E5A-A787-41A3-A5A4-BD6DCF2A854E}");
inline constexpr IID IID_ICredentialProviderCredentialEvents =
    MakeGuid("{FA6FA76B-66B7-4B11-95F1-86171118E816}");
// This system's own progress extension of a tile's sink (below).
inline constexpr IID IID_ICredentialProgressEvents = MakeGuid("{7C1E5A2D-3B94-4F0E-A6D1-9E2B48C07F35}");

// ---- Interfaces -------------------------------------------------------------------------------

class ICredentialProviderCredential;

// The host's sink for a provider. Slots: 0-2 IUnknown, 3 CredentialsChanged.
class ICredentialProviderEvents : public IUnknown {
 public:
  virtual HRESULT CredentialsChanged(UINT_PTR adviseContext) = 0;

 protected:
  ~ICredentialProviderEvents() = default;
};

// The host's sink for one tile. Slots: 0-2 IUnknown, 3 SetFieldState,
// 4 SetFieldInteractiveState, 5 SetFieldString, 6 SetFieldCheckbox, 7 SetFieldBitmap,
// 8 SetFieldComboBoxSelectedItem, 9 DeleteFieldComboBoxItem, 10 AppendFieldComboBoxItem,
// 11 SetFieldSubmitButton, 12 OnCreatingWindow.
class ICredentialProviderCredentialEvents : public IUnknown {
 public:
  virtual HRESULT SetFieldState(ICredentialProviderCredential* credential, DWORD fieldId,
                                CREDENTIAL_PROVIDER_FIELD_STATE state) = 0;
  virtual HRESULT SetFieldInteractiveState(ICredentialProviderCredential* credential, DWORD fieldId,
                                           CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE state) = 0;
  virtual HRESULT SetFieldString(ICredentialProviderCredential* credential, DWORD fieldId,
                                 LPCWSTR text) = 0;
  virtual HRESULT SetFieldCheckbox(ICredentialProviderCredential* credential, DWORD fieldId, BOOL checked,
                                   LPCWSTR label) = 0;
  virtual HRESULT SetFieldBitmap(ICredentialProviderCredential* credential, DWORD fieldId,
                                 HBITMAP bitmap) = 0;
  virtual HRESULT SetFieldComboBoxSelectedItem(ICredentialProviderCredential* credential, DWORD fieldId,
                                               DWORD selectedItem) = 0;
  virtual HRESULT DeleteFieldComboBoxItem(ICredentialProviderCredential* credential, DWORD fieldId,
                                          DWORD item) = 0;
  virtual HRESULT AppendFieldComboBoxItem(ICredentialProviderCredential* credential, DWORD fieldId,
                                          LPCWSTR item) = 0;
  virtual HRESULT SetFieldSubmitButton(ICredentialProviderCredential* credential, DWORD fieldId,
                                       DWORD adjacentTo) = 0;
  virtual HRESULT OnCreatingWindow(HWND* window) = 0;

 protected:
  ~ICredentialProviderCredentialEvents() = default;
};

// Progress of a tile that works on its own (a face logon watching the camera), for the host to
// show. A host's tile sink may answer QueryInterface for it besides
// ICredentialProviderCredentialEvents; a host whose sink does not simply sees no progress.
// The tile calls it on any thread (the face logon's recognition thread), so a host's sink is
// safe to call from there. Slots: 0-2 IUnknown, 3 ShotTaken, 4 SoundPlayed.
class ICredentialProgressEvents : public IUnknown {
 public:
  // A camera shot was decided. `picture` is the shot, kept by the caller (the sink copies what
  // it wants); `accepted` is the number of consecutive accepted shots so far (0 after a miss),
  // `needed` the number a logon takes.
  virtual HRESULT ShotTaken(ICredentialProviderCredential* credential, HBITMAP picture, DWORD accepted,
                            DWORD needed) = 0;
  // The tile played one of its sounds (the sound's resource name, e.g. "SUCC").
  virtual HRESULT SoundPlayed(ICredentialProviderCredential* credential, LPCWSTR sound) = 0;

 protected:
  ~ICredentialProgressEvents() = default;
};

// One tile. Slots: 0-2 IUnknown, 3 Advise, 4 UnAdvise, 5 SetSelected, 6 SetDeselected,
// 7 GetFieldState, 8 GetStringValue, 9 GetBitmapValue, 10 GetCheckboxValue,
// 11 GetSubmitButtonValue, 12 GetComboBoxValueCount, 13 GetComboBoxValueAt, 14 SetStringValue,
// 15 SetCheckboxValue, 16 SetComboBoxSelectedValue, 17 CommandLinkClicked, 18 GetSerialization,
// 19 ReportResult.
class ICredentialProviderCredential : public IUnknown {
 public:
  virtual HRESULT Advise(ICredentialProviderCredentialEvents* events) = 0;
  virtual HRESULT UnAdvise() = 0;
  virtual HRESULT SetSelected(BOOL* autoLogon) = 0;
  virtual HRESULT SetDeselected() = 0;
  virtual HRESULT GetFieldState(DWORD fieldId, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                                CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactiveState) = 0;
  virtual HRESULT GetStringValue(DWORD fieldId, LPWSTR* text) = 0;
  virtual HRESULT GetBitmapValue(DWORD fieldId, HBITMAP* bitmap) = 0;
  virtual HRESULT GetCheckboxValue(DWORD fieldId, BOOL* checked, LPWSTR* label) = 0;
  virtual HRESULT GetSubmitButtonValue(DWORD fieldId, DWORD* adjacentTo) = 0;
  virtual HRESULT GetComboBoxValueCount(DWORD fieldId, DWORD* count, DWORD* selectedItem) = 0;
  virtual HRESULT GetComboBoxValueAt(DWORD fieldId, DWORD item, LPWSTR* text) = 0;
  virtual HRESULT SetStringValue(DWORD fieldId, LPCWSTR text) = 0;
  virtual HRESULT SetCheckboxValue(DWORD fieldId, BOOL checked) = 0;
  virtual HRESULT SetComboBoxSelectedValue(DWORD fieldId, DWORD selectedItem) = 0;
  virtual HRESULT CommandLinkClicked(DWORD fieldId) = 0;
  virtual HRESULT GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                   CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                   LPWSTR* statusText, CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) = 0;
  virtual HRESULT ReportResult(NTSTATUS status, NTSTATUS subStatus, LPWSTR* statusText,
                               CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) = 0;

 protected:
  ~ICredentialProviderCredential() = default;
};

// A tile that names its user. Slots: 0-19 as ICredentialProviderCredential, 20 GetUserSid.
class ICredentialProviderCredential2 : public ICredentialProviderCredential {
 public:
  virtual HRESULT GetUserSid(LPWSTR* sid) = 0;

 protected:
  ~ICredentialProviderCredential2() = default;
};

// The provider. Slots: 0-2 IUnknown, 3 SetUsageScenario, 4 SetSerialization, 5 Advise,
// 6 UnAdvise, 7 GetFieldDescriptorCount, 8 GetFieldDescriptorAt, 9 GetCredentialCount,
// 10 GetCredentialAt.
class ICredentialProvider : public IUnknown {
 public:
  virtual HRESULT SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD flags) = 0;
  virtual HRESULT SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization) = 0;
  virtual HRESULT Advise(ICredentialProviderEvents* events, UINT_PTR adviseContext) = 0;
  virtual HRESULT UnAdvise() = 0;
  virtual HRESULT GetFieldDescriptorCount(DWORD* count) = 0;
  virtual HRESULT GetFieldDescriptorAt(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) = 0;
  virtual HRESULT GetCredentialCount(DWORD* count, DWORD* defaultIndex, BOOL* autoLogonWithDefault) = 0;
  virtual HRESULT GetCredentialAt(DWORD index, ICredentialProviderCredential** credential) = 0;

 protected:
  ~ICredentialProvider() = default;
};

// Frees a field descriptor and its label as handed out by GetFieldDescriptorAt.
inline void FreeFieldDescriptor(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor) noexcept {
  if (descriptor == nullptr) return;
  CoTaskMemFree(descriptor->pszLabel);
  CoTaskMemFree(descriptor);
}

}  // namespace orvane::platform
