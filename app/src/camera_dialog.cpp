/*
 * Runs a camera dialog in two modes. With no CaptureRequest it is a recognition test, showing each
 * frame after a JPEG round trip along with the account each model and the logon decision would
 * name. With a request it collects face photographs into the request's shots after a countdown. A
 * timer fires Tick every 500 ms by default; Tick hands one frame's work to a thread-pool task
 * through the future watcher, and Finished applies its TickResult on the dialog's thread. The
 * State, opened lazily by the worker, is shared with that task, so Tick starts at most one task at
 * a time and the destructor waits for it.
 */
#include "camera_dialog.hpp"

#include "messages.hpp"

#include <orvane/capture/brightness.hpp>
#include <orvane/capture/capture.hpp>
#include <orvane/config/config.hpp>
#include <orvane/platform/sound.hpp>
#include <orvane/recognition/decision.hpp>
#include <orvane/recognition/face_detector.hpp>
#include <orvane/recognition/image_test.hpp>
#include <orvane/recognition/models.hpp>

#include <opencv2/imgcodecs.hpp>

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <string>

namespace orvane::app {

// Used by one worker task at a time and opened on its first tick; the destructor closes the
// capture source when one was opened.
struct CameraDialog::State {
  bool opened = false;
  capture::CaptureSourcePtr source;
  recognition::ModelSet models;
  recognition::DecisionSettings settings;
  std::vector<recognition::AccountInfo> accounts;

