/*
 * The credential provider: the host picks a scenario, the provider builds its tiles from the
 * current configuration, starts a recognition run and hands tiles out by index. A recognised face
 * reaches SetAutoLogon, which marks the default tile, remembers its account record by label and
 * tells the advised host. mutex_ guards tiles, sink and auto-logon state; threadMutex_ guards the
 * run, threads and environment.
 */
#include "provider.hpp"

#include "credential.hpp"
#include "module.hpp"

#include <algorithm>

namespace orvane::ovp {

using platform::BOOL;
using platform::ComPtr;
using platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR;
using platform::CREDENTIAL_PROVIDER_NO_DEFAULT;
using platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO;
using platform::DWORD;
using platform::E_INVALIDARG;
using platform::E_NOINTERFACE;
using platform::E_NOTIMPL;
using platform::E_OUTOFMEMORY;
using platform::E_POINTER;
using platform::HRESULT;
using platform::S_OK;
using platform::ULONG;

MyCP::MyCP() = default;

MyCP::~MyCP() {
  // The module is going away: no thread of it may outlive this object.
  StopAndCollect(kRecognitionStopTimeout);
  // Threads still running after the timeout are detached, since destroying a joinable std::thread
  // terminates the program.
  std::lock_guard lock(threadMutex_);
  for (Thread& t : threads_) {
    if (t.thread.joinable()) t.thread.detach();
  }
}

// ---- IUnknown -----------------------------------------------------------------------------------

HRESULT MyCP::QueryInterface(const platform::IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  // Only IUnknown and ICredentialProvider are answered; each success adds a reference for the
  // caller.
  if (iid == platform::IID_IUnknown || iid == platform::IID_ICredentialProvider) {
    AddRef();
    *out = static_cast<platform::ICredentialProvider*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG MyCP::AddRef() { return refs_.fetch_add(1) + 1; }

// The provider is static: nothing is freed whatever the count.
ULONG MyCP::Release() { return refs_.fetch_sub(1) - 1; }

// ---- Scenarios and tiles ------------------------------------------------------------------------

bool MyCP::CredUiRefused(const ProviderConfig& config) const noexcept {
  // True only in the credential dialog when the configuration's credui is 0; the tile queries then
  // report nothing.
  return config.credui == 0 && scenario_.load() == platform::CPUS_CREDUI;
}

HRESULT MyCP::SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, DWORD /*flags*/) {
  // The parsed document is kept so that StartRecognition, reached through CreateTiles, can take it
  // over.
  const auto config = configSource_.Current(ProviderConfigSource::KeepDocument::kYes);
  switch (scenario) {
    case platform::CPUS_LOGON:
    case platform::CPUS_UNLOCK_WORKSTATION:
      break;
    case platform::CPUS_CHANGE_PASSWORD:
      return E_NOTIMPL;
    case platform::CPUS_CREDUI:
      if (config->credui == 0) return E_NOTIMPL;
      break;
    default:  // 0 and below, CPUS_PLAP and anything unknown
      return E_INVALIDARG;
  }
  // The scenario is stored before the tiles are built, as CreateTiles filters on it and
  // GetCredentialAt passes it to each tile.
  scenario_.store(scenario);
  CreateTiles();
  return S_OK;
}

HRESULT MyCP::SetSerialization(const platform::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* /*serialization*/) {
  return E_NOTIMPL;
}

std::string MyCP::RememberedAccount(std::u16string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = remembered_.find(label);
  return it == remembered_.end() ? std::string() : it->second;
}

void MyCP::CreateTiles() {
  const auto config = configSource_.Current(ProviderConfigSource::KeepDocument::kYes);
  const int scenario = scenario_.load();

  std::vector<ComPtr<MyCPC>> tiles;
  // Each new tile starts with the record remembered for its label, so an account recognised before
  // a rebuild stays with its tile.
  auto addTile = [&](std::u16string label) {
    std::string record = RememberedAccount(label);
    tiles.push_back(ComPtr<MyCPC>::Adopt(new MyCPC(this, std::move(label), std::move(record))));
  };
  // Mode 1 gives one tile per configured user: disabled and failed users are left out unless
  // installdisabled or installfailed is nonzero, application users appear only in the credential
  // dialog and the others only outside it; any other mode gives one shared tile.
  if (config->mode == 1) {
    for (const ProviderAccount& user : config->users) {
      if (config->installdisabled == 0 && user.disabled == 1) continue;
      if (config->installfailed == 0 && user.failed == 1) continue;
      if (user.application == 0 && scenario == platform::CPUS_CREDUI) continue;
      if (user.application == 1 && scenario != platform::CPUS_CREDUI) continue;
      addTile(user.user);
    }
  } else {
    addTile(std::u16string(kSharedTileLabel));
  }

  {
    std::lock_guard lock(mutex_);
    tiles_.swap(tiles);
  }
  tiles.clear();  // the old tiles lose the list's reference outside the lock
  StartRecognition();
}

// ---- Recognition thread -------------------------------------------------------------------------

void MyCP::SetRecognitionEnvironment(RecognitionEnvironment environment) {
  std::lock_guard lock(threadMutex_);
  environment_ = std::move(environment);
}

bool MyCP::RecognitionStarted() const {
  std::lock_guard lock(threadMutex_);
  return run_ != nullptr;
}

void MyCP::StartRecognition() {
  const auto config = configSource_.Current(ProviderConfigSource::KeepDocument::kYes);
  // The document behind `config`, parsed already: the run takes it over, or it is freed here.
  std::unique_ptr<xml::XMLDocument> document = configSource_.TakeDocument();
  method_.store(config->method);
  // A threshold below 1 falls back to 10: 0 becomes 10, 4 stays 4.
  threshold_.store(config->threshold < 1 ? 10 : config->threshold);
  if (config->camera1 == 3) return;  // simulation: tiles without recognition

  std::lock_guard lock(threadMutex_);
  if (run_) return;  // running, or ended and not yet collected by UnAdvise
  CollectRecognitionThreadsLocked();
  run_ = std::make_shared<RecognitionRun>();
  run_->document = std::move(document);
  stopRequest_.store(false);
  ModuleUsage::Acquire();  // released when the thread is joined
  try {
    // The thread gets the provider by reference and its own copies of the run pointer and the
    // environment; the list keeps the run too, so collection can read its finished flag.
    threads_.push_back({std::thread(RecognitionThread, std::ref(*this), run_, environment_), run_});
  } catch (...) {
    // Without a thread the usage unit is given back and the run is marked ended and finished, so
    // UnAdvise does not wait for it.
    ModuleUsage::Release();
    run_->ended.Set();
    run_->finished.store(true);
  }
}

void MyCP::OnRunStopped(const RecognitionRun& run) {
  std::lock_guard lock(threadMutex_);
  // Only the current run raises the stop request; a run replaced since then cannot stop its
  // successor.
  if (run_.get() == &run) stopRequest_.store(true);
}

bool MyCP::CollectRecognitionThreads() {
  std::lock_guard lock(threadMutex_);
  return CollectRecognitionThreadsLocked();
}

bool MyCP::CollectRecognitionThreadsLocked() {
  // Only threads whose run reports finished are joined, so the join does not block; each join
  // gives back the usage unit StartRecognition took. The caller holds threadMutex_.
  std::erase_if(threads_, [](Thread& t) {
    if (!t.run->finished.load()) return false;
    t.thread.join();  // the thread has signalled its very last step
    ModuleUsage::Release();
    return true;
  });
  return threads_.empty();
}

void MyCP::StopAndCollect(std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<RecognitionRun>> runs;
  {
    std::lock_guard lock(threadMutex_);
    for (Thread& t : threads_) {
      t.run->stop.store(true);
      runs.push_back(t.run);
    }
  }
  // One deadline covers all runs, so the whole wait is bounded by `timeout` rather than by it per
  // run; each run is polled in 50 ms waits until it finishes. The wait holds no lock.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const auto& run : runs) {
    while (!run->finished.load() && std::chrono::steady_clock::now() < deadline) {
      run->ended.WaitFor(std::chrono::milliseconds(50));
    }
  }
  CollectRecognitionThreads();
}

HRESULT MyCP::Advise(platform::ICredentialProviderEvents* events, platform::UINT_PTR context) {
  std::lock_guard lock(mutex_);
  events_ = ComPtr<platform::ICredentialProviderEvents>(events);
  adviseContext_ = context;
  return S_OK;
}

HRESULT MyCP::UnAdvise() {
  ComPtr<platform::ICredentialProviderEvents> oldEvents;
  {
    std::lock_guard lock(mutex_);
    oldEvents.Swap(events_);
    adviseContext_ = 0;
  }
  oldEvents = nullptr;

  stopRequest_.store(true);
  std::shared_ptr<RecognitionRun> run;
  {
    std::lock_guard lock(threadMutex_);
    // Clearing run_ lets the next StartRecognition begin a new run.
    run = std::move(run_);
    run_ = nullptr;
  }
  if (run) {
    run->stop.store(true);
    run->ended.WaitFor(kRecognitionStopTimeout);
    // A thread that has not ended in time is not waited for further; it is joined later
    // (the next start, DllCanUnloadNow or unload), and the module stays loaded until then.
    CollectRecognitionThreads();
  }
  return S_OK;
}

long MyCP::IdleOwnedTiles() const {
  std::lock_guard lock(mutex_);
  // Counts tiles held only by the provider: a listed tile at one reference, or two when it is also
  // the auto-logon tile; an auto-logon tile no longer listed counts at one. A listed default tile
  // at count 2 is idle, at 3 the host still holds it.
  long idle = 0;
  bool defaultInList = false;
  for (const ComPtr<MyCPC>& tile : tiles_) {
    const bool isDefault = tile == autoLogonTile_;
    defaultInList = defaultInList || isDefault;
    if (tile->RefCount() == (isDefault ? 2u : 1u)) ++idle;
  }
  if (autoLogonTile_ && !defaultInList && autoLogonTile_->RefCount() == 1) ++idle;
  return idle;
}

// ---- Fields -------------------------------------------------------------------------------------

HRESULT MyCP::GetFieldDescriptorCount(DWORD* count) {
  if (count == nullptr) return E_POINTER;
  *count = kFieldCount;
  return S_OK;
}

HRESULT MyCP::GetFieldDescriptorAt(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) {
  if (descriptor == nullptr) return E_POINTER;
  // The index is checked before it selects from the two-entry type and label tables.
  if (index >= kFieldCount) return E_INVALIDARG;
  static constexpr platform::CREDENTIAL_PROVIDER_FIELD_TYPE kTypes[] = {platform::CPFT_TILE_IMAGE,
                                                                          platform::CPFT_LARGE_TEXT};
  static constexpr std::u16string_view kLabels[] = {u"Image", u"Look at me"};

  // The descriptor and its label are task memory for the host to free; if the label copy fails the
  // descriptor is freed and nothing is returned.
  auto* result = static_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR*>(
      platform::CoTaskMemAlloc(sizeof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR)));
  if (result == nullptr) return E_OUTOFMEMORY;
  *result = CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR{index, kTypes[index], nullptr, platform::GUID_NULL};
  if (const HRESULT hr = platform::SHStrDupW(kLabels[index], &result->pszLabel); platform::FAILED(hr)) {
    platform::CoTaskMemFree(result);
    return hr;
  }
  *descriptor = result;
  return S_OK;
}

