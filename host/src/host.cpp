/*
 * Shows a credential provider's tiles once and turns the result into a HostResult. Appearance
 * creates the provider and advises a ProviderEvents sink. It reads the field descriptors and shows
 * each tile through ShowTile, with one shared CredentialEvents sink. It then waits until
 * GetCredentialCount reports an automatic logon with a default tile, serializes that tile, and
 * either hands the bytes back or gives them to LogonWithPackage. Both sinks are filled on the
 * module's thread and drained under their mutexes on the host's thread. ShowCredentialProvider
 * scopes the Appearance, so everything is unadvised and released before LogOutcome writes the log
 * line.
 */
#include <orvane/host/host.hpp>

#include "package_logon.hpp"

#include <orvane/platform/system_log.hpp>

#include <cstdio>

#include <orvane/platform/inproc.hpp>
#include <orvane/xml/xml.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>
#include <utility>

namespace orvane::host {
namespace {

using platform::ComPtr;
using platform::DWORD;
using platform::HRESULT;
using platform::S_OK;
using platform::ULONG;
using Clock = std::chrono::steady_clock;

// A reference-counted sink object of the host (freed by its last Release).
template <class Interface>
class SinkBase : public Interface {
 public:
  SinkBase(const SinkBase&) = delete;
  SinkBase& operator=(const SinkBase&) = delete;

