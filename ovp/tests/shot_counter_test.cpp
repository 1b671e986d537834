#include <orvane/ovp/shot_counter.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::ovp {
namespace {

// Runs a sequence of shots: 0 is a miss, k an accepted shot of account k. Returns the sounds
// as one string ("LOOP ERRO ...") and the account that logged on (0: none).
struct ShotRun {
  std::string sounds;
  int loggedOn = 0;
  std::vector<long> waits;
};

ShotRun Shots(int shotsSetting, bool soundsOn, const std::vector<int>& sequence) {
  ShotCounter counter(shotsSetting, soundsOn);
  ShotRun run;
  for (int shot : sequence) {
    const ShotStep step = shot == 0 ? counter.Miss() : counter.Accept(shot);
    for (std::size_t i = 0; i < step.soundCount; ++i) {
      if (!run.sounds.empty()) run.sounds += ' ';
      run.sounds += std::string(step.sounds[i].begin(), step.sounds[i].end());
    }
    run.waits.push_back(static_cast<long>(step.wait.count()));
    if (step.complete) {
      run.loggedOn = shot;
      break;
    }
  }
  return run;
}

struct Case {
  const char* name;
  int shots;
  std::vector<int> sequence;
  std::string sounds;
  int loggedOn;
};

TEST(ShotCounter, CountsConsecutiveAcceptedShotsWithItsSounds) {
  const std::vector<Case> cases = {
      {"three of one account", 3, {1, 1, 1}, "LOOP LOOP SUCC", 1},
      // Only shots of the same account count: B, seen once, is not logged on.
      {"A A B does not log B on", 3, {1, 1, 2}, "LOOP LOOP ERRO LOOP", 0},
      {"A miss B does not log B on", 3, {1, 0, 2}, "LOOP ERRO LOOP LOOP", 0},
      {"A A B A does not log A on", 3, {1, 1, 2, 1}, "LOOP LOOP ERRO LOOP ERRO LOOP", 0},
      // Another account breaks the run and starts its own count with its first shot.
      {"A B B B logs B on", 3, {1, 2, 2, 2}, "LOOP ERRO LOOP LOOP SUCC", 2},
      {"A A B B B logs B on", 3, {1, 1, 2, 2, 2}, "LOOP LOOP ERRO LOOP LOOP SUCC", 2},
      // The first miss of the thread plays LOOP; a miss that breaks a run plays ERRO first.
      {"a miss between hits resets", 3, {1, 1, 0, 1, 1, 1}, "LOOP LOOP ERRO LOOP LOOP LOOP SUCC", 1},
      {"shots 1 logs on at once", 1, {2}, "SUCC", 2},
      {"shots 0 means three", 0, {1, 1, 1}, "LOOP LOOP SUCC", 1},
      {"negative shots mean three", -4, {1, 1, 1}, "LOOP LOOP SUCC", 1},
      {"misses alone never log on", 3, {0, 0, 0}, "LOOP", 0},
  };
  for (const Case& c : cases) {
    const ShotRun run = Shots(c.shots, true, c.sequence);
    EXPECT_EQ(run.sounds, c.sounds) << c.name;
    EXPECT_EQ(run.loggedOn, c.loggedOn) << c.name;
  }
}

TEST(ShotCounter, SoundsOffPlaysNothingButCountsTheSame) {
  for (const auto& sequence : {std::vector<int>{1, 2, 0, 1, 1, 1}, std::vector<int>{0, 0, 3}}) {
    const ShotRun on = Shots(3, true, sequence);
    const ShotRun off = Shots(3, false, sequence);
    EXPECT_EQ(off.sounds, "");
    EXPECT_EQ(off.loggedOn, on.loggedOn);
  }
}

TEST(ShotCounter, LoopDuringContinuousMissesComesEveryTwentyMisses) {
  ShotCounter counter(3, true);
  std::vector<int> loopAt;
  for (int miss = 1; miss <= 45; ++miss) {
    const ShotStep step = counter.Miss();
    if (step.soundCount > 0) loopAt.push_back(miss);
  }
  EXPECT_EQ(loopAt, (std::vector<int>{1, 21, 41}));
}

TEST(ShotCounter, PausesAreLongAfterAMissAndShortWithinARun) {
  const ShotRun run = Shots(3, true, {0, 1, 1, 0});
  EXPECT_EQ(run.waits, (std::vector<long>{500, 150, 150, 500}));
}

}  // namespace
}  // namespace orvane::ovp
