#include "logon_screen.hpp"

#include <orvane/credentials/packed_credentials.hpp>
#include <orvane/ovp/registration.hpp>
#include <orvane/platform/environment.hpp>
#include <orvane/platform/paths.hpp>
#include <orvane/xml/xml.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace orvane::host {
namespace {

using Clock = std::chrono::steady_clock;

std::string_view ScenarioName(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario) {
  switch (scenario) {
    case platform::CPUS_LOGON: return "logon";
    case platform::CPUS_UNLOCK_WORKSTATION: return "unlock";
    case platform::CPUS_CREDUI: return "credential dialog";
    default: return "other";
  }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Follows the module from outside: each camera shot rewrites the shot file in the
// configuration folder, and each sound the module plays is appended to the sound log.
class ProgressWatcher {
 public:
  explicit ProgressWatcher(std::filesystem::path soundLog) : soundLog_(std::move(soundLog)) {
    lastShot_ = ShotStamp();  // a shot left by an earlier run is not this run's
  }

  // New sounds and camera shots since the last call, one line each.
  void Poll(std::ostream& out, Clock::time_point shownAt) {
    const std::string sounds = NewSounds();
    if (!sounds.empty()) out << "    sound " << sounds << '\n';
    if (const long long stamp = ShotStamp(); stamp >= 0) {
      if (stamp != lastShot_) {
        lastShot_ = stamp;
        ++attempts_;
        if (!firstFrame_) firstFrame_ = Clock::now();
        out << "  camera shot " << attempts_ << " at " << std::fixed << std::setprecision(1)
            << Seconds(Clock::now() - shownAt) << " s\n";
      }
    }
    out << std::flush;
  }

  [[nodiscard]] std::optional<Clock::time_point> FirstFrame() const { return firstFrame_; }

 private:
  // The modification time of the shot file in nanoseconds, or -1 when there is none.
  static long long ShotStamp() {
    struct stat info {};
    const std::string shot = (platform::ConfigFolder() / "orvaneshot.jpg").string();
    if (::stat(shot.c_str(), &info) != 0) return -1;
    return static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  }

  std::string NewSounds() {
    std::ifstream in(soundLog_);
    if (!in) return {};
    in.seekg(static_cast<std::streamoff>(soundOffset_));
    std::string line;
    std::string all;
    while (std::getline(in, line)) {
      soundOffset_ += line.size() + 1;
      all += (all.empty() ? "" : " ") + line;
    }
    return all;
  }

  std::filesystem::path soundLog_;
  std::size_t soundOffset_ = 0;
  long long lastShot_ = -1;
  int attempts_ = 0;
  std::optional<Clock::time_point> firstFrame_;
};

class ScreenObserver final : public HostObserver {
 public:
  ScreenObserver(std::ostream& out, ProgressWatcher& progress) : out_(out), progress_(progress) {}

  void OnTilesShown(const std::vector<TileView>& tiles) override {
    shownAt_ = Clock::now();
    out_ << "Tiles:\n";
    if (tiles.empty()) out_ << "  (none)\n";
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      const TileView& tile = tiles[i];
      out_ << "  " << (i + 1) << ". " << tile.label;
      for (const FieldView& field : tile.fields) {
        if (field.type == platform::CPFT_TILE_IMAGE) {
          out_ << "  [picture " << field.bitmapWidth << "x" << field.bitmapHeight << "]";
        }
      }
      out_ << "  " << (tile.sid.empty() ? std::string("(any registered face)") : "account " + tile.sid) << '\n';
    }
    out_ << "Watching the camera...\n" << std::flush;
  }

  bool OnWaiting(Clock::duration) override {
    progress_.Poll(out_, shownAt_);
    return true;
  }

  void OnCredentialsChanged() override {
    progress_.Poll(out_, shownAt_);
    out_ << "A face was recognised: the tile asks to log on.\n" << std::flush;
  }

 private:
  std::ostream& out_;
  ProgressWatcher& progress_;
  Clock::time_point shownAt_ = Clock::now();
};

// The sound log of this run: a private file, unless the caller named one.
std::filesystem::path PrepareSoundLog() {
  if (const auto named = platform::EnvironmentSetting("ORVANE_SOUND_LOG")) {
    std::ofstream(*named, std::ios::trunc);
    return *named;
  }
  const std::filesystem::path log = platform::PrivateTempDir() / "sounds.log";
  std::ofstream(log, std::ios::trunc);
  ::setenv("ORVANE_SOUND_LOG", log.c_str(), 1);  // before the module is loaded
  return log;
}

// Part of the credential dialog's caller: the returned credentials, the password masked.
void ShowReturnedCredentials(const HostResult& result, std::ostream& out) {
  credentials::UserCredentials returned;
  if (credentials::UnpackAuthenticationBuffer(result.packed, returned) != credentials::UnpackResult::Ok) {
    out << "The returned credentials could not be unpacked.\n";
    return;
  }
  credentials::SplitQualifiedUserName(returned);
  returned.ClearPassword();
  out << "Domain:\t" << xml::WideToUtf8(returned.domain) << "\nUser:\t" << xml::WideToUtf8(returned.user_name)
      << "\nPass:\tXXXXXX\n";
}

}  // namespace

int RunLogonScreen(const LogonScreenOptions& options, std::ostream& out) {
  const std::filesystem::path soundLog = PrepareSoundLog();
  ProgressWatcher progress(soundLog);
  ScreenObserver observer(out, progress);

  out << "Orvane " << ScenarioName(options.scenario) << " screen\n" << std::flush;
  HostOptions host;
  host.scenario = options.scenario;
  host.provider = ovp::kProviderClsid;
  host.timeLimit = options.timeLimit;
  host.observer = &observer;
  host.sessionUser = options.sessionUser;
  HostResult result = ShowCredentialProvider(host);

  switch (result.outcome) {
    case Outcome::kActivationFailed:
      out << "The face-logon provider is not installed or cannot be loaded (error 0x" << std::hex
          << std::setw(8) << std::setfill('0') << static_cast<std::uint32_t>(result.error) << std::dec << ").\n";
      return kExitUnavailable;
    case Outcome::kNotOffered:
      out << "Face logon is not offered here.\n";
      return kExitUnavailable;
    case Outcome::kTimedOut:
      out << "No face was recognised within " << std::fixed << std::setprecision(0)
          << Seconds(options.timeLimit) << " s.\n";
      return kExitNotLoggedOn;
    case Outcome::kCancelled:
      out << "Cancelled.\n";
      return kExitNotLoggedOn;
    case Outcome::kSerializationFailed:
      out << "The recognised tile produced no logon.\n";
      return kExitNotLoggedOn;
    case Outcome::kRefused:
      out << "Logon refused for " << result.domain << "\\" << result.userName << ".\n";
      return kExitNotLoggedOn;
    case Outcome::kLoggedOn:
    case Outcome::kCredentialsReturned:
      break;
  }
  if (result.outcome == Outcome::kLoggedOn) {
    out << "Logged on as " << result.domain << "\\" << result.userName << '\n';
  } else {
    out << "Credentials returned by the tile:\n";
    ShowReturnedCredentials(result, out);
  }
  if (const auto first = progress.FirstFrame(); first && result.finishedAt) {
    out << "Time from the first camera shot to the logon: " << std::fixed << std::setprecision(2)
        << Seconds(*result.finishedAt - *first) << " s\n";
  }
  return kExitLoggedOn;
}

}  // namespace orvane::host
