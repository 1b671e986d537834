#include <orvane/ovp/shot_counter.hpp>

namespace orvane::ovp {

ShotStep ShotCounter::Miss() noexcept {
  ShotStep step;
  if (hits_ > 0 && soundsOn_) step.Play(kSoundError);
  hits_ = 0;
  first_ = 0;
  step.wait = kWaitAfterMiss;
  if (--missCountdown_ <= 0) {
    missCountdown_ = 20;
    if (soundsOn_) step.Play(kSoundLoop);
  }
  return step;
}

ShotStep ShotCounter::Accept(int account) noexcept {
  ShotStep step;
  // Only consecutive shots of one account count: another account breaks the run and starts
  // its own count with this shot.
  if (first_ != 0 && first_ != account) {
    hits_ = 0;
    if (soundsOn_) step.Play(kSoundError);
  }
  first_ = account;
  ++hits_;
  if (hits_ >= shots_) {
    if (soundsOn_) step.Play(kSoundSuccess);
    step.complete = true;
    return step;
  }
  step.wait = kWaitWithinRun;
  if (soundsOn_) step.Play(kSoundLoop);
  return step;
}

}  // namespace orvane::ovp
