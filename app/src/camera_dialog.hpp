#pragma once
// The camera dialog "Camera", in two modes.
//
// Test mode (no capture request): the live picture and, about twice a second, what the logon
// screen would decide for the face in it. The decision is the logon module's own
// (recognition::AnswerFace and DecideForTile with the shared tile of the logon screen, the
// thresholds and method in use, disabled accounts refused); the status line shows each taking
// part model's answer and that decision.
//
// Capture mode (a capture request from the user editor): the live picture, and every sixth tick
// (three seconds) a shot reduced to a face image by the face detector, with the "SUCC" sound,
// until the request has the shots it wants; the dialog then ends with Accepted by itself. A shot
// without a face is not taken: the next tick tries again.
//
// The camera is the configuration's capture source (capture::OpenCaptureSource, the one the
// logon module opens, so `camerasource` and ORVANE_CAMERA apply). Grabbing, detection and
// prediction run on a worker thread, one tick at a time (a tick that finds the worker busy is
// skipped); the source and the models are opened by the first tick's work and released when
// the dialog is destroyed, which waits for a running tick (a grab is bounded by the source).
#include "change_support.hpp"

#include <orvane/xml/xml.hpp>

#include <QDialog>
#include <QFutureWatcher>
#include <QImage>

#include <memory>
#include <string_view>
#include <vector>

class QLabel;
class QTimer;

namespace orvane::app {

// What the user editor asks of capture mode, and where the shots end up.
struct CaptureRequest {
  int wanted = 1;            // shots wanted (at least 1)
  int countdown = 5;         // ticks still to wait before the next shot
  std::vector<Photo> shots;  // the face images taken, as JPEG bytes, in order
};

// Shown, with the source's own reason where it gives one, when the camera gives no frame.
inline constexpr std::string_view kCameraFailedText =
    "Camera capture failed.\nIf this is the first time that this message appears, retry; some "
    "cameras take time to initialize.";
// Shown instead of "no face" when the frames are too dark for a detector.
inline constexpr std::string_view kDarkFramesText =
    "The camera delivers dark frames: no face can be seen (an infrared camera without its "
    "light, a covered lens or a dark room).";

class CameraDialog : public QDialog {
  Q_OBJECT

 public:
  // `request`: capture mode when given (it must outlive the dialog); test mode otherwise. The
  // document is read by the first tick's work; it must not change while the dialog is open.
  CameraDialog(xml::XMLDocument& document, CaptureRequest* request, QWidget* parent = nullptr);
  ~CameraDialog() override;

  // The timer period (500 ms unless changed; tests go faster).
  void SetInterval(int milliseconds);
  [[nodiscard]] QString StatusText() const;

  struct State;       // the camera, the models and the settings the work uses
  struct TickResult;  // what one tick's work found

 public slots:
  void done(int result) override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Tick();
  void Finished();
  void ShowPicture();

  xml::XMLDocument& document_;
  CaptureRequest* request_;
  std::unique_ptr<State> state_;
  QFutureWatcher<std::shared_ptr<TickResult>> watcher_;
  bool shotThisTick_ = false;
  QImage picture_;  // the last picture, scaled to the preview whenever its size changes
  QTimer* timer_;
  QLabel* status_;
  QLabel* preview_;
};

}  // namespace orvane::app