  ~State() {
    if (source) capture::CloseCaptureSource(std::move(source));
  }
};

// Handed from the worker to Finished through a shared pointer; an empty field means nothing to
// update.
struct CameraDialog::TickResult {
  bool frame = false;       // the camera gave a frame
  QImage picture;           // what the preview shows
  QString status;           // the status line, or empty to keep the one shown
  std::optional<Photo> face; // capture mode, a shot was due and showed a face
};

namespace {

using recognition::Decision;

// The QImage first wraps the matrix's buffer without copying, and copy() makes an owned image that
// outlives the frame. One channel is shown as grayscale; any other frame is read as three-channel
// BGR.
QImage ToImage(const cv::Mat& image) {
  if (image.empty()) return {};
  if (image.channels() == 1) {
    return QImage(image.data, image.cols, image.rows, static_cast<qsizetype>(image.step),
                  QImage::Format_Grayscale8)
        .copy();
  }
  return QImage(image.data, image.cols, image.rows, static_cast<qsizetype>(image.step),
                QImage::Format_BGR888)
      .copy();
}

// A frame as the logon module sees it: stored as JPEG and decoded again as grayscale. Empty
// when the frame cannot be encoded.
cv::Mat ShotPicture(const cv::Mat& frame) {
  // The JPEG round trip gives the test the same compression losses as stored photographs; an
  // OpenCV exception yields an empty image.
  try {
    std::vector<unsigned char> jpeg;
    if (!cv::imencode(".jpg", frame, jpeg)) return {};
    return cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE);
  } catch (const cv::Exception&) {
    return {};
  }
}

// Whether the model at `index` answers under `method`, as AnswerFace runs them: 0 every OpenCV
// recogniser, 1..3 the one at that position, 4 the face-embedding model.
bool TakesPart(const recognition::ModelSet& models, std::size_t index, int method) {
  // Example with three OpenCV models followed by an embedding model: method 2 selects index 1
  // only, method 0 selects indices 0 to 2, and the embedding method selects only the first
  // embedding model. Any other method selects none.
  const bool embedding = models[index].method == recognition::Method::kEmbeddings;
  if (method == 0) return !embedding;
  if (method >= 1 && method <= 3) return !embedding && index == static_cast<std::size_t>(method - 1);
  if (method == static_cast<int>(recognition::Method::kEmbeddings)) {
    for (std::size_t i = 0; i < models.size(); ++i) {
      if (models[i].method == recognition::Method::kEmbeddings) return i == index;
    }
  }
  return false;
}

// Without a user name, the 1-based account number is shown instead.
QString AccountName(const std::vector<recognition::AccountInfo>& accounts, int position) {
  const std::string& user = accounts[static_cast<std::size_t>(position)].user;
  return user.empty() ? QObject::tr("(account %1)").arg(position + 1) : QString::fromStdString(user);
}

bool ValidPosition(const std::vector<recognition::AccountInfo>& accounts, int position) {
  return position >= 0 && static_cast<std::size_t>(position) < accounts.size();
}

// "Eigenfaces: bob, LBPH: None" and, on a second line, what the logon screen decides.
QString DecisionText(const CameraDialog::State& state, const cv::Mat& face) {
  // Labels are 1-based account positions, hence the label - 1 below.
  const recognition::FaceAnswers answers = recognition::AnswerFace(face, state.models, state.settings);
  // The verdict is decided for the logon screen's shared tile; an unfiltered decision is made only
  // when that one names nobody.
  const recognition::TileFilter logonTile = recognition::TileFilter::SharedTile(false);
  const Decision decision =
      recognition::DecideForTile(answers, state.settings, state.accounts, logonTile);

  QStringList parts;
  for (std::size_t i = 0; i < state.models.size(); ++i) {
    if (!TakesPart(state.models, i, state.settings.method)) continue;
    const int label = answers.labels[i];
    QString name = QString::fromUtf8(recognition::MethodName(state.models[i].method).data());
    name.remove(QStringLiteral("FaceRecognizer."));
    // A match whose position lies outside the accounts list is shown as None, just like no match.
    const QString answer = recognition::IsMatch(label) && ValidPosition(state.accounts, label - 1)
                               ? AccountName(state.accounts, label - 1)
                               : QObject::tr("None");
    parts << QStringLiteral("%1: %2").arg(name, answer);
  }
  const QString models = parts.isEmpty() ? QObject::tr("No recognition model takes part.")
                                         : parts.join(QStringLiteral(", "));

  QString verdict;
  if (decision.Accepted()) {
    verdict = QObject::tr("%1 (accepted)").arg(AccountName(state.accounts, decision.account));
  } else if (ValidPosition(state.accounts, decision.combined)) {
    verdict = QObject::tr("%1 (refused: the account is disabled)")
                  .arg(AccountName(state.accounts, decision.combined));
  } else {
    // The shared tile's filter took the answer away: say whose face it was.
    const Decision anyTile = recognition::DecideForTile(answers, state.settings, state.accounts,
                                                        recognition::TileFilter::None());
    verdict = ValidPosition(state.accounts, anyTile.combined)
                  ? QObject::tr("%1 (refused: not used in the login screen)")
                        .arg(AccountName(state.accounts, anyTile.combined))
                  : QObject::tr("no match");
  }
  return models + QLatin1Char('\n') + QObject::tr("Login screen: %1").arg(verdict);
}

void Open(CameraDialog::State& state, xml::XMLDocument& document, bool test) {
  // Runs once per dialog. Capture mode opens only the camera; models, decision settings and
  // accounts are read for the test only, once, so later document edits during the dialog are not
  // seen.
  if (state.opened) return;
  state.opened = true;
  state.source = capture::OpenCaptureSource(document);
  if (!test) return;
  state.models = recognition::LoadRecognizers(document, config::AlgorithmThreshold(document));
  state.settings = recognition::ReadDecisionSettings(document);
  state.accounts = recognition::ReadAccountInfos(document);
}

QString NoFaceText(const cv::Mat& frame) {
  // A dark frame gets the dark-frames text instead of the generic no-face message.
  return Text(capture::IsDarkFrame(frame) ? kDarkFramesText : recognition::kNoFaceMessage);
}

// One tick's work, on the worker thread.
std::shared_ptr<CameraDialog::TickResult> Work(CameraDialog::State& state,
                                               xml::XMLDocument& document, bool test, bool shot) {
  auto result = std::make_shared<CameraDialog::TickResult>();
  try {
    Open(state, document, test);
    const std::optional<cv::Mat> frame = capture::GrabFrame(*state.source);
    // Without a frame the status gives the camera failure, plus the source's own problem on a
    // second line, and `frame` stays false so Finished does not count the tick.
    if (!frame) {
      result->status = Text(kCameraFailedText);
      if (const std::string problem = state.source->Problem(); !problem.empty()) {
        result->status += QLatin1Char('\n') + QString::fromStdString(problem);
      }
      return result;
    }
    result->frame = true;
    // Between shots, capture mode only previews the raw frame and skips detection.
    if (!test && !shot) {
      result->picture = ToImage(*frame);
      return result;
    }
    const cv::Mat picture = ShotPicture(*frame);
    // The test previews the grayscale round trip, which is what detection sees; capture shows the
    // colour frame.
    result->picture = test ? ToImage(picture) : ToImage(*frame);
    const std::optional<cv::Mat> face = recognition::DetectFace(picture);
    if (!face) {
      result->status = NoFaceText(*frame);
    } else if (test) {
      result->status = DecisionText(state, *face);
    } else if (Photo jpeg = recognition::EncodeFaceImage(*face); !jpeg.empty()) {
      result->face = std::move(jpeg);
    }
  } catch (const std::exception& e) {
    // A standard exception from any step, opening the camera included, becomes the status line
    // instead of escaping the task.
    result->status = QObject::tr("The camera test failed: %1").arg(QString::fromUtf8(e.what()));
  }
  return result;
}

}  // namespace

