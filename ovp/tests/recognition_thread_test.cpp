// The recognition thread with scripted camera frames and scripted per-tile answers: counting,
// sounds, pauses, the stop rules and the hand-over to the host.
#include "credential.hpp"
#include "provider.hpp"
#include "test_support.hpp"

#include <orvane/capture/capture.hpp>
#include <orvane/platform/sound.hpp>
#include <orvane/platform/system_log.hpp>
#include <orvane/xml/xml.hpp>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvane::ovp {
namespace {

using namespace std::chrono_literals;
using platform::DWORD;

// What a test scripts for one attempt: no frame, or a frame that shows account k (0: nobody).
// A frame too wide for a JPEG file cannot be stored as a shot.
struct Shot {
  bool frame = true;
  int account = 0;
  bool unsavable = false;
};
constexpr Shot kNoFrame{false, 0};
constexpr Shot kUnsavableFrame{true, 1, true};
constexpr Shot Face(int account) { return {true, account}; }

// A frame shows account k as an even gray of k * kShade; the recognizer reads the account back
// from the shot it is given, as the real one reads the face.
constexpr int kShade = 50;
cv::Mat FrameOf(const Shot& shot) {
  const double value = shot.account * kShade;
  return cv::Mat(8, shot.unsavable ? 70'000 : 8, CV_8UC3, cv::Scalar(value, value, value));
}

const std::vector<std::string> kUsers = {"ann", "ben", "cid"};

// Everything the thread touches, recorded in order and safe to read from the test's thread.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> sounds;
  std::vector<long> waits;
  std::vector<std::string> askedTiles;  // labels of the tiles asked, in order
  std::vector<std::string> logLines;    // the system log's lines
  int recognizers = 0;
  int credentialsChanged = 0;
  std::vector<Shot> script;  // shots still to come
  std::optional<Shot> current;
  bool throwOnAttempt = false;
  bool hold = false;  // the thread's pauses last until it is cleared

  template <class F>
  auto Locked(F f) {
    std::lock_guard lock(mutex);
    return f();
  }
};

class ScriptedRecognizer final : public ShotRecognizer {
 public:
  explicit ScriptedRecognizer(Recorder& recorder) : recorder_(recorder) {}
  void BeginAttempt(const cv::Mat& shot) override {
    EXPECT_EQ(shot.type(), CV_8UC1);
    account_ = shot.empty() ? 0 : static_cast<int>(cv::mean(shot)[0] / kShade + 0.5);
    std::lock_guard lock(recorder_.mutex);
    if (recorder_.throwOnAttempt) throw std::runtime_error("recognition failed");
  }
  int RecognizeForTile(MyCPC& tile) override {
    const int account = account_;
    {
      std::lock_guard lock(recorder_.mutex);
      recorder_.askedTiles.push_back(xml::WideToUtf8(tile.Label()));
    }
    if (account == 0) return 0;
    const std::string name = kUsers[static_cast<std::size_t>(account - 1)];
    // A tile of another account refuses the face.
    if (tile.Label() != kSharedTileLabel && xml::WideToUtf8(tile.Label()) != name) return 0;
    tile.SetAccountRecord("<u u=\"" + name + "\"/>");
    return account;
  }

 private:
  Recorder& recorder_;
  int account_ = 0;  // the account the current shot shows
};

// The host's sink: counts the changes and wakes the test.
class Events final : public platform::ICredentialProviderEvents {
 public:
  explicit Events(Recorder& recorder) : recorder_(recorder) {}
  platform::HRESULT QueryInterface(const platform::IID&, void**) override { return platform::E_NOINTERFACE; }
  platform::ULONG AddRef() override { return ++refs_; }
  platform::ULONG Release() override { return --refs_; }
  platform::HRESULT CredentialsChanged(platform::UINT_PTR) override {
    {
      std::lock_guard lock(recorder_.mutex);
      ++recorder_.credentialsChanged;
    }
    recorder_.changed.notify_all();
    return platform::S_OK;
  }