// ---- Credentials --------------------------------------------------------------------------------

HRESULT MyCP::GetCredentialCount(DWORD* count, DWORD* defaultIndex, BOOL* autoLogonWithDefault) {
  if (count == nullptr || defaultIndex == nullptr || autoLogonWithDefault == nullptr) return E_POINTER;
  const auto config = configSource_.Current();
  if (CredUiRefused(*config)) {
    *count = 0;
    *defaultIndex = CREDENTIAL_PROVIDER_NO_DEFAULT;
    *autoLogonWithDefault = 0;
    return S_OK;
  }
  std::lock_guard lock(mutex_);
  *count = static_cast<DWORD>(tiles_.size());
  *defaultIndex = CREDENTIAL_PROVIDER_NO_DEFAULT;
  if (autoLogon_) {
    // The tile that recognised the face is the default; when the list was rebuilt since,
    // the tile with its label; otherwise the first.
    DWORD index = 0;
    // Example: tiles [A, B] were rebuilt after B recognised the face; the old B object is not
    // listed, but the new tile has label B, so the default index is 1.
    const auto same = std::find_if(tiles_.begin(), tiles_.end(),
                                   [&](const ComPtr<MyCPC>& t) { return t == autoLogonTile_; });
    const auto labelled = std::find_if(tiles_.begin(), tiles_.end(),
                                       [&](const ComPtr<MyCPC>& t) { return t->Label() == autoLogonLabel_; });
    if (same != tiles_.end()) {
      index = static_cast<DWORD>(same - tiles_.begin());
    } else if (labelled != tiles_.end()) {
      index = static_cast<DWORD>(labelled - tiles_.begin());
    }
    *defaultIndex = index;
  }
  *autoLogonWithDefault = autoLogon_ ? 1 : 0;
  return S_OK;
}

