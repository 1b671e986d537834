#pragma once
// The provider: the object the logon host talks to. It decides in which scenarios face logon
// is offered, builds the tiles (one shared tile, or one per account), describes their two
// fields, runs the recognition thread and tells the host when a tile wants to log on at once.
//
// The host calls it on its own thread; the recognition thread calls GetCredentialCount,
// GetCredentialAt and SetAutoLogon from its thread. The tile list, the remembered accounts,
// the auto-logon request and the event sink are guarded by one mutex; a tile handed out holds
// its own reference, so replacing the list never frees a tile that the other thread uses.
#include "auto_reset_event.hpp"
#include "provider_config.hpp"
#include "recognition_thread.hpp"

#include <orvane/platform/credential_provider.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvane::ovp {

class MyCPC;

inline constexpr std::u16string_view kSharedTileLabel = u"Look at me";
inline constexpr std::chrono::milliseconds kRecognitionStopTimeout{5000};

// Field ids of a tile (field id = index).
inline constexpr platform::DWORD kImageField = 0;
inline constexpr platform::DWORD kLabelField = 1;
inline constexpr platform::DWORD kFieldCount = 2;

class MyCP final : public platform::ICredentialProvider {
 public:
  MyCP();
  ~MyCP();
  MyCP(const MyCP&) = delete;
  MyCP& operator=(const MyCP&) = delete;

  // IUnknown
  platform::HRESULT QueryInterface(const platform::IID& iid, void** out) override;
  platform::ULONG AddRef() override;
  platform::ULONG Release() override;

  // ICredentialProvider
  platform::HRESULT SetUsageScenario(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                     platform::DWORD flags) override;
  platform::HRESULT SetSerialization(
      const platform::CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization) override;
  platform::HRESULT Advise(platform::ICredentialProviderEvents* events, platform::UINT_PTR context) override;
  platform::HRESULT UnAdvise() override;
  platform::HRESULT GetFieldDescriptorCount(platform::DWORD* count) override;
  platform::HRESULT GetFieldDescriptorAt(platform::DWORD index,
                                         platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** descriptor) override;
  platform::HRESULT GetCredentialCount(platform::DWORD* count, platform::DWORD* defaultIndex,
                                       platform::BOOL* autoLogonWithDefault) override;
  platform::HRESULT GetCredentialAt(platform::DWORD index,
                                    platform::ICredentialProviderCredential** credential) override;

  // Rebuilds the tile list from the configuration and starts recognition.
  void CreateTiles();
  // Starts the recognition thread when the settings allow it and none is running.
  void StartRecognition();
  // Sets or clears the auto-logon request. With a request and an event sink, remembers the
  // account under the tile label and tells the host. `tile` is the tile that recognised the
  // face, which becomes the default tile.
  void SetAutoLogon(bool request, std::u16string_view label, std::string_view accountRecord,
                    MyCPC* tile = nullptr);

  // For the recognition thread.
  [[nodiscard]] int AlgorithmThreshold() const noexcept { return threshold_.load(); }
  [[nodiscard]] int RecognitionMethod() const noexcept { return method_.load(); }
  [[nodiscard]] int Scenario() const noexcept { return scenario_.load(); }

  // The stop request of the recognition thread.
  [[nodiscard]] bool StopRequested() const noexcept { return stopRequest_.load(); }
  // A run of the recognition thread stopped itself (success or failure).
  void OnRunStopped(const RecognitionRun& run);

  // Joins recognition threads that have ended; true when none is left unjoined.
  bool CollectRecognitionThreads();
  // True while a recognition thread has been started and not yet collected by UnAdvise.
  [[nodiscard]] bool RecognitionStarted() const;

  // Tiles that only the provider itself holds (its list and its default tile), which go away
  // with it: no caller can reach them.
  [[nodiscard]] long IdleOwnedTiles() const;

  // The reference count (the object starts with 1 of its own).
  [[nodiscard]] platform::ULONG RefCount() const noexcept { return refs_.load(); }

  // Replaces the recognition thread's surroundings (tests use it before SetUsageScenario).
  void SetRecognitionEnvironment(RecognitionEnvironment environment);

 private:
  struct Thread {
    std::thread thread;
    std::shared_ptr<RecognitionRun> run;
  };

  [[nodiscard]] bool CredUiRefused(const ProviderConfig& config) const noexcept;
  std::string RememberedAccount(std::u16string_view label) const;
  bool CollectRecognitionThreadsLocked();
  void StopAndCollect(std::chrono::milliseconds timeout);

  std::atomic<platform::ULONG> refs_{1};
  std::atomic<int> scenario_{0};
  std::atomic<int> threshold_{10};
  std::atomic<int> method_{0};
  std::atomic<bool> stopRequest_{false};
  ProviderConfigSource configSource_;

  // Shared with the recognition thread.
  mutable std::mutex mutex_;
  std::vector<platform::ComPtr<MyCPC>> tiles_;
  std::map<std::u16string, std::string, std::less<>> remembered_;
  bool autoLogon_ = false;
  platform::ComPtr<MyCPC> autoLogonTile_;  // the tile that recognised the face
  std::u16string autoLogonLabel_;
  platform::ComPtr<platform::ICredentialProviderEvents> events_;
  platform::UINT_PTR adviseContext_ = 0;

  // The host's side of the recognition thread.
  mutable std::mutex threadMutex_;
  std::shared_ptr<RecognitionRun> run_;  // the recognition-ended event's owner, until UnAdvise
  std::vector<Thread> threads_;          // started and not yet joined
  RecognitionEnvironment environment_;
};

}  // namespace orvane::ovp