 private:
  Recorder& recorder_;
  std::atomic<platform::ULONG> refs_{1};
};

class RecognitionThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetSoundObserver([this](std::string_view name) {
      recorder_.Locked([&] { recorder_.sounds.emplace_back(name); });
    });
    platform::SetSystemLogObserverForTesting([this](platform::LogLevel, std::string_view line) {
      recorder_.Locked([&] { recorder_.logLines.emplace_back(line); });
    });
    capture::SetCaptureSourceFactory([this](xml::XMLDocument&) -> capture::CaptureSourcePtr {
      return std::make_unique<capture::ScriptedCaptureSource>([this]() -> std::optional<cv::Mat> {
        std::lock_guard lock(recorder_.mutex);
        if (recorder_.script.empty()) {
          recorder_.current = Face(0);  // the rest: a frame without a known face
        } else {
          recorder_.current = recorder_.script.front();
          recorder_.script.erase(recorder_.script.begin());
        }
        if (!recorder_.current->frame) return std::nullopt;
        return FrameOf(*recorder_.current);
      });
    });
    RecognitionEnvironment environment;
    environment.sleep = [this](std::chrono::milliseconds wait) {
      std::unique_lock lock(recorder_.mutex);
      recorder_.waits.push_back(static_cast<long>(wait.count()));
      recorder_.changed.wait_for(lock, 10s, [this] { return !recorder_.hold; });
      lock.unlock();
      std::this_thread::sleep_for(1ms);
    };
    environment.makeRecognizer = [this](xml::XMLDocument&) -> std::unique_ptr<ShotRecognizer> {
      recorder_.Locked([&] { ++recorder_.recognizers; });
      return std::make_unique<ScriptedRecognizer>(recorder_);
    };
    provider_.SetRecognitionEnvironment(std::move(environment));
  }

  void TearDown() override {
    provider_.UnAdvise();
    EXPECT_TRUE(provider_.CollectRecognitionThreads());
    capture::SetCaptureSourceFactory(nullptr);
    platform::SetSoundObserver(nullptr);
    platform::SetSystemLogObserverForTesting(nullptr);
  }

  // Configures the accounts, the tile mode and `config` attributes, scripts the shots and
  // shows the tiles as a host does (sink first, so no success goes unheard).
  void Start(const std::vector<Shot>& script, const std::string& config, int mode = 0) {
    std::string users = "<users>";
    for (const std::string& name : kUsers) users += "<u u=\"" + name + "\"/>";
    users += "</users>";
    root_.WriteConfig(users + "<install mode=\"" + std::to_string(mode) + "\"/><config camera1=\"2\" " + config +
                      "/>");
    recorder_.Locked([&] { recorder_.script = script; });
    ASSERT_EQ(provider_.Advise(&events_, 5), platform::S_OK);
    ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_LOGON, 0), platform::S_OK);
  }

  // Waits until the module asked for an automatic logon; false after `timeout`.
  bool WaitForLogonRequest(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(recorder_.mutex);
    return recorder_.changed.wait_for(lock, timeout, [this] { return recorder_.credentialsChanged > 0; });
  }

  // The default tile's label when an automatic logon is requested, else "".
  std::string DefaultTile() {
    DWORD count = 0;
    DWORD def = 0;
    platform::BOOL autoLogon = 0;
    EXPECT_EQ(provider_.GetCredentialCount(&count, &def, &autoLogon), platform::S_OK);
    if (!autoLogon || def >= count) return "";
    platform::ICredentialProviderCredential* tile = nullptr;
    EXPECT_EQ(provider_.GetCredentialAt(def, &tile), platform::S_OK);
    const std::string record = static_cast<MyCPC*>(tile)->AccountRecord();
    tile->Release();
    return record;
  }

  // The system log's lines that contain `text`.
  int LogLinesWith(std::string_view text) {
    return recorder_.Locked([&] {
      int found = 0;
      for (const auto& line : recorder_.logLines) found += line.find(text) != std::string::npos ? 1 : 0;
      return found;
    });
  }

  std::string Sounds() {
    return recorder_.Locked([&] {
      std::string all;
      for (const auto& s : recorder_.sounds) all += (all.empty() ? "" : " ") + s;
      return all;
    });
  }

  testing::TempSystemRoot root_;
  Recorder recorder_;
  Events events_{recorder_};
  MyCP provider_;
};

