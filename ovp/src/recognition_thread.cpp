#include "recognition_thread.hpp"

#include "credential.hpp"
#include "module.hpp"
#include "provider.hpp"

#include <orvane/capture/capture.hpp>
#include <orvane/config/config.hpp>
#include <orvane/ovp/shot_counter.hpp>
#include <orvane/platform/paths.hpp>
#include <orvane/platform/sound.hpp>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <fstream>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace orvane::ovp {
namespace {

using platform::ComPtr;
using platform::LogLevel;

// Plays one of the module's own sounds without waiting; a new sound cuts off the last one.
void PlayModuleSound(std::u16string_view name) {
  platform::PlaySoundW(name.data(), nullptr, platform::SND_RESOURCE | platform::SND_ASYNC);
}

// One camera frame as a shot: its stored JPEG form, and that form decoded again as the
// grayscale picture the face detector reads, exactly what a reader of the shot file sees.
struct Shot {
  std::vector<unsigned char> jpeg;
  cv::Mat picture;
};

// Nothing when the frame cannot be encoded (a frame wider or taller than JPEG allows, say).
std::optional<Shot> MakeShot(const cv::Mat& frame) {
  try {
    Shot shot;
    if (!cv::imencode(".jpg", frame, shot.jpeg)) return std::nullopt;
    shot.picture = cv::imdecode(shot.jpeg, cv::IMREAD_GRAYSCALE);
    if (shot.picture.empty()) return std::nullopt;
    return shot;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

// Writes the shot file, which the logon screen watches to show each camera shot; false when it
// could not be written. Recognition never reads it back.
bool WriteShotFile(const Shot& shot, const std::filesystem::path& shotFile) {
  std::ofstream out(shotFile, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(shot.jpeg.data()), static_cast<std::streamsize>(shot.jpeg.size()));
  out.close();
  return static_cast<bool>(out);
}

// The widest camera shot the tiles report to the host.
constexpr int kProgressPictureWidth = 320;

struct BitmapDelete {
  void operator()(platform::BitmapObject* bitmap) const noexcept { platform::DeleteObject(bitmap); }
};
using BitmapPtr = std::unique_ptr<platform::BitmapObject, BitmapDelete>;

// The camera frame as the tiles report it: at most kProgressPictureWidth wide, 32 bits a pixel.
// Null when it cannot be made.
BitmapPtr ProgressPicture(const cv::Mat& frame) {
  try {
    if (frame.empty()) return nullptr;
    cv::Mat small = frame;
    if (frame.cols > kProgressPictureWidth) {
      const int rows = std::max(1, frame.rows * kProgressPictureWidth / frame.cols);
      cv::resize(frame, small, cv::Size(kProgressPictureWidth, rows), 0, 0, cv::INTER_AREA);
    }
    cv::Mat bgra;
    cv::cvtColor(small, bgra, small.channels() == 1 ? cv::COLOR_GRAY2BGRA : cv::COLOR_BGR2BGRA);
    const std::span<const unsigned char> pixels(bgra.data, bgra.total() * bgra.elemSize());
    return BitmapPtr(platform::CreateBitmap32(static_cast<std::uint32_t>(bgra.cols),
                                              static_cast<std::uint32_t>(bgra.rows), std::as_bytes(pixels)));
  } catch (const cv::Exception&) {
    return nullptr;
  }
}

// Tells every tile's host of the attempt: the shot (when there was one) and the sounds played.
void ReportProgress(MyCP& provider, std::uint32_t tileCount, platform::HBITMAP picture, const ShotStep& step,
                    const ShotCounter& counter) {
  const auto accepted = static_cast<platform::DWORD>(std::max(0, counter.hits()));
  const auto needed = static_cast<platform::DWORD>(counter.shots());
  for (std::uint32_t i = 0; i < tileCount; ++i) {
    platform::ICredentialProviderCredential* credential = nullptr;
    if (platform::FAILED(provider.GetCredentialAt(i, &credential)) || credential == nullptr) continue;
    const auto tile = ComPtr<MyCPC>::Adopt(static_cast<MyCPC*>(credential));
    if (picture != nullptr) tile->ReportShot(picture, accepted, needed);
    for (std::size_t k = 0; k < step.soundCount; ++k) tile->ReportSound(step.sounds[k]);
  }
}

// Logs the start of a streak of one kind of failure once, and its end.
class FailureStreak {
 public:
  FailureStreak(std::string failing, std::string recovered)
      : failing_(std::move(failing)), recovered_(std::move(recovered)) {}
  void Failed() {
    if (!failing_now_) LogModule(LogLevel::kWarning, failing_);
    failing_now_ = true;
  }
  void Succeeded() {
    if (failing_now_) LogModule(LogLevel::kInfo, recovered_);
    failing_now_ = false;
  }

 private:
  std::string failing_;
  std::string recovered_;
  bool failing_now_ = false;
};

// What the tile walk of one attempt found.
struct WalkResult {
  int account = 0;  // 0: no tile accepted the shot
  std::u16string label;
  std::string record;
  ComPtr<MyCPC> tile;
};

WalkResult WalkTiles(MyCP& provider, ShotRecognizer& recognizer, std::uint32_t tileCount) {
  WalkResult found;
  for (std::uint32_t i = 0; i < tileCount; ++i) {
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

// The account name of a tile's account record, for the log.
std::string RecordAccountName(const std::string& record) {
  try {
    xml::XMLElement account{std::string_view(record)};
    const std::string domain = account.GetVariableValue("d");
    const std::string user = account.GetVariableValue("u");
    return domain.empty() ? user : domain + "\\" + user;
  } catch (const std::exception&) {
    return "(unreadable record)";
  }
}

// The camera loop; returns when the run is stopped or a face has logged on.
void RunLoop(MyCP& provider, RecognitionRun& run, const RecognitionEnvironment& environment,
             xml::XMLDocument& document, ShotRecognizer& recognizer, capture::CaptureSource& source,
             const std::filesystem::path& shotFile) {
  const bool soundsOn = !config::SoundsOff(document);
  ShotCounter counter(config::RequiredShots(document), soundsOn);

  platform::DWORD tileCount = 0;
  platform::DWORD defaultIndex = 0;
  platform::BOOL autoLogon = 0;
  provider.GetCredentialCount(&tileCount, &defaultIndex, &autoLogon);

  LogModule(LogLevel::kInfo, "recognition started: " + source.Description() + ", " +
                                      std::to_string(tileCount) + " tile(s), " +
                                      std::to_string(counter.shots()) + " consecutive shot(s) to log on");

  if (config::UsersElement(document).GetChildren().empty()) {
    LogModule(LogLevel::kWarning, "the configuration " + config::ConfigurationFile().string() +
                                      " holds no account (missing, unreadable or empty): "
                                      "no face can log on");
  }
  FailureStreak camera("the camera delivers no frames (" + source.Description() + ")",
                       "the camera delivers frames again");
  FailureStreak encoding("a camera frame could not be encoded as a shot: it counts as a miss",
                         "camera frames are encoded again");
  FailureStreak shotFileWrite("the shot file " + shotFile.string() + " could not be written",
                              "the shot file is written again");
  std::chrono::milliseconds wait = kWaitAfterMiss;
  for (;;) {
    if (environment.sleep) {
      environment.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
    if (run.stop.load()) return;

    const std::optional<cv::Mat> frame = capture::GrabFrame(source);
    if (!frame) {
      camera.Failed();
      wait = kWaitAfterMiss;  // nothing changes; try again
      continue;
    }
    camera.Succeeded();
    // The detector reads the shot from memory: a shot file that could not be written never
    // brings back an earlier frame. A frame that cannot be made a shot is a missed one.
    const std::optional<Shot> shot = MakeShot(*frame);
    WalkResult found;
    if (shot) {
      encoding.Succeeded();
      if (WriteShotFile(*shot, shotFile)) {
        shotFileWrite.Succeeded();
      } else {
        shotFileWrite.Failed();
      }
      recognizer.BeginAttempt(shot->picture);
      found = WalkTiles(provider, recognizer, tileCount);
    } else {
      encoding.Failed();
    }

    const ShotStep step = found.account > 0 ? counter.Accept(found.account) : counter.Miss();
    for (std::size_t i = 0; i < step.soundCount; ++i) PlayModuleSound(step.sounds[i]);
    const BitmapPtr picture = shot ? ProgressPicture(*frame) : nullptr;
    ReportProgress(provider, tileCount, picture.get(), step, counter);
    if (step.complete) {
      LogModule(LogLevel::kInfo, "face recognised as " + RecordAccountName(found.record) + " in " +
                                          std::to_string(counter.shots()) +
                                          " consecutive shot(s): automatic logon requested");
      run.stop.store(true);
      provider.OnRunStopped(run);
      provider.SetAutoLogon(true, found.label, found.record, found.tile.Get());
      return;
    }
    wait = step.wait;
  }
}

// Ends the run after a failure, which is logged: no failure goes unnoticed.
void StopAfterFailure(MyCP& provider, RecognitionRun& run, std::string_view what) {
  LogModule(LogLevel::kError, "recognition stopped: " + std::string(what));
  run.stop.store(true);
  provider.OnRunStopped(run);
}

}  // namespace

void RecognitionThread(MyCP& provider, std::shared_ptr<RecognitionRun> run, RecognitionEnvironment environment) {
  try {
    std::unique_ptr<xml::XMLDocument> document =
        run->document ? std::move(run->document) : config::LoadConfigurationCopy();
    const std::filesystem::path shotFile = platform::ConfigFolder() / "orvaneshot.jpg";
    std::error_code ec;
    std::filesystem::remove(shotFile, ec);
    if (document) {
      // The models load while the camera starts and the first frame is awaited.
      const std::unique_ptr<ShotRecognizer> recognizer =
          environment.makeRecognizer ? environment.makeRecognizer(*document)
                                     : MakeModelRecognizer(*document);
      recognizer->Prepare(provider.AlgorithmThreshold());
      capture::CaptureSourcePtr source = capture::OpenCaptureSource(*document);
      RunLoop(provider, *run, environment, *document, *recognizer, *source, shotFile);
      capture::CloseCaptureSource(std::move(source));
    } else {
      StopAfterFailure(provider, *run, "the configuration could not be read");
    }
  } catch (const std::exception& e) {
    StopAfterFailure(provider, *run, e.what());
  } catch (...) {
    StopAfterFailure(provider, *run, "an unknown failure");
  }
  // The camera is released and the document freed; nothing of the module runs after this.
  run->finished.store(true);
  run->ended.Set();
}

}  // namespace orvane::ovp
