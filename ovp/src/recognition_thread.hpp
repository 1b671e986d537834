#pragma once
// The recognition thread: while the tiles are shown it takes a camera frame about twice a
// second, makes it a shot (JPEG, also written as the shot file for those who watch), asks the
// tiles in turn whether the face in the shot is their account and, after the configured number
// of consecutive accepted shots of one account, stores that account in the recognising tile and
// asks the provider for an automatic logon. The run's start, its logon request and every failure
// (camera, shot, configuration, models) go to the system log.
#include "auto_reset_event.hpp"

#include <orvane/xml/xml.hpp>

#include <opencv2/core/mat.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace orvane::ovp {

class MyCP;
class MyCPC;

// One run of the recognition thread, shared by the thread and the provider.
struct RecognitionRun {
  std::atomic<bool> stop{false};      // the stop request of this run
  AutoResetEvent ended;               // the recognition-ended event
  std::atomic<bool> finished{false};  // the thread has nothing left to do but return
  // The configuration the provider read as the run started, which the thread takes over at
  // its start (it reads the file itself when there is none). Set before the thread starts.
  std::unique_ptr<xml::XMLDocument> document;
};

// Decides, for the shots of one run, which account a tile recognises.
class ShotRecognizer {
 public:
  ShotRecognizer() = default;
  ShotRecognizer(const ShotRecognizer&) = delete;
  ShotRecognizer& operator=(const ShotRecognizer&) = delete;
  virtual ~ShotRecognizer() = default;

  // Starts loading, in the background, what attempts with the algorithm threshold `threshold`
  // need (the trained models), while the camera starts; an attempt that comes before it is
  // loaded waits for it rather than missing. Called once, before the first attempt.
  virtual void Prepare(int /*threshold*/) {}
  // A new shot: the camera frame as 8-bit grayscale, decoded from its JPEG form (the caller
  // keeps it alive until the next BeginAttempt).
  virtual void BeginAttempt(const cv::Mat& shot) = 0;
  // 0 when the tile refuses the shot; k + 1 when it accepts it as the account at position k of
  // the account list (and the tile then holds that account's record).
  virtual int RecognizeForTile(MyCPC& tile) = 0;
};

// What the thread runs with; tests replace parts of it.
struct RecognitionEnvironment {
  // Pauses the thread (std::this_thread::sleep_for when empty).
  std::function<void(std::chrono::milliseconds)> sleep;
  // Makes the recognizer of one run from the run's copy of the configuration (the face
  // detector and the trained models when empty).
  std::function<std::unique_ptr<ShotRecognizer>(xml::XMLDocument& document)> makeRecognizer;
};

// The recognizer of the configuration's trained models.
std::unique_ptr<ShotRecognizer> MakeModelRecognizer(xml::XMLDocument& document);

// Makes the tile's account record from an account element: its XML text with every attribute
// and without the photographs.
void StoreAccountRecord(MyCPC& tile, const xml::XMLElement& account);

// The thread procedure.
void RecognitionThread(MyCP& provider, std::shared_ptr<RecognitionRun> run, RecognitionEnvironment environment);

}  // namespace orvane::ovp