TEST_F(RecognitionThreadTest, ThreeConsecutiveShotsOfOneAccountLogItOnWithSounds) {
  // ann, ann, ben logs nobody on; ben breaks ann's run and is broken by ann in turn.
  Start({Face(1), Face(1), Face(2), Face(1), Face(1), Face(1)}, "shots=\"3\"");
  ASSERT_TRUE(WaitForLogonRequest());
  EXPECT_EQ(DefaultTile(), "<u u=\"ann\"/>");
  EXPECT_EQ(Sounds(), "LOOP LOOP ERRO LOOP ERRO LOOP LOOP SUCC");
  EXPECT_EQ(recorder_.Locked([&] { return recorder_.waits; }),
            (std::vector<long>{500, 150, 150, 150, 150, 150}));
  EXPECT_TRUE(provider_.StopRequested());  // stays set after success
  EXPECT_TRUE(std::filesystem::exists(root_.ConfigFolder() / "orvaneshot.jpg"));
  EXPECT_EQ(LogLinesWith("orvane-ovp: recognition started: scripted frames, 1 tile(s), 3 consecutive"), 1);
  EXPECT_EQ(LogLinesWith("orvane-ovp: face recognised as ann in 3 consecutive shot(s): automatic logon"), 1);
}

TEST_F(RecognitionThreadTest, FailedGrabsChangeNothingAndAreRetriedAfterHalfASecond) {
  Start({kNoFrame, Face(3), kNoFrame, Face(3), Face(3)}, "");  // shots missing: three
  ASSERT_TRUE(WaitForLogonRequest());
  EXPECT_EQ(DefaultTile(), "<u u=\"cid\"/>");
  // Each streak of failed grabs is logged once, and so is its end.
  EXPECT_EQ(LogLinesWith("the camera delivers no frames (scripted frames)"), 2);
  EXPECT_EQ(LogLinesWith("the camera delivers frames again"), 2);
  EXPECT_EQ(Sounds(), "LOOP LOOP SUCC");
  EXPECT_EQ(recorder_.Locked([&] { return recorder_.waits; }), (std::vector<long>{500, 500, 150, 500, 150}));
}

TEST_F(RecognitionThreadTest, AMissOrAnotherAccountStartsTheCountAgain) {
  Start({Face(1), Face(0), Face(1), Face(2), Face(2), Face(2), Face(3)}, "shots=\"0\"");
  ASSERT_TRUE(WaitForLogonRequest());
  EXPECT_EQ(DefaultTile(), "<u u=\"ben\"/>");
  // ann: LOOP; miss: ERRO and the first miss's LOOP; ann: LOOP; ben after ann breaks the run
  // and counts as ben's first (ERRO LOOP); ben: LOOP; ben: SUCC.
  EXPECT_EQ(Sounds(), "LOOP ERRO LOOP LOOP ERRO LOOP LOOP SUCC");
}

TEST_F(RecognitionThreadTest, AShotThatCannotBeStoredIsAMissNotTheLastFrameAgain) {
  // The third frame cannot be written as a shot file; the second frame's file is still there.
  Start({Face(1), Face(1), kUnsavableFrame, Face(1), Face(1), Face(1)}, "shots=\"3\"");
  ASSERT_TRUE(WaitForLogonRequest());
  EXPECT_EQ(DefaultTile(), "<u u=\"ann\"/>");
  EXPECT_EQ(Sounds(), "LOOP LOOP ERRO LOOP LOOP LOOP SUCC");
  EXPECT_EQ(LogLinesWith("could not be encoded as a shot"), 1);
}

TEST_F(RecognitionThreadTest, AShotFileThatCannotBeWrittenIsLoggedAndRecognitionGoesOn) {
  // A folder in its place (with something in it, so that it is not cleared away): root cannot
  // write the shot file either.
  std::filesystem::create_directories(root_.ConfigFolder() / "orvaneshot.jpg" / "in the way");
  Start({Face(2), Face(2), Face(2)}, "shots=\"3\"");
  ASSERT_TRUE(WaitForLogonRequest());
  EXPECT_EQ(DefaultTile(), "<u u=\"ben\"/>");
  EXPECT_EQ(LogLinesWith("orvaneshot.jpg could not be written"), 1);
}

TEST_F(RecognitionThreadTest, SoundsOffAndOneShot) {
  Start({Face(0), Face(2)}, "shots=\"1\" soundsoff=\"1\"");
  ASSERT_TRUE(WaitForLogonRequest());
  EXPECT_EQ(DefaultTile(), "<u u=\"ben\"/>");
  EXPECT_EQ(Sounds(), "");
}

