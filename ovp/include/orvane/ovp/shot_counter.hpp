#pragma once
// Counting consecutive accepted camera shots: the rules that decide when a face logs on and
// which short sound tells the user how recognition goes.
#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace orvane::ovp {

// The module's sound resources (NUL-terminated).
inline constexpr std::u16string_view kSoundLoop = u"LOOP";     // still trying
inline constexpr std::u16string_view kSoundError = u"ERRO";    // a run of accepted shots broke
inline constexpr std::u16string_view kSoundSuccess = u"SUCC";  // the face logs on

inline constexpr std::chrono::milliseconds kWaitAfterMiss{500};
inline constexpr std::chrono::milliseconds kWaitWithinRun{150};

// The number of accepted shots a logon needs: the setting, or 3 when it is 0 or below.
constexpr int EffectiveShots(int setting) noexcept { return setting <= 0 ? 3 : setting; }

// What one attempt leads to: the sounds to play, in order, whether the count is complete and
// how long to pause before the next attempt.
struct ShotStep {
  std::array<std::u16string_view, 2> sounds{};
  std::size_t soundCount = 0;
  bool complete = false;
  std::chrono::milliseconds wait = kWaitAfterMiss;

  void Play(std::u16string_view sound) noexcept { sounds[soundCount++] = sound; }
};

// The run state of one recognition thread.
class ShotCounter {
 public:
  // `shots` as stored in the settings (0 or below means 3).
  ShotCounter(int shots, bool soundsOn) noexcept : shots_(EffectiveShots(shots)), soundsOn_(soundsOn) {}

  // No tile accepted the shot.
  ShotStep Miss() noexcept;
  // A tile accepted the shot as account `account` (1-based position in the account list). The
  // count is complete after `shots` consecutive accepted shots of that same account.
  ShotStep Accept(int account) noexcept;

  [[nodiscard]] int hits() const noexcept { return hits_; }
  [[nodiscard]] int first() const noexcept { return first_; }
  [[nodiscard]] int shots() const noexcept { return shots_; }

 private:
  int shots_;
  bool soundsOn_;
  int hits_ = 0;
  int first_ = 0;
  int missCountdown_ = 0;
};

}  // namespace orvane::ovp