CameraDialog::CameraDialog(xml::XMLDocument& document, CaptureRequest* request, QWidget* parent)
    : QDialog(parent), document_(document), request_(request), state_(std::make_unique<State>()) {
  setObjectName(QStringLiteral("cameraDialog"));
  setWindowTitle(tr("Camera"));

  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("cameraStatus"));
  status_->setTextFormat(Qt::PlainText);  // account names are shown as they are
  status_->setWordWrap(true);
  status_->setMinimumHeight(fontMetrics().lineSpacing() * 3);
  status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  preview_ = new QLabel(this);
  preview_->setObjectName(QStringLiteral("cameraPreview"));
  preview_->setAlignment(Qt::AlignCenter);
  preview_->setFrameShape(QFrame::StyledPanel);
  preview_->setMinimumSize(fontMetrics().averageCharWidth() * 60, fontMetrics().height() * 18);
  // The Ignored size policy keeps the pixmap from growing the label, so ShowPicture scales to
  // whatever size the layout gives.
  preview_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);

  auto* buttons = new QDialogButtonBox(request_ ? QDialogButtonBox::Cancel : QDialogButtonBox::Close,
                                       this);
  buttons->setObjectName(QStringLiteral("buttons"));
  connect(buttons, &QDialogButtonBox::rejected, this, &CameraDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(status_);
  layout->addWidget(preview_, 1);
  layout->addWidget(buttons);

  if (request_) {
    // Raising wanted to at least 1 makes a capture end after at least one shot; the status then
    // starts like "#0/3".
    if (request_->wanted < 1) request_->wanted = 1;
    status_->setText(QStringLiteral("#%1/%2").arg(request_->shots.size()).arg(request_->wanted));
  }
  // The dialog opens at no less than half of the screen's available area.
  resize(sizeHint().expandedTo(screen()->availableGeometry().size() / 2));

  timer_ = new QTimer(this);
  timer_->setInterval(500);
  connect(timer_, &QTimer::timeout, this, &CameraDialog::Tick);
  connect(&watcher_, &QFutureWatcher<std::shared_ptr<TickResult>>::finished, this,
          &CameraDialog::Finished);
  timer_->start();
}

CameraDialog::~CameraDialog() {
  timer_->stop();
  // Disconnecting first keeps Finished from running during destruction, while the wait lets the
  // running task finish with the state and the document.
  watcher_.disconnect(this);
  watcher_.waitForFinished();  // the work uses the state and the document
}

void CameraDialog::SetInterval(int milliseconds) { timer_->setInterval(milliseconds); }

QString CameraDialog::StatusText() const { return status_->text(); }

void CameraDialog::done(int result) {
  // With the timer stopped, Finished ignores a task that completes after OK or Cancel, since it
  // checks whether the timer is active.
  timer_->stop();
  QDialog::done(result);
}

void CameraDialog::Tick() {
  if (watcher_.isRunning()) return;  // the last tick's work is not done: skip this one
  const bool test = request_ == nullptr;
  // A shot is due once the countdown is below 1. The flag is a member because Finished must know
  // what this tick's task was asked to do.
  shotThisTick_ = !test && request_->countdown < 1;
  State* state = state_.get();
  xml::XMLDocument* document = &document_;
  const bool shot = shotThisTick_;
  // Only raw pointers and flags are captured; the destructor's wait keeps them valid while the
  // task runs.
  watcher_.setFuture(QtConcurrent::run([state, document, test, shot] {
    return Work(*state, *document, test, shot);
  }));
}

void CameraDialog::Finished() {
  const std::shared_ptr<TickResult> result = watcher_.result();
  // A null picture, as after a camera failure, keeps the last picture on screen.
  if (!result->picture.isNull()) {
    picture_ = result->picture;
    ShowPicture();
  }
  if (!result->status.isEmpty()) status_->setText(result->status);
  // The rest applies only in capture mode, to ticks that got a frame while the dialog is still
  // open.
  if (!request_ || !result->frame || !timer_->isActive()) return;
  if (!shotThisTick_) {
    // With countdown 5 after a shot, five preview ticks count it to 0 and the sixth shoots, about
    // 3 s at 500 ms, or later when busy ticks are skipped.
    --request_->countdown;
    return;
  }
  if (!result->face) return;  // no face in the shot: the next tick tries again
  // Only a shot with a face restarts the countdown; a faceless shot leaves it below 1, so the next
  // tick shoots again.
  request_->countdown = 5;
  request_->shots.push_back(std::move(*result->face));
  const int taken = static_cast<int>(request_->shots.size());
  status_->setText(QStringLiteral("#%1/%2").arg(taken).arg(request_->wanted));
  // The SUCC sound resource plays asynchronously after each kept shot.
  platform::PlaySoundW(u"SUCC", nullptr, platform::SND_RESOURCE | platform::SND_ASYNC);
  // Reaching the wanted count accepts the dialog, and done stops the timer.
  if (taken >= request_->wanted) accept();
}

// The whole picture, as large as the preview allows, in its own proportions.
void CameraDialog::ShowPicture() {
  if (picture_.isNull()) return;
  // Each call scales from the kept full-size picture, so repeated resizes never compound the loss
  // of an earlier scaling.
  preview_->setPixmap(QPixmap::fromImage(picture_).scaled(preview_->contentsRect().size(),
                                                          Qt::KeepAspectRatio,
                                                          Qt::SmoothTransformation));
}

// A resize rescales the last picture at once instead of waiting for the next tick.
void CameraDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  ShowPicture();
}

}  // namespace orvane::app