TEST_F(RecognitionThreadTest, WithOneTilePerAccountTheRecognisingTileIsTheDefault) {
  Start({Face(2)}, "shots=\"1\"", /*mode=*/1);
  ASSERT_TRUE(WaitForLogonRequest());
  EXPECT_EQ(DefaultTile(), "<u u=\"ben\"/>");
  // The walk stops at the tile that accepted: cid's tile was not asked.
  EXPECT_EQ(recorder_.Locked([&] { return recorder_.askedTiles; }), (std::vector<std::string>{"ann", "ben"}));
  DWORD count = 0;
  DWORD def = 0;
  platform::BOOL autoLogon = 0;
  ASSERT_EQ(provider_.GetCredentialCount(&count, &def, &autoLogon), platform::S_OK);
  EXPECT_EQ(def, 1u);
}

// A host's tile sink; with `progress` it also takes the tiles' progress and records it.
class TileSink final : public platform::ICredentialProviderCredentialEvents,
                       public platform::ICredentialProgressEvents {
 public:
  explicit TileSink(bool progress) : progress_(progress) {}
  platform::HRESULT QueryInterface(const platform::IID& iid, void** out) override {
    if (iid == platform::IID_ICredentialProgressEvents && progress_) {
      *out = static_cast<platform::ICredentialProgressEvents*>(this);
    } else if (iid == platform::IID_IUnknown || iid == platform::IID_ICredentialProviderCredentialEvents) {
      *out = static_cast<platform::ICredentialProviderCredentialEvents*>(this);
    } else {
      *out = nullptr;
      return platform::E_NOINTERFACE;
    }
    AddRef();
    return platform::S_OK;
  }
  platform::ULONG AddRef() override { return ++refs_; }
  platform::ULONG Release() override { return --refs_; }
  platform::HRESULT SetFieldState(platform::ICredentialProviderCredential*, DWORD,
                                  platform::CREDENTIAL_PROVIDER_FIELD_STATE) override {
    return platform::S_OK;
  }
  platform::HRESULT SetFieldInteractiveState(
      platform::ICredentialProviderCredential*, DWORD,
      platform::CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE) override {
    return platform::S_OK;
  }
  platform::HRESULT SetFieldString(platform::ICredentialProviderCredential*, DWORD,
                                   platform::LPCWSTR) override {
    return platform::S_OK;
  }
  platform::HRESULT SetFieldCheckbox(platform::ICredentialProviderCredential*, DWORD, platform::BOOL,
                                     platform::LPCWSTR) override {
    return platform::S_OK;
  }
  platform::HRESULT SetFieldBitmap(platform::ICredentialProviderCredential*, DWORD,
                                   platform::HBITMAP) override {
    return platform::S_OK;
  }
  platform::HRESULT SetFieldComboBoxSelectedItem(platform::ICredentialProviderCredential*, DWORD,
                                                 DWORD) override {
    return platform::S_OK;
  }
  platform::HRESULT DeleteFieldComboBoxItem(platform::ICredentialProviderCredential*, DWORD,
                                            DWORD) override {
    return platform::S_OK;
  }
  platform::HRESULT AppendFieldComboBoxItem(platform::ICredentialProviderCredential*, DWORD,
                                            platform::LPCWSTR) override {
    return platform::S_OK;
  }
  platform::HRESULT SetFieldSubmitButton(platform::ICredentialProviderCredential*, DWORD, DWORD) override {
    return platform::S_OK;
  }
  platform::HRESULT OnCreatingWindow(platform::HWND*) override { return platform::S_OK; }

  platform::HRESULT ShotTaken(platform::ICredentialProviderCredential* tile, platform::HBITMAP picture,
                              DWORD accepted, DWORD needed) override {
    const platform::BitmapHeader header = platform::GetBitmapHeader(picture);
    std::lock_guard lock(mutex_);
    tiles_.insert(tile);
    reports_ += (reports_.empty() ? "" : " ") + std::to_string(accepted) + "/" + std::to_string(needed);
    reports_ += "@" + std::to_string(header.width) + "x" + std::to_string(header.height);
    return platform::S_OK;
  }
  platform::HRESULT SoundPlayed(platform::ICredentialProviderCredential* tile,
                                platform::LPCWSTR sound) override {
    std::lock_guard lock(mutex_);
    tiles_.insert(tile);
    reports_ += " " + xml::WideToUtf8(std::u16string_view(sound));
    return platform::S_OK;
  }
  std::string Reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::size_t Tiles() {
    std::lock_guard lock(mutex_);
    return tiles_.size();
  }

 private:
  const bool progress_;
  std::atomic<platform::ULONG> refs_{1};
  std::mutex mutex_;
  std::string reports_;
  std::set<platform::ICredentialProviderCredential*> tiles_;
};