HRESULT MyCP::GetCredentialAt(DWORD index, platform::ICredentialProviderCredential** credential) {
  if (credential == nullptr) return E_POINTER;
  const auto config = configSource_.Current();
  if (CredUiRefused(*config)) {
    *credential = nullptr;
    return E_NOTIMPL;
  }
  std::lock_guard lock(mutex_);
  if (index >= tiles_.size()) return E_INVALIDARG;
  MyCPC* tile = tiles_[index].Get();
  tile->AddRef();
  // The tile takes the current scenario at each hand-out, which the recognizer's shared-tile
  // filter reads; the added reference is the host's to release.
  tile->SetScenario(scenario_.load());
  *credential = tile;
  return S_OK;
}

void MyCP::SetAutoLogon(bool request, std::u16string_view label, std::string_view accountRecord, MyCPC* tile) {
  ComPtr<platform::ICredentialProviderEvents> events;
  platform::UINT_PTR context = 0;
  // With no request a null pointer is swapped in, clearing the auto-logon tile; the old tile
  // leaves through previousTile.
  ComPtr<MyCPC> previousTile(request ? tile : nullptr);
  {
    std::lock_guard lock(mutex_);
    autoLogon_ = request;
    autoLogonTile_.Swap(previousTile);
    autoLogonLabel_ = request ? std::u16string(label) : std::u16string();
    // The record is remembered and the host told only while a sink is advised.
    if (request && events_) {
      remembered_.insert_or_assign(std::u16string(label), std::string(accountRecord));
      events = events_;
      context = adviseContext_;
    }
  }
  // The previous tile's reference is dropped outside mutex_.
  previousTile = nullptr;
  // The host is told outside the lock: it may call back into the provider right away.
  if (events) events->CredentialsChanged(context);
}

}  // namespace orvane::ovp
