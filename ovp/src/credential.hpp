#pragma once
// A tile: one face-logon entry on the logon screen or in the credential dialog. It shows the
// eye picture and its label, takes no typing and, once the recognition thread has stored a
// recognised account in it, packs that account's logon for the host.
#include "module.hpp"

#include <orvane/platform/credential_provider.hpp>
#include <orvane/platform/secret_string.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace orvane::ovp {

class MyCP;

class MyCPC final : public platform::ICredentialProviderCredential2 {
 public:
  // A new tile with one reference, owned by `provider` (which it does not keep alive).
  MyCPC(MyCP* provider, std::u16string label, std::string accountRecord);
  MyCPC(const MyCPC&) = delete;
  MyCPC& operator=(const MyCPC&) = delete;

  // IUnknown
  platform::HRESULT QueryInterface(const platform::IID& iid, void** out) override;
  platform::ULONG AddRef() override;
  platform::ULONG Release() override;

  // ICredentialProviderCredential
  platform::HRESULT Advise(platform::ICredentialProviderCredentialEvents* events) override;
  platform::HRESULT UnAdvise() override;
  platform::HRESULT SetSelected(platform::BOOL* autoLogon) override;
  platform::HRESULT SetDeselected() override;
  platform::HRESULT GetFieldState(platform::DWORD fieldId, platform::CREDENTIAL_PROVIDER_FIELD_STATE* state,
                                  platform::CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactiveState) override;
  platform::HRESULT GetStringValue(platform::DWORD fieldId, platform::LPWSTR* text) override;
  platform::HRESULT GetBitmapValue(platform::DWORD fieldId, platform::HBITMAP* bitmap) override;
  platform::HRESULT GetCheckboxValue(platform::DWORD fieldId, platform::BOOL* checked,
                                     platform::LPWSTR* label) override;
  platform::HRESULT GetSubmitButtonValue(platform::DWORD fieldId, platform::DWORD* adjacentTo) override;
  platform::HRESULT GetComboBoxValueCount(platform::DWORD fieldId, platform::DWORD* count,
                                          platform::DWORD* selectedItem) override;
  platform::HRESULT GetComboBoxValueAt(platform::DWORD fieldId, platform::DWORD item,
                                       platform::LPWSTR* text) override;
  platform::HRESULT SetStringValue(platform::DWORD fieldId, platform::LPCWSTR text) override;
  platform::HRESULT SetCheckboxValue(platform::DWORD fieldId, platform::BOOL checked) override;
  platform::HRESULT SetComboBoxSelectedValue(platform::DWORD fieldId, platform::DWORD selectedItem) override;
  platform::HRESULT CommandLinkClicked(platform::DWORD fieldId) override;
  platform::HRESULT GetSerialization(platform::CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
                                     platform::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization,
                                     platform::LPWSTR* statusText,
                                     platform::CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) override;
  platform::HRESULT ReportResult(platform::NTSTATUS status, platform::NTSTATUS subStatus,
                                 platform::LPWSTR* statusText,
                                 platform::CREDENTIAL_PROVIDER_STATUS_ICON* statusIcon) override;

  // ICredentialProviderCredential2
  platform::HRESULT GetUserSid(platform::LPWSTR* sid) override;

  // For the provider and the recognition thread.
  [[nodiscard]] const std::u16string& Label() const noexcept { return label_; }
  [[nodiscard]] platform::ULONG RefCount() const noexcept { return refs_.load(); }
  [[nodiscard]] MyCP* Provider() const noexcept { return provider_; }
  void SetScenario(int scenario) noexcept { scenario_.store(scenario); }
  [[nodiscard]] int Scenario() const noexcept { return scenario_.load(); }
  void SetAlgorithmThreshold(int threshold) noexcept { threshold_.store(threshold); }
  [[nodiscard]] int AlgorithmThreshold() const noexcept { return threshold_.load(); }
  void SetRecognitionMethod(int method) noexcept { method_.store(method); }
  [[nodiscard]] int RecognitionMethod() const noexcept { return method_.load(); }
  void SetAccountRecord(std::string record);
  [[nodiscard]] std::string AccountRecord() const;

  // Tells the host's tile sink, when it takes progress (ICredentialProgressEvents), of a camera
  // shot or a sound. Called on the recognition thread; nothing happens without such a sink.
  void ReportShot(platform::HBITMAP picture, platform::DWORD accepted, platform::DWORD needed);
  void ReportSound(std::u16string_view sound);

  // The account loaded by the last serialization (the password is never kept).
  [[nodiscard]] const std::u16string& Domain() const noexcept { return domain_; }
  [[nodiscard]] const std::u16string& UserName() const noexcept { return userName_; }
  [[nodiscard]] bool PasswordCleared() const noexcept;

  // The longest text a field holds (the Windows-era fields were 1000 characters with a NUL).
  static constexpr std::size_t kFieldCapacity = 999;

 private:
  ~MyCPC();
  // Fills domain, user name and password from the account record.
  void LoadAccountFromRecord();
  void ClearAccount() noexcept;

  std::atomic<platform::ULONG> refs_{1};
  const std::u16string label_;
  MyCP* const provider_;
  // Used by the host's thread only (GetSerialization).
  std::u16string domain_;
  std::u16string userName_;
  platform::SecretU16String password_;
  std::atomic<int> scenario_{0};
  // Set by the host's thread, used by the recognition thread to report progress.
  mutable std::mutex eventsMutex_;
  platform::ComPtr<platform::ICredentialProviderCredentialEvents> events_;
  // Written by the recognition thread, read when serializing.
  mutable std::mutex recordMutex_;
  std::string accountRecord_;
  std::atomic<int> threshold_{10};
  std::atomic<int> method_{0};
  ModuleUsageHold usage_;
};

// The SID of the account with this name in string form, or an empty text.
std::u16string LookupAccountSidString(std::u16string_view name);

}  // namespace orvane::ovp