TEST_F(RecognitionThreadTest, TilesReportEachShotAndSoundToAHostSinkThatTakesProgress) {
  recorder_.Locked([&] { recorder_.hold = true; });  // no attempt before the tiles are advised
  Start({Face(1), Face(0), Face(1), Face(1), Face(1)}, "shots=\"3\"", /*mode=*/1);
  TileSink progress(true);
  TileSink plain(false);
  platform::ICredentialProviderCredential* tiles[2] = {};
  for (DWORD i = 0; i < 2; ++i) ASSERT_EQ(provider_.GetCredentialAt(i, &tiles[i]), platform::S_OK);
  tiles[0]->Advise(&progress);
  tiles[1]->Advise(&plain);
  recorder_.Locked([&] { recorder_.hold = false; });
  recorder_.changed.notify_all();
  ASSERT_TRUE(WaitForLogonRequest());
  // Each shot with its count and its 8 x 8 picture, then the sounds it played.
  EXPECT_EQ(progress.Reports(), "1/3@8x8 LOOP 0/3@8x8 ERRO LOOP 1/3@8x8 LOOP 2/3@8x8 LOOP 3/3@8x8 SUCC");
  EXPECT_EQ(progress.Tiles(), 1u);
  EXPECT_EQ(plain.Reports(), "");
  for (auto* tile : tiles) {
    tile->UnAdvise();
    tile->Release();
  }
}

TEST_F(RecognitionThreadTest, WithNoQualifyingAccountThereAreNoTilesButRecognitionRuns) {
  root_.WriteConfig("<users><u u=\"ann\" application=\"1\"/></users><install mode=\"1\"/><config camera1=\"2\"/>");
  ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_LOGON, 0), platform::S_OK);
  DWORD count = 9;
  DWORD def = 0;
  platform::BOOL autoLogon = 0;
  ASSERT_EQ(provider_.GetCredentialCount(&count, &def, &autoLogon), platform::S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(provider_.RecognitionStarted());
}

TEST_F(RecognitionThreadTest, UnAdviseStopsARunThatSeesNobody) {
  Start({}, "");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(provider_.RecognitionStarted());
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(provider_.UnAdvise(), platform::S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_FALSE(provider_.RecognitionStarted());
  EXPECT_TRUE(provider_.CollectRecognitionThreads());
  EXPECT_TRUE(provider_.StopRequested());
  EXPECT_EQ(recorder_.Locked([&] { return recorder_.credentialsChanged; }), 0);
  EXPECT_EQ(DefaultTile(), "");
}

TEST_F(RecognitionThreadTest, ASecondScenarioStartsNoSecondThreadAndANewRunClearsTheStop) {
  Start({Face(1)}, "shots=\"1\"");
  ASSERT_TRUE(WaitForLogonRequest());
  ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_UNLOCK_WORKSTATION, 0), platform::S_OK);
  EXPECT_EQ(recorder_.Locked([&] { return recorder_.recognizers; }), 1);
  EXPECT_TRUE(provider_.StopRequested());

  ASSERT_EQ(provider_.UnAdvise(), platform::S_OK);
  ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_LOGON, 0), platform::S_OK);
  EXPECT_FALSE(provider_.StopRequested());
  EXPECT_TRUE(provider_.RecognitionStarted());
}

TEST_F(RecognitionThreadTest, AFailureInsideTheLoopEndsTheRunAndIsLogged) {
  recorder_.Locked([&] { recorder_.throwOnAttempt = true; });
  Start({Face(1)}, "shots=\"1\"");
  for (int i = 0; i < 500 && !provider_.StopRequested(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(provider_.StopRequested());
  EXPECT_EQ(DefaultTile(), "");
  for (int i = 0; i < 500 && LogLinesWith("recognition stopped") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(LogLinesWith("orvane-ovp: recognition stopped: recognition failed"), 1);
  ASSERT_EQ(provider_.UnAdvise(), platform::S_OK);
  EXPECT_TRUE(provider_.CollectRecognitionThreads());
}

}  // namespace
}  // namespace orvane::ovp
