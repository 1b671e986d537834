#pragma once
// The credential provider host: what the logon screen, the unlock screen and the credential
// dialog do with a provider module.
//
// One appearance of the tiles makes exactly these calls, in this order, all on the calling
// thread:
//   1. the provider class's class object through its registration, CreateInstance for
//      ICredentialProvider;
//   2. SetUsageScenario;
//   3. Advise with the host's own event sink;
//   4. GetFieldDescriptorCount, GetFieldDescriptorAt, GetCredentialCount, GetCredentialAt and,
//      for each tile, Advise, GetFieldState, GetStringValue, GetBitmapValue, GetUserSid;
//      A tile sink that takes progress (ICredentialProgressEvents) hears each camera shot and
//      sound of the tiles; the host hands them to its observer on its own thread.
//   5. on CredentialsChanged (raised by the module on any thread): GetCredentialCount and, when
//      it asks for an automatic logon with a default tile, that tile's GetSerialization;
//   6. a finished serialization goes to the logon package it names (logon and unlock), or is
//      handed back packed (credential dialog);
//   7. UnAdvise, then the tiles and the provider are released.
// Everything the module hands out is freed with CoTaskMemFree (pictures with DeleteObject).
#include <orvane/platform/credential_provider.hpp>
#include <orvane/platform/data_protection.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::host {

// One field of a tile as the host showed it.
struct FieldView {
  platform::DWORD id = 0;
  platform::CREDENTIAL_PROVIDER_FIELD_TYPE type = platform::CPFT_INVALID;
  std::string label;  // the descriptor's label
  platform::CREDENTIAL_PROVIDER_FIELD_STATE state = platform::CPFS_HIDDEN;
  platform::CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactiveState = platform::CPFIS_NONE;
  std::string text;  // GetStringValue (UTF-8)
  std::uint32_t bitmapWidth = 0;   // GetBitmapValue, for image fields
  std::uint32_t bitmapHeight = 0;
  std::vector<std::byte> bitmapPixels;  // its rows of blue, green, red and alpha, top row first
};

// One tile as the host showed it.
struct TileView {
  std::vector<FieldView> fields;
  std::string label;  // the text of its large-text field
  std::string sid;    // GetUserSid; empty for a tile of no particular user
};

enum class Outcome {
  kActivationFailed,     // the provider class could not be created
  kNotOffered,           // the provider does not take part in this scenario
  kTimedOut,             // no automatic logon within the time limit
  kCancelled,            // the observer stopped the waiting (the user cancelled)
  kSerializationFailed,  // the tile did not produce a finished serialization
  kLoggedOn,             // logon or unlock: the package verified the account
  kRefused,              // logon or unlock: the package refused the account
  kCredentialsReturned,  // credential dialog: the serialization is handed back
};

// What happened while the tiles were shown.
struct HostResult {
  Outcome outcome = Outcome::kActivationFailed;
  platform::HRESULT error = platform::S_OK;  // the failing result, when there is one
  std::vector<TileView> tiles;
  std::optional<platform::DWORD> serializedTile;  // the default tile that was serialized
  // Logon and unlock: the account the package was asked to log on (no password).
  std::string domain;
  std::string userName;
  // Credential dialog: the finished serialization, packed, and its package.
  platform::SecretBytes packed;
  platform::ULONG authenticationPackage = 0;
  // When the tiles were shown, when the module asked for an automatic logon and when the
  // logon was complete.
  std::chrono::steady_clock::time_point shownAt;
  std::optional<std::chrono::steady_clock::time_point> credentialsChangedAt;
  std::optional<std::chrono::steady_clock::time_point> finishedAt;
};

// A camera shot a tile reported: the picture (rows of blue, green, red and alpha bytes, top row
// first) and the consecutive accepted shots so far out of those a logon needs.
struct ShotView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::byte> pixels;
  platform::DWORD accepted = 0;
  platform::DWORD needed = 0;
};

// Hears how the appearance goes, on the host's thread.
class HostObserver {
 public:
  HostObserver() = default;
  HostObserver(const HostObserver&) = default;
  HostObserver& operator=(const HostObserver&) = default;
  virtual ~HostObserver() = default;

  virtual void OnTilesShown(const std::vector<TileView>& /*tiles*/) {}
  // About every `tick` while waiting for the module; return false to stop waiting (the outcome
  // is then kCancelled).
  virtual bool OnWaiting(std::chrono::steady_clock::duration /*elapsed*/) { return true; }
  // Progress the tile at this index reported (at most one tick late), in order.
  virtual void OnShot(platform::DWORD /*tile*/, const ShotView& /*shot*/) {}
  virtual void OnSound(platform::DWORD /*tile*/, std::string_view /*sound*/) {}
  virtual void OnCredentialsChanged() {}
  virtual void OnSerialized(platform::DWORD /*tile*/) {}
};

struct HostOptions {
  platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = platform::CPUS_LOGON;
  platform::CLSID provider{};                      // the provider class to show
  std::chrono::milliseconds timeLimit{60'000};     // how long the tiles stay shown
  std::chrono::milliseconds tick{100};             // how often OnWaiting is called
  HostObserver* observer = nullptr;
  // Unlock: the user whose session is locked; only that user's logon unlocks it. Empty: the
  // user of this process.
  std::string sessionUser;
  // Logon and unlock: hand the finished serialization back (packed, as in the credential
  // dialog) instead of giving it to the logon package, for a caller that verifies the logon
  // itself (the PAM module hands the password on to its stack).
  bool handBack = false;
};

// Shows the provider's tiles once, as described above, and returns what came of it. The
// outcome goes to the system log (authentication facility) with the account it concerns.
HostResult ShowCredentialProvider(const HostOptions& options);

// The text of an outcome for people.
std::string_view OutcomeText(Outcome outcome);

}  // namespace orvane::host
