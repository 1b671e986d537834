#include "recognition_thread.hpp"

#include "credential.hpp"
#include "provider.hpp"
#include "shot_counter.hpp"

#include <orvane/capture/capture.hpp>
#include <orvane/config/config.hpp>
#include <orvane/platform/paths.hpp>
#include <orvane/platform/sound.hpp>

#include <opencv2/imgcodecs.hpp>

#include <system_error>
#include <thread>

namespace orvane::ovp {
namespace {

using platform::ComPtr;
using platform::DWORD;

// Plays one of the module's own sounds without waiting; a new sound cuts off the last one.
void PlayModuleSound(std::u16string_view name) {
  platform::PlaySoundW(name.data(), nullptr, platform::SND_RESOURCE | platform::SND_ASYNC);
}

// Saves the frame as the shot file; false when it could not be written.
bool SaveShot(const cv::Mat& frame, const std::filesystem::path& shotFile) {
  try {
    return cv::imwrite(shotFile.string(), frame);
  } catch (const cv::Exception&) {
    return false;
  }
}

// What the tile walk of one attempt found.
struct WalkResult {
  int account = 0;  // 0: no tile accepted the shot
  std::u16string label;
  std::string record;
  ComPtr<MyCPC> tile;
};

WalkResult WalkTiles(MyCP& provider, ShotRecognizer& recognizer, DWORD tileCount) {
  WalkResult found;
  for (DWORD i = 0; i < tileCount; ++i) {
    platform::ICredentialProviderCredential* credential = nullptr;
    if (platform::FAILED(provider.GetCredentialAt(i, &credential)) || credential == nullptr) continue;
    // The provider hands out its own tiles only.
    auto tile = ComPtr<MyCPC>::Adopt(static_cast<MyCPC*>(credential));
    tile->SetAlgorithmThreshold(provider.AlgorithmThreshold());
    tile->SetRecognitionMethod(provider.RecognitionMethod());
    const int result = recognizer.RecognizeForTile(*tile);
    if (result > 0) {
      found.account = result;
      found.label = tile->Label();
      found.record = tile->AccountRecord();
      found.tile = std::move(tile);
      break;
    }
  }
  return found;
}

// The camera loop; returns when the run is stopped or a face has logged on.
void RunLoop(MyCP& provider, RecognitionRun& run, const RecognitionEnvironment& environment,
             xml::XMLDocument& document, capture::CaptureSource& source, const std::filesystem::path& shotFile) {
  const bool soundsOn = !config::SoundsOff(document);
  ShotCounter counter(config::RequiredShots(document), soundsOn);

  DWORD tileCount = 0;
  DWORD defaultIndex = 0;
  platform::BOOL autoLogon = 0;
  provider.GetCredentialCount(&tileCount, &defaultIndex, &autoLogon);

  const std::unique_ptr<ShotRecognizer> recognizer =
      environment.makeRecognizer ? environment.makeRecognizer(document) : MakeModelRecognizer(document);

  std::chrono::milliseconds wait = kWaitAfterMiss;
  for (;;) {
    if (environment.sleep) {
      environment.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
    if (run.stop.load()) return;

    {
      const std::optional<cv::Mat> frame = capture::GrabFrame(source);
      if (!frame) {
        wait = kWaitAfterMiss;  // nothing changes; try again
        continue;
      }
      SaveShot(*frame, shotFile);
    }
    recognizer->BeginAttempt(shotFile);
    WalkResult found = WalkTiles(provider, *recognizer, tileCount);

    const ShotStep step = found.account > 0 ? counter.Accept(found.account) : counter.Miss();
    for (std::size_t i = 0; i < step.soundCount; ++i) PlayModuleSound(step.sounds[i]);
    if (step.complete) {
      run.stop.store(true);
      provider.OnRunStopped(run);
      provider.SetAutoLogon(true, found.label, found.record, found.tile.Get());
      return;
    }
    wait = step.wait;
  }
}

}  // namespace

void RecognitionThread(MyCP& provider, std::shared_ptr<RecognitionRun> run, RecognitionEnvironment environment) {
  try {
    std::unique_ptr<xml::XMLDocument> document = config::LoadConfigurationCopy();
    const std::filesystem::path shotFile = platform::ConfigFolder() / "orvaneshot.jpg";
    std::error_code ec;
    std::filesystem::remove(shotFile, ec);
    if (document) {
      capture::CaptureSourcePtr source = capture::OpenCaptureSource(*document);
      RunLoop(provider, *run, environment, *document, *source, shotFile);
      capture::CloseCaptureSource(std::move(source));
    }
  } catch (...) {
    // Nothing is reported: the run just ends.
    run->stop.store(true);
    provider.OnRunStopped(*run);
  }
  // The camera is released and the document freed; nothing of the module runs after this.
  run->finished.store(true);
  run->ended.Set();
}

}  // namespace orvane::ovp