  // The count is atomic because the module may take and drop references on its own thread. refs_
  // starts at 1, so the creator owns the first reference.
  ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG Release() override {
    const ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  SinkBase() = default;
  virtual ~SinkBase() = default;
  // Answers only IUnknown and the single interface `own`, adding a reference before handing out
  // the pointer. On refusal it sets *out to null.
  HRESULT QueryFor(const platform::IID& own, const platform::IID& iid, void** out) {
    if (out == nullptr) return platform::E_POINTER;
    if (iid == platform::IID_IUnknown || iid == own) {
      AddRef();
      *out = static_cast<Interface*>(this);
      return S_OK;
    }
    *out = nullptr;
    return platform::E_NOINTERFACE;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// The provider's event sink: remembers that the credentials changed and wakes the host's
// thread. The module calls it on its own thread.
class ProviderEvents final : public SinkBase<platform::ICredentialProviderEvents> {
 public:
  explicit ProviderEvents(platform::UINT_PTR context) : context_(context) {}

  HRESULT QueryInterface(const platform::IID& iid, void** out) override {
    return QueryFor(platform::IID_ICredentialProviderEvents, iid, out);
  }

  // The flag is set under the lock and stays set until a wait consumes it, so a change raised
  // before the host starts waiting is not lost. A call with a context other than the one given at
  // construction is refused.
  HRESULT CredentialsChanged(platform::UINT_PTR context) override {
    if (context != context_) return platform::E_INVALIDARG;
    {
      std::lock_guard lock(mutex_);
      changed_ = true;
    }
    wake_.notify_all();
    return S_OK;
  }

  // Waits up to `timeout` for a change; true when one came (and consumes it).
  bool WaitForChange(Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wake-ups. Several changes between two waits collapse
    // into one consumed change.
    if (!wake_.wait_for(lock, timeout, [this] { return changed_; })) return false;
    changed_ = false;
    return true;
  }

 private:
  const platform::UINT_PTR context_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool changed_ = false;
};

// A tile's event sink. The tiles of a face logon change none of their fields at run time; they
// report their progress (camera shots, sounds), which is queued here from the module's thread
// until the host's thread takes it.
class CredentialEvents final : public platform::ICredentialProviderCredentialEvents,
                               public platform::ICredentialProgressEvents {
 public:
  // One report of a tile, in the order it came.
  struct Progress {
    // Only used to find the tile's index among the shown tiles.
    const platform::ICredentialProviderCredential* tile = nullptr;  // compared, never called
    std::optional<ShotView> shot;
    std::string sound;
  };

  CredentialEvents() = default;
  CredentialEvents(const CredentialEvents&) = delete;
  CredentialEvents& operator=(const CredentialEvents&) = delete;

  // One object serves two interfaces; IUnknown maps to the field-events base. A reference is added
  // only on success.
  HRESULT QueryInterface(const platform::IID& iid, void** out) override {
    if (out == nullptr) return platform::E_POINTER;
    if (iid == platform::IID_IUnknown || iid == platform::IID_ICredentialProviderCredentialEvents) {
      *out = static_cast<platform::ICredentialProviderCredentialEvents*>(this);
    } else if (iid == platform::IID_ICredentialProgressEvents) {
      *out = static_cast<platform::ICredentialProgressEvents*>(this);
    } else {
      *out = nullptr;
      return platform::E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG Release() override {
    const ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }

  // Every field setter is accepted and ignored, because the host shows the tiles once and does not
  // redraw them.
  HRESULT SetFieldState(platform::ICredentialProviderCredential*, DWORD,
                        platform::CREDENTIAL_PROVIDER_FIELD_STATE) override {
    return S_OK;
  }
  HRESULT SetFieldInteractiveState(platform::ICredentialProviderCredential*, DWORD,
                                   platform::CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE) override {
    return S_OK;
  }
  HRESULT SetFieldString(platform::ICredentialProviderCredential*, DWORD, platform::LPCWSTR) override {
    return S_OK;
  }
  HRESULT SetFieldCheckbox(platform::ICredentialProviderCredential*, DWORD, platform::BOOL,
                           platform::LPCWSTR) override {
    return S_OK;
  }
  HRESULT SetFieldBitmap(platform::ICredentialProviderCredential*, DWORD, platform::HBITMAP) override {
    return S_OK;
  }
  HRESULT SetFieldComboBoxSelectedItem(platform::ICredentialProviderCredential*, DWORD, DWORD) override {
    return S_OK;
  }
  HRESULT DeleteFieldComboBoxItem(platform::ICredentialProviderCredential*, DWORD, DWORD) override {
    return S_OK;
  }
  HRESULT AppendFieldComboBoxItem(platform::ICredentialProviderCredential*, DWORD, platform::LPCWSTR) override {
    return S_OK;
  }
  HRESULT SetFieldSubmitButton(platform::ICredentialProviderCredential*, DWORD, DWORD) override { return S_OK; }
  // Reports that the host has no window to offer.
  HRESULT OnCreatingWindow(platform::HWND* window) override {
    if (window == nullptr) return platform::E_POINTER;
    *window = nullptr;
    return S_OK;
  }

  // The header and pixels are copied into the report at once, so nothing refers to the picture
  // after this call. A null picture is refused with E_POINTER.
  HRESULT ShotTaken(platform::ICredentialProviderCredential* credential, platform::HBITMAP picture,
                    DWORD accepted, DWORD needed) override {
    if (picture == nullptr) return platform::E_POINTER;
    const platform::BitmapHeader header = platform::GetBitmapHeader(picture);
    const std::span<const std::byte> pixels = platform::GetBitmapPixels(picture);
    Progress progress{credential, ShotView{header.width, header.height, {pixels.begin(), pixels.end()},
                                           accepted, needed},
                      {}};
    Queue(std::move(progress));
    return S_OK;
  }

  HRESULT SoundPlayed(platform::ICredentialProviderCredential* credential,
                      platform::LPCWSTR sound) override {
    if (sound == nullptr) return platform::E_POINTER;
    Queue(Progress{credential, std::nullopt, xml::WideToUtf8(std::u16string_view(sound))});
    return S_OK;
  }

  // Everything reported since the last call, in order.
  std::vector<Progress> Take() {
    // Swapping the vector out under the lock leaves the queue empty. Reporters are blocked only
    // for the swap, not for the delivery.
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
  }

 private:
  // Private, so the object can be deleted only through its last Release.
  ~CredentialEvents() = default;

  void Queue(Progress progress) {
    std::lock_guard lock(mutex_);
    // A host that stopped taking progress does not grow without bound.
    if (queue_.size() < kQueueLimit) queue_.push_back(std::move(progress));
  }

  static constexpr std::size_t kQueueLimit = 256;
  std::atomic<ULONG> refs_{1};
  std::mutex mutex_;
  std::vector<Progress> queue_;
};

// A task-memory text as UTF-8; frees it.
std::string TakeText(platform::LPWSTR text) {
  if (text == nullptr) return {};
  std::string result = xml::WideToUtf8(std::u16string_view(text));
  platform::CoTaskMemFree(text);
  return result;
}

// Fills only id, type and label, since state, text and picture are per tile. A failing count
// yields no fields. A descriptor that fails or comes back null is skipped, so the list may be
// shorter than the count.
std::vector<FieldView> ReadFieldDescriptors(platform::ICredentialProvider& provider) {
  std::vector<FieldView> fields;
  DWORD count = 0;
  if (platform::FAILED(provider.GetFieldDescriptorCount(&count))) return fields;
  for (DWORD i = 0; i < count; ++i) {
    platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor = nullptr;
    if (platform::FAILED(provider.GetFieldDescriptorAt(i, &descriptor)) || descriptor == nullptr) continue;
    FieldView field;
    field.id = descriptor->dwFieldID;
    field.type = descriptor->cpft;
    field.label = descriptor->pszLabel ? xml::WideToUtf8(std::u16string_view(descriptor->pszLabel)) : std::string();
    platform::FreeFieldDescriptor(descriptor);
    fields.push_back(std::move(field));
  }
  return fields;
}

// Shows one tile: its sink, each field's state, text and picture, and its user.
TileView ShowTile(platform::ICredentialProviderCredential& tile, const std::vector<FieldView>& descriptors,
                  platform::ICredentialProviderCredentialEvents& events) {
  // The sink is given before any field is read. The results of Advise and GetFieldState are not
  // checked.
  TileView view;
  tile.Advise(&events);
  // Taken by value, so each tile fills its own copy of the descriptors.
  for (FieldView field : descriptors) {
    tile.GetFieldState(field.id, &field.state, &field.interactiveState);
    platform::LPWSTR text = nullptr;
    if (platform::SUCCEEDED(tile.GetStringValue(field.id, &text))) field.text = TakeText(text);
    // Only tile-image fields are asked for a picture. The pixels are copied before the bitmap is
    // deleted.
    if (field.type == platform::CPFT_TILE_IMAGE) {
      platform::HBITMAP bitmap = nullptr;
      if (platform::SUCCEEDED(tile.GetBitmapValue(field.id, &bitmap))) {
        const platform::BitmapHeader header = platform::GetBitmapHeader(bitmap);
        field.bitmapWidth = header.width;
        field.bitmapHeight = header.height;
        const std::span<const std::byte> pixels = platform::GetBitmapPixels(bitmap);
        field.bitmapPixels.assign(pixels.begin(), pixels.end());
      }
      platform::DeleteObject(bitmap);
    }
    // The label is the text of the first large-text field whose text is non-empty.
    if (field.type == platform::CPFT_LARGE_TEXT && view.label.empty()) view.label = field.text;
    view.fields.push_back(std::move(field));
  }
  // The user's SID is available only through ICredentialProviderCredential2. A tile without that
  // interface keeps an empty sid.
  ComPtr<platform::ICredentialProviderCredential2> tile2;
  if (platform::SUCCEEDED(tile.QueryInterface(platform::IID_ICredentialProviderCredential2,
                                              tile2.ReleaseAndGetVoidAddressOf()))) {
    platform::LPWSTR sid = nullptr;
    if (platform::SUCCEEDED(tile2->GetUserSid(&sid))) view.sid = TakeText(sid);
  }
  return view;
}

// One appearance of the tiles, with everything it holds released at the end.
class Appearance {
 public:
  // options_ is kept by reference, so the options must outlive the Appearance;
  // ShowCredentialProvider passes its own parameter.
  explicit Appearance(const HostOptions& options) : options_(options) {}

  // Runs on every return from Run, failures included. The provider and each tile are unadvised
  // first, then the tiles and the provider are released. CoFreeUnusedLibraries comes last so that
  // the module is held by nothing when it is called.
  ~Appearance() {
    if (provider_) provider_->UnAdvise();
    for (auto& tile : tiles_) {
      if (tile) tile->UnAdvise();
    }
    tiles_.clear();
    provider_ = nullptr;
    platform::CoFreeUnusedLibraries();
  }
  Appearance(const Appearance&) = delete;
  Appearance& operator=(const Appearance&) = delete;

  HostResult Run() {
    HostResult result;
    HRESULT hr = platform::CoCreateInstance(options_.provider, nullptr, platform::CLSCTX_INPROC_SERVER,
                                            platform::IID_ICredentialProvider,
                                            provider_.ReleaseAndGetVoidAddressOf());
    // A success with a null pointer also counts as activation failure; error is then the
    // successful hr.
    if (platform::FAILED(hr) || !provider_) return Fail(result, Outcome::kActivationFailed, hr);

    hr = provider_->SetUsageScenario(options_.scenario, 0);
    if (platform::FAILED(hr)) return Fail(result, Outcome::kNotOffered, hr);

    // The provider must echo kAdviseContext in CredentialsChanged, or the sink refuses the call.
    events_ = ComPtr<ProviderEvents>::Adopt(new ProviderEvents(kAdviseContext));
    provider_->Advise(events_.Get(), kAdviseContext);

    const std::vector<FieldView> descriptors = ReadFieldDescriptors(*provider_);
    DWORD count = 0;
    DWORD defaultTile = platform::CREDENTIAL_PROVIDER_NO_DEFAULT;
    platform::BOOL autoLogon = 0;
    // The initial values mean no default tile and no automatic logon, and they stay so if the call
    // fails.
    provider_->GetCredentialCount(&count, &defaultTile, &autoLogon);
    ShowTiles(count, descriptors, result);
    result.shownAt = Clock::now();
    if (options_.observer) options_.observer->OnTilesShown(result.tiles);

    // A face recognised before the sink was given shows at once in the count.
    const auto deadline = result.shownAt + options_.timeLimit;
    // The loop ends only when both automatic logon and a default tile are reported. Each pass
    // checks the deadline, delivers progress, lets the observer cancel, then waits for min(tick,
    // time left). With timeLimit 60000 ms and tick 100 ms, OnWaiting is called about 600 times. At
    // 59950 ms elapsed the last wait is only 50 ms.
    while (!(autoLogon != 0 && defaultTile != platform::CREDENTIAL_PROVIDER_NO_DEFAULT)) {
      const auto now = Clock::now();
      if (now >= deadline) return Fail(result, Outcome::kTimedOut, S_OK);
      DeliverProgress();
      if (options_.observer && !options_.observer->OnWaiting(now - result.shownAt)) {
        return Fail(result, Outcome::kCancelled, S_OK);
      }
      // A wait that ends without a change goes back to check the deadline.
      if (!events_->WaitForChange(std::min<Clock::duration>(options_.tick, deadline - now))) continue;
      // Overwritten by each change, so it ends up holding the change that produced the automatic
      // logon.
      result.credentialsChangedAt = Clock::now();
      DeliverProgress();  // the shot that completed the count comes first
      if (options_.observer) options_.observer->OnCredentialsChanged();
      provider_->GetCredentialCount(&count, &defaultTile, &autoLogon);
    }
    // An automatic logon already present in the first count is stamped here, just after shownAt.
    if (!result.credentialsChangedAt) result.credentialsChangedAt = Clock::now();
    DeliverProgress();
    Serialize(defaultTile, result);
    return result;
  }

 private:
  static constexpr platform::UINT_PTR kAdviseContext = 0x0FACE;

  // Tiles gathered before the failure stay in the result.
  static HostResult& Fail(HostResult& result, Outcome outcome, HRESULT error) {
    result.outcome = outcome;
    result.error = error;
    return result;
  }

  // Hands the tiles' reports to the observer, on this thread.
  void DeliverProgress() {
    // Reports are taken even without an observer, so the queue keeps draining and does not fill up
    // to its limit.
    if (!credentialEvents_) return;
    std::vector<CredentialEvents::Progress> reports = credentialEvents_->Take();
    if (options_.observer == nullptr) return;
    for (const CredentialEvents::Progress& report : reports) {
      const auto shown = std::find_if(tiles_.begin(), tiles_.end(),
                                      [&](const auto& tile) { return tile.Get() == report.tile; });
      // The index is the tile's position in tiles_. That position can be lower than its
      // GetCredentialAt index when an earlier tile failed to load.
      if (shown == tiles_.end()) continue;  // not a tile shown in this appearance
      const auto index = static_cast<DWORD>(shown - tiles_.begin());
      if (report.shot) options_.observer->OnShot(index, *report.shot);
      if (!report.sound.empty()) options_.observer->OnSound(index, report.sound);
    }
  }

  void ShowTiles(DWORD count, const std::vector<FieldView>& descriptors, HostResult& result) {
    credentialEvents_ = ComPtr<CredentialEvents>::Adopt(new CredentialEvents());
    for (DWORD i = 0; i < count; ++i) {
      ComPtr<platform::ICredentialProviderCredential> tile;
      // A tile that fails or comes back null is skipped. This keeps tiles_ and result.tiles
      // parallel, in the same order.
      if (platform::FAILED(provider_->GetCredentialAt(i, tile.ReleaseAndGetAddressOf())) || !tile) continue;
      result.tiles.push_back(ShowTile(*tile, descriptors, *credentialEvents_));
      tiles_.push_back(std::move(tile));
    }
  }

  void Serialize(DWORD index, HostResult& result) {
    ComPtr<platform::ICredentialProviderCredential> tile;
    // The tile is fetched again by the provider's default index, not taken from tiles_.
    HRESULT hr = provider_->GetCredentialAt(index, tile.ReleaseAndGetAddressOf());
    if (platform::FAILED(hr) || !tile) {
      Fail(result, Outcome::kSerializationFailed, platform::FAILED(hr) ? hr : platform::E_UNEXPECTED);
      return;
    }
    // Set before the serialization is known, so it is also present on kSerializationFailed.
    result.serializedTile = index;
    platform::CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = platform::CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    platform::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
    platform::LPWSTR statusText = nullptr;
    platform::CREDENTIAL_PROVIDER_STATUS_ICON statusIcon = platform::CPSI_NONE;
    hr = tile->GetSerialization(&response, &serialization, &statusText, &statusIcon);
    platform::CoTaskMemFree(statusText);
    // The block holds a password: it is copied into memory that is cleared when freed, and
    // the module's block is cleared before it is given back.
    platform::SecretBytes bytes;
    // The block is copied, cleared and freed even when the call failed or did not finish, so it is
    // never left with the module uncleared.
    if (serialization.rgbSerialization != nullptr) {
      bytes.assign(serialization.rgbSerialization, serialization.rgbSerialization + serialization.cbSerialization);
      platform::SecureZero(serialization.rgbSerialization, serialization.cbSerialization);
      platform::CoTaskMemFree(serialization.rgbSerialization);
    }
    // Any response other than finished is a failure. E_FAIL stands in when hr itself succeeded.
    if (platform::FAILED(hr) || response != platform::CPGSR_RETURN_CREDENTIAL_FINISHED) {
      Fail(result, Outcome::kSerializationFailed, platform::FAILED(hr) ? hr : platform::E_FAIL);
      return;
    }
    if (options_.observer) options_.observer->OnSerialized(index);

    // When no names can be read, domain and userName stay empty, and the log line names no
    // account.
    if (const auto names = ReadLogonNames(bytes)) {
      result.domain = names->domain;
      result.userName = names->userName;
    }
    // The credential dialog, or a caller asking for the bytes back, gets the serialization and its
    // package without any logon.
    if (options_.scenario == platform::CPUS_CREDUI || options_.handBack) {
      result.packed = std::move(bytes);
      result.authenticationPackage = serialization.ulAuthenticationPackage;
      result.outcome = Outcome::kCredentialsReturned;
    } else {
      const platform::NTSTATUS status =
          LogonWithPackage(serialization.ulAuthenticationPackage, bytes, options_.sessionUser);
      // An NTSTATUS of 0 is success; any other status becomes kRefused, with the status carried as
      // an HRESULT.
      result.outcome = status == 0 ? Outcome::kLoggedOn : Outcome::kRefused;
      result.error = status == 0 ? S_OK : platform::HRESULT_FROM_NT(status);
    }
    // Stamped only when a logon or hand-back completed.
    result.finishedAt = Clock::now();
  }

  const HostOptions& options_;
  ComPtr<platform::ICredentialProvider> provider_;
  ComPtr<ProviderEvents> events_;
  ComPtr<CredentialEvents> credentialEvents_;
  std::vector<ComPtr<platform::ICredentialProviderCredential>> tiles_;
};

}  // namespace

namespace {

std::string_view ScenarioText(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario) {
  switch (scenario) {
    case platform::CPUS_LOGON: return "logon";
    case platform::CPUS_UNLOCK_WORKSTATION: return "unlock";
    case platform::CPUS_CREDUI: return "credential dialog";
    default: return "other scenario";
  }
}

// One line per appearance in the system log: what came of it and for which account.
void LogOutcome(const HostOptions& options, const HostResult& result) {
  // For example, a successful unlock for HOST\alice with sessionUser alice logs "unlock: logged on
  // for HOST\alice (locked session of alice)".
  std::string line = std::string(ScenarioText(options.scenario)) + ": ";
  line += OutcomeText(result.outcome);
  // With an empty domain this still writes the backslash, as in "\alice".
  if (!result.userName.empty()) line += " for " + result.domain + "\\" + result.userName;
  if (options.scenario == platform::CPUS_UNLOCK_WORKSTATION && !options.sessionUser.empty()) {
    line += " (locked session of " + options.sessionUser + ")";
  }
  if (result.error != S_OK) {
    char code[16];
    // The error is written as eight hexadecimal digits; an error of 5 becomes "0x00000005".
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result.error));
    line += std::string(", error ") + code;
  }
  // Activation and serialization failures log as errors and a refusal as a warning. Timeouts,
  // cancellations and successes log as info.
  platform::LogLevel level = platform::LogLevel::kInfo;
  if (result.outcome == Outcome::kActivationFailed || result.outcome == Outcome::kSerializationFailed) {
    level = platform::LogLevel::kError;
  } else if (result.outcome == Outcome::kRefused) {
    level = platform::LogLevel::kWarning;
  }
  platform::LogAuth(level, "orvane-logon", line);
}

}  // namespace

HostResult ShowCredentialProvider(const HostOptions& options) {
  HostResult result;
  {
    // The inner scope makes the Appearance destructor unadvise and release the module before the
    // outcome is logged.
    Appearance appearance(options);
    result = appearance.Run();
  }
  LogOutcome(options, result);
  return result;
}

std::string_view OutcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::kActivationFailed: return "the logon provider could not be loaded";
    case Outcome::kNotOffered: return "the logon provider does not take part here";
    case Outcome::kTimedOut: return "no face was recognised in time";
    case Outcome::kCancelled: return "cancelled";
    case Outcome::kSerializationFailed: return "the recognised tile did not produce a logon";
    case Outcome::kLoggedOn: return "logged on";
    case Outcome::kRefused: return "the logon was refused";
    case Outcome::kCredentialsReturned: return "credentials returned";
  }
  // Reached only for a value outside the enumerators.
  return "unknown outcome";
}

}  // namespace orvane::host
