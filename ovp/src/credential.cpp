/*
 * Turns one stored account record into a logon for the host, and passes camera-shot and sound
 * progress back to the host while recognition runs. The record is XML text with the variables "u",
 * "d" and "p", kept behind `recordMutex_`. Each GetSerialization call reloads the user name,
 * domain and password from it, packs an interactive logon, looks up the Negotiate package and
 * hands the packed block over. The host's event sink is swapped in and out under `eventsMutex_`,
 * and each progress report copies it under that lock before calling it. The reference count
 * controls the object's lifetime: it deletes itself when the count reaches zero.
 */
#include "credential.hpp"

#include "interactive_logon.hpp"
#include "provider.hpp"
#include "tile_bitmap.hpp"

#include <orvane/credentials/password_protection.hpp>
#include <orvane/ovp/registration.hpp>
#include <orvane/platform/accounts.hpp>
#include <orvane/platform/data_protection.hpp>
#include <orvane/platform/lsa.hpp>
#include <orvane/xml/xml.hpp>


namespace orvane::ovp {

using platform::BOOL;
using platform::DWORD;
using platform::E_INVALIDARG;
using platform::E_NOINTERFACE;
using platform::E_NOTIMPL;
using platform::E_POINTER;
using platform::HRESULT;
using platform::LPCWSTR;
using platform::LPWSTR;
using platform::S_FALSE;
using platform::S_OK;
using platform::ULONG;

namespace {

// How much of `text` a field holds: at most its capacity, never ending inside a surrogate pair.
std::size_t FieldLength(std::u16string_view text) noexcept {
  // Worked example: with text of capacity + 5 units whose unit at index capacity - 1 is a high
  // surrogate (0xD800 to 0xDBFF), only capacity - 1 units are kept. That way the pair is dropped
  // whole rather than split.
  if (text.size() <= MyCPC::kFieldCapacity) return text.size();
  std::size_t keep = MyCPC::kFieldCapacity;
  if (text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
  return keep;
}

std::u16string FieldText(std::u16string_view text) {
  return std::u16string(text.substr(0, FieldLength(text)));
}

std::string AccountName(std::u16string_view domain, std::u16string_view user) {
  return xml::WideToUtf8(domain) + "\\" + xml::WideToUtf8(user);
}

// The number of the Negotiate package, asked of the security authority.
HRESULT FindNegotiatePackage(ULONG& package) {
  // The lookup handle is deregistered whether or not the lookup succeeds, and failing NT statuses
  // are turned into HRESULTs.
  platform::LSA_HANDLE handle = nullptr;
  platform::NTSTATUS status = platform::LsaConnectUntrusted(&handle);
  if (!platform::NT_SUCCESS(status)) return platform::HRESULT_FROM_NT(status);
  static constexpr char kNegotiate[] = "Negotiate";
  // The length 9 leaves out the terminating NUL, while the maximum length of 10 includes it. The
  // static array outlives the call.
  const platform::LSA_STRING name{9, 10, kNegotiate};
  status = platform::LsaLookupAuthenticationPackage(handle, &name, &package);
  platform::LsaDeregisterLogonProcess(handle);
  return platform::NT_SUCCESS(status) ? S_OK : platform::HRESULT_FROM_NT(status);
}

}  // namespace

MyCPC::MyCPC(MyCP* provider, std::u16string label, std::string accountRecord)
    : label_(std::move(label)), provider_(provider), accountRecord_(std::move(accountRecord)) {}

// The name fields are emptied and the record is wiped before the memory is freed. No lock is taken
// because no reference is left at this point.
MyCPC::~MyCPC() {
  ClearAccount();
  platform::SecureClear(accountRecord_);
}

// ---- IUnknown -----------------------------------------------------------------------------------

HRESULT MyCPC::QueryInterface(const platform::IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (iid == platform::IID_IUnknown || iid == platform::IID_ICredentialProviderCredential ||
      iid == platform::IID_ICredentialProviderCredential2) {
    AddRef();
    *out = static_cast<platform::ICredentialProviderCredential2*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG MyCPC::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG MyCPC::Release() {
  // The result is kept in a local, so nothing touches members after `delete this`. Acquire-release
  // ordering makes earlier writes from other threads visible to the destructor.
  const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

// ---- Events and selection -----------------------------------------------------------------------

HRESULT MyCPC::Advise(platform::ICredentialProviderCredentialEvents* events) {
  // `lock` is declared after `kept`, so the lock is released first. The previous sink, now held by
  // `kept`, is therefore released outside the lock.
  platform::ComPtr<platform::ICredentialProviderCredentialEvents> kept(events);
  std::lock_guard lock(eventsMutex_);
  events_.Swap(kept);
  return S_OK;
}

HRESULT MyCPC::UnAdvise() {
  platform::ComPtr<platform::ICredentialProviderCredentialEvents> released;
  std::lock_guard lock(eventsMutex_);
  events_.Swap(released);
  return S_OK;
}

namespace {

// The host's progress sink behind a tile sink, or none.
platform::ComPtr<platform::ICredentialProgressEvents> ProgressSink(
    const platform::ComPtr<platform::ICredentialProviderCredentialEvents>& events) {
  // When the tile sink does not offer progress events, the result stays empty, and callers check
  // it before using it.
  platform::ComPtr<platform::ICredentialProgressEvents> progress;
  if (events) {
    events->QueryInterface(platform::IID_ICredentialProgressEvents, progress.ReleaseAndGetVoidAddressOf());
  }
  return progress;
}

}  // namespace

// The sink is copied under the lock so that a concurrent UnAdvise cannot release it during the
// call.
void MyCPC::ReportShot(platform::HBITMAP picture, DWORD accepted, DWORD needed) {
  platform::ComPtr<platform::ICredentialProviderCredentialEvents> events;
  {
    std::lock_guard lock(eventsMutex_);
    events = events_;
  }
  // The sink is called outside the lock: it holds its own reference meanwhile.
  if (const auto progress = ProgressSink(events)) progress->ShotTaken(this, picture, accepted, needed);
}

void MyCPC::ReportSound(std::u16string_view sound) {
  platform::ComPtr<platform::ICredentialProviderCredentialEvents> events;
  {
    std::lock_guard lock(eventsMutex_);
    events = events_;
  }
  // The copy provides a NUL-terminated buffer, which the string_view need not have.
  const std::u16string text(sound);
  if (const auto progress = ProgressSink(events)) progress->SoundPlayed(this, text.c_str());
}

HRESULT MyCPC::SetSelected(BOOL* autoLogon) {
  // Selecting the tile never asks the host to log on at once.
  if (autoLogon != nullptr) *autoLogon = 0;
  return S_OK;
}

HRESULT MyCPC::SetDeselected() { return S_OK; }

// ---- Fields -------------------------------------------------------------------------------------

HRESULT MyCPC::GetFieldState(DWORD fieldId, platform::CREDENTIAL_PROVIDER_FIELD_STATE* state,
                             platform::CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactiveState) {
  if (state == nullptr || interactiveState == nullptr) return E_POINTER;
  // Every valid field is shown in both views and none is interactive.
  if (fieldId >= kFieldCount) return E_INVALIDARG;
  *state = platform::CPFS_DISPLAY_IN_BOTH;
  *interactiveState = platform::CPFIS_NONE;
  return S_OK;
}

HRESULT MyCPC::GetStringValue(DWORD fieldId, LPWSTR* text) {
  if (text == nullptr) return E_POINTER;
  switch (fieldId) {
    // The image field has an empty text, and the label field shows the tile's label.
    case kImageField: return platform::SHStrDupW(std::u16string_view(), text);
    case kLabelField: return platform::SHStrDupW(std::u16string_view(label_), text);
    default: return E_INVALIDARG;
  }
}

// A fresh bitmap is loaded on every call whatever the field id, and a null result gives E_FAIL.
HRESULT MyCPC::GetBitmapValue(DWORD /*fieldId*/, platform::HBITMAP* bitmap) {
  if (bitmap == nullptr) return E_POINTER;
  *bitmap = LoadTileBitmap();
  return *bitmap != nullptr ? S_OK : platform::E_FAIL;
}

// A tile has no check box, submit button or combo box.
HRESULT MyCPC::GetCheckboxValue(DWORD /*fieldId*/, BOOL* /*checked*/, LPWSTR* /*label*/) { return E_NOTIMPL; }
HRESULT MyCPC::GetSubmitButtonValue(DWORD /*fieldId*/, DWORD* /*adjacentTo*/) { return E_NOTIMPL; }
HRESULT MyCPC::GetComboBoxValueCount(DWORD /*fieldId*/, DWORD* /*count*/, DWORD* /*selectedItem*/) {
  return E_NOTIMPL;
}
HRESULT MyCPC::GetComboBoxValueAt(DWORD /*fieldId*/, DWORD /*item*/, LPWSTR* /*text*/) { return E_NOTIMPL; }

// Input from the host is accepted and ignored.
HRESULT MyCPC::SetStringValue(DWORD /*fieldId*/, LPCWSTR /*text*/) { return S_OK; }
HRESULT MyCPC::SetCheckboxValue(DWORD /*fieldId*/, BOOL /*checked*/) { return S_OK; }
HRESULT MyCPC::SetComboBoxSelectedValue(DWORD /*fieldId*/, DWORD /*selectedItem*/) { return S_OK; }
HRESULT MyCPC::CommandLinkClicked(DWORD /*fieldId*/) { return S_OK; }

// ---- The account --------------------------------------------------------------------------------

void MyCPC::SetAccountRecord(std::string record) {
  std::lock_guard lock(recordMutex_);
  // The old record is wiped before it is replaced, so its text does not linger in freed memory.
  platform::SecureClear(accountRecord_);
  accountRecord_ = std::move(record);
}

std::string MyCPC::AccountRecord() const {
  std::lock_guard lock(recordMutex_);
  // Returns a copy so callers work outside the lock. Callers must wipe the copy themselves, as
  // LoadAccountFromRecord does.
  return accountRecord_;
}

bool MyCPC::PasswordCleared() const noexcept { return password_.empty(); }

void MyCPC::ClearAccount() noexcept {
  domain_.clear();
  userName_.clear();
  password_.clear();
}

void MyCPC::LoadAccountFromRecord() {
  ClearAccount();
  std::string record = AccountRecord();
  // The copy of the record is wiped as soon as it is parsed. The user, domain and password are cut
  // to the field capacity in the same way as FieldText does it.
  xml::XMLElement account(std::string_view{record});
  platform::SecureClear(record);
  userName_ = FieldText(xml::Utf8ToWide(account.GetVariableValue("u")));
  domain_ = FieldText(xml::Utf8ToWide(account.GetVariableValue("d")));
  // An account without a domain is an account of this computer.
  if (domain_.empty()) domain_ = FieldText(xml::Utf8ToWide(platform::ComputerName()));
  // A password that does not unprotect here is sent empty: the logon is then refused.
  const std::optional<platform::SecretU16String> password =
      credentials::UnprotectPassword(account.GetVariableValue("p"));
  if (password) {
    password_.assign(password->view().substr(0, FieldLength(*password)));
  } else if (!userName_.empty()) {
    LogModule(platform::LogLevel::kWarning,
              "the stored password of " + AccountName(domain_, userName_) +
                  " does not unprotect on this machine: its logon goes ahead without one and will be "
                  "refused");
  }
}

HRESULT MyCPC::GetSerialization(platform::CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                platform::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                LPWSTR* /*statusText*/, platform::CREDENTIAL_PROVIDER_STATUS_ICON* /*statusIcon*/) {
  if (response == nullptr || serialization == nullptr) return E_POINTER;
  // The record is reloaded on every call, so the latest SetAccountRecord is the one that counts.
  LoadAccountFromRecord();

  InteractiveLogon logon;
  // Only the unlock scenario uses the unlock message type; every other scenario sends an
  // interactive logon.
  logon.messageType = scenario_.load() == platform::CPUS_UNLOCK_WORKSTATION
                          ? LogonMessageType::kWorkstationUnlockLogon
                          : LogonMessageType::kInteractiveLogon;
  logon.domain = domain_;
  logon.userName = userName_;
  logon.password = password_.view();
  platform::BYTE* bytes = nullptr;
  ULONG size = 0;
  const HRESULT packed = PackInteractiveLogon(logon, bytes, size);
  // The password lives on only in the packed block, which belongs to the host from here on.
  password_.clear();
  if (platform::FAILED(packed)) {
    LogModule(platform::LogLevel::kError,
              "the logon of " + AccountName(domain_, userName_) + " could not be packed");
    return packed;
  }

  ULONG package = 0;
  if (const HRESULT found = FindNegotiatePackage(package); platform::FAILED(found)) {
    LogModule(platform::LogLevel::kError, "the logon package could not be found: no logon is handed over");
    // The host never receives the block, so the packed password is zeroed before the block is
    // freed.
    platform::SecureZero(bytes, size);
    platform::CoTaskMemFree(bytes);
    return found;
  }
  LogModule(platform::LogLevel::kInfo,
            "the logon of " + AccountName(domain_, userName_) + " goes to the host");
  // From here on the host owns `bytes`; the tile keeps no copy.
  serialization->ulAuthenticationPackage = package;
  serialization->clsidCredentialProvider = kProviderClsid;
  serialization->cbSerialization = size;
  serialization->rgbSerialization = bytes;
  *response = platform::CPGSR_RETURN_CREDENTIAL_FINISHED;
  return S_OK;
}

HRESULT MyCPC::ReportResult(platform::NTSTATUS /*status*/, platform::NTSTATUS /*subStatus*/, LPWSTR* /*statusText*/,
                            platform::CREDENTIAL_PROVIDER_STATUS_ICON* /*statusIcon*/) {
  // The outcome of the logon is not handled.
  return E_NOTIMPL;
}

// ---- The account's SID --------------------------------------------------------------------------

std::u16string LookupAccountSidString(std::u16string_view name) {
  const auto found = platform::LookupAccountName(xml::WideToUtf8(name));
  // An empty string stands for a name that could not be looked up.
  return found ? xml::Utf8ToWide(found->sid) : std::u16string();
}

HRESULT MyCPC::GetUserSid(LPWSTR* sid) {
  if (sid == nullptr) return E_POINTER;
  // The label is used as the account name. If it cannot be resolved, the result is S_FALSE with a
  // null SID.
  const std::u16string text = LookupAccountSidString(label_);
  if (text.empty()) {
    *sid = nullptr;
    return S_FALSE;
  }
  return platform::SHStrDupW(std::u16string_view(text), sid);
}

}  // namespace orvane::ovp
