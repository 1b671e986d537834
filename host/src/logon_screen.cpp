/*
 * Runs one pass of the terminal logon screen. RunLogonScreen fills HostOptions from the caller's
 * options and points them at a ScreenObserver on its own stack, then hands control to
 * ShowCredentialProvider, which calls back into the observer while the tiles are shown and camera
 * shots are taken. The observer prints the tiles, then each first-tile shot with the time since
 * the tiles appeared and each sound, and it remembers when the first shot came. Once the host
 * returns, the outcome becomes a message and an exit status. A credential-dialog result is
 * unpacked and printed with its password cleared.
 */
#include "logon_screen.hpp"

#include <orvane/credentials/packed_credentials.hpp>
#include <orvane/ovp/registration.hpp>
#include <orvane/xml/xml.hpp>

#include <iomanip>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::host {
namespace {

using Clock = std::chrono::steady_clock;

// Gives the word for the heading line; any scenario other than the three known ones prints as
// "other".
std::string_view ScenarioName(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario) {
  switch (scenario) {
    case platform::CPUS_LOGON: return "logon";
    case platform::CPUS_UNLOCK_WORKSTATION: return "unlock";
    case platform::CPUS_CREDUI: return "credential dialog";
    default: return "other";
  }
}

// Converts a steady-clock duration to fractional seconds for printing, e.g. 1500 ms gives 1.5.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Shows the tiles, then each camera shot and sound as the tiles report them (every tile reports
// the same ones: the first tile's are shown).
class ScreenObserver final : public HostObserver {
 public:
  explicit ScreenObserver(std::ostream& out) : out_(out) {}

  void OnTilesShown(const std::vector<TileView>& tiles) override {
    // Reset here so shot times count from the moment the tiles appeared; the member's default only
    // covers a shot reported before any tiles.
    shownAt_ = Clock::now();
    out_ << "Tiles:\n";
    if (tiles.empty()) out_ << "  (none)\n";
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      const TileView& tile = tiles[i];
      out_ << "  " << (i + 1) << ". " << tile.label;
      for (const FieldView& field : tile.fields) {
        // Only tile-image fields are printed, as their pixel size; every other field type is
        // skipped.
        if (field.type == platform::CPFT_TILE_IMAGE) {
          out_ << "  [picture " << field.bitmapWidth << "x" << field.bitmapHeight << "]";
        }
      }
      // An empty sid marks a tile that is not bound to one account.
      out_ << "  " << (tile.sid.empty() ? std::string("(any registered face)") : "account " + tile.sid) << '\n';
    }
    out_ << "Watching the camera...\n" << std::flush;
  }

  void OnShot(platform::DWORD tile, const ShotView& shot) override {
    // Shots from tiles other than the first are ignored, so attempts_ numbers the first tile's
    // shots 1, 2, 3.
    if (tile != 0) return;
    ++attempts_;
    // Set once only, so it keeps the time of the earliest shot for the timing line in
    // RunLogonScreen.
    if (!firstShot_) firstShot_ = Clock::now();
    // std::fixed and setprecision stay set on the stream after this, so later numbers written to
    // out_ also get one decimal until they are changed again.
    out_ << "  camera shot " << attempts_ << " at " << std::fixed << std::setprecision(1)
         << Seconds(Clock::now() - shownAt_) << " s: " << shot.accepted << " of " << shot.needed
         << " accepted\n"
         << std::flush;
  }

  void OnSound(platform::DWORD tile, std::string_view sound) override {
    if (tile == 0) out_ << "    sound " << sound << '\n' << std::flush;
  }

  void OnCredentialsChanged() override {
    out_ << "A face was recognised: the tile asks to log on.\n" << std::flush;
  }

  [[nodiscard]] std::optional<Clock::time_point> FirstShot() const { return firstShot_; }

 private:
  // Held by reference: the stream must outlive the observer. In RunLogonScreen both are alive for
  // the whole call.
  std::ostream& out_;
  Clock::time_point shownAt_ = Clock::now();
  int attempts_ = 0;
  std::optional<Clock::time_point> firstShot_;
};

// Part of the credential dialog's caller: the returned credentials, the password masked.
void ShowReturnedCredentials(const HostResult& result, std::ostream& out) {
  credentials::UserCredentials returned;
  // On failure only this message is printed, and nothing of the buffer is shown.
  if (credentials::UnpackAuthenticationBuffer(result.packed, returned) != credentials::UnpackResult::Ok) {
    out << "The returned credentials could not be unpacked.\n";
    return;
  }
  credentials::SplitQualifiedUserName(returned);
  // The password is wiped before anything is written, and the Pass line is a fixed mask, so the
  // returned password never reaches out.
  returned.ClearPassword();
  out << "Domain:\t" << xml::WideToUtf8(returned.domain) << "\nUser:\t" << xml::WideToUtf8(returned.user_name)
      << "\nPass:\tXXXXXX\n";
}

}  // namespace

int RunLogonScreen(const LogonScreenOptions& options, std::ostream& out) {
  ScreenObserver observer(out);

  out << "Orvane " << ScenarioName(options.scenario) << " screen\n" << std::flush;
  HostOptions host;
  host.scenario = options.scenario;
  host.provider = ovp::kProviderClsid;
  host.timeLimit = options.timeLimit;
  // The host keeps a raw pointer to the stack observer. This is valid because
  // ShowCredentialProvider returns before observer goes out of scope.
  host.observer = &observer;
  host.sessionUser = options.sessionUser;
  HostResult result = ShowCredentialProvider(host);

  // Each failure outcome prints its message and returns at once; only kLoggedOn and
  // kCredentialsReturned fall through to the code below.
  switch (result.outcome) {
    case Outcome::kActivationFailed:
      // Printed as eight zero-padded hex digits, e.g. an error of 0x5 shows as 0x00000005;
      // std::dec restores decimal for later output.
      out << "The face-logon provider is not installed or cannot be loaded (error 0x" << std::hex
          << std::setw(8) << std::setfill('0') << static_cast<std::uint32_t>(result.error) << std::dec << ").\n";
      return kExitUnavailable;
    case Outcome::kNotOffered:
      out << "Face logon is not offered here.\n";
      return kExitUnavailable;
    case Outcome::kTimedOut:
      // Precision 0 rounds to whole seconds: a 60000 ms limit prints "60 s", and a 100 ms limit
      // prints "0 s".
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
  // Printed only when a first shot was seen and the host recorded a finish time, e.g. a first shot
  // at 2.00 s and a finish at 5.25 s print 3.25 s.
  if (const auto first = observer.FirstShot(); first && result.finishedAt) {
    out << "Time from the first camera shot to the logon: " << std::fixed << std::setprecision(2)
        << Seconds(*result.finishedAt - *first) << " s\n";
  }
  // Both success outcomes share exit status 0.
  return kExitLoggedOn;
}

}  // namespace orvane::host
