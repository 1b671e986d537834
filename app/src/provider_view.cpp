/*
 * ProviderView runs host::ShowCredentialProvider() on a one-thread pool of its own. On that
 * thread, ViewObserver posts tiles, camera shots and sounds back to the view through queued calls
 * and polls the stop flag. The flag and the result live in a Shared that each Start() replaces.
 * When the worker ends, the watcher's finished signal becomes the view's finished().
 * ProviderWindow starts the view when first shown, holds back any close until finished() and then
 * either closes with the held result or passes the result to its subclass's AppearanceEnded().
 */
#include "provider_view.hpp"

#include <orvane/ovp/registration.hpp>

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <functional>
#include <utility>

namespace orvane::app {

// The view and the worker lambda each hold this through a shared_ptr, so it lives until whichever
// ends last.
struct ProviderView::Shared {
  std::atomic<bool> stop{false};
  host::HostResult result;  // written by the worker, read after it has ended
};

namespace {

// Side, in pixels, of the square label that each tile's picture is scaled into.
constexpr int kTilePictureSize = 160;
// Sounds beyond this many push out the oldest.
constexpr qsizetype kSoundsShown = 6;

// A picture the host copied from the module: rows of blue, green, red and alpha bytes.
QImage ToImage(std::uint32_t width, std::uint32_t height, const std::vector<std::byte>& pixels) {
  // Anything but exactly four bytes per pixel is rejected: a 2 by 3 picture needs 24 bytes. The
  // product is computed in size_t, so it does not overflow in the 32-bit type.
  if (width == 0 || height == 0 || pixels.size() != std::size_t{width} * height * 4) return {};
  // Four bytes B, G, R, A in memory are Qt's ARGB32 on this little-endian platform.
  return QImage(reinterpret_cast<const uchar*>(pixels.data()), static_cast<int>(width),
                static_cast<int>(height), static_cast<qsizetype>(width) * 4, QImage::Format_ARGB32)
      .copy();
}

// Hears the appearance on the worker thread and hands what the view shows to the UI thread.
class ViewObserver final : public host::HostObserver {
 public:
  // stop refers to Shared::stop; the worker lambda holds the Shared for as long as this observer
  // exists on its stack.
  ViewObserver(QObject* view, const std::atomic<bool>& stop,
               std::function<void(std::vector<host::TileView>)> tilesShown,
               std::function<void(int, QImage, int, int)> shot, std::function<void(QString)> sound)
      : view_(view), stop_(stop), tilesShown_(std::move(tilesShown)), shot_(std::move(shot)),
        sound_(std::move(sound)) {}

  void OnTilesShown(const std::vector<host::TileView>& tiles) override {
    // The lambda copies the tiles, so the UI thread works on its own vector after this callback
    // has returned.
    QMetaObject::invokeMethod(view_, [show = tilesShown_, tiles] { show(tiles); }, Qt::QueuedConnection);
  }
  // Returning false once Stop() or the destructor has set the flag is what asks the host to end
  // the wait.
  bool OnWaiting(std::chrono::steady_clock::duration /*elapsed*/) override { return !stop_.load(); }
  void OnShot(platform::DWORD tile, const host::ShotView& shot) override {
    // The picture is converted here on the worker thread, so the UI thread only scales and shows
    // it.
    QImage picture = ToImage(shot.width, shot.height, shot.pixels);
    QMetaObject::invokeMethod(
        view_,
        [show = shot_, tile, image = std::move(picture), accepted = shot.accepted, needed = shot.needed] {
          show(static_cast<int>(tile), image, static_cast<int>(accepted), static_cast<int>(needed));
        },
        Qt::QueuedConnection);
  }
  void OnSound(platform::DWORD tile, std::string_view sound) override {
    if (tile != 0) return;  // every tile reports the same sounds
    QMetaObject::invokeMethod(view_, [show = sound_, text = QString::fromUtf8(sound.data(), sound.size())] {
      show(text);
    }, Qt::QueuedConnection);
  }

 private:
  QObject* view_;
  const std::atomic<bool>& stop_;
  std::function<void(std::vector<host::TileView>)> tilesShown_;
  std::function<void(int, QImage, int, int)> shot_;
  std::function<void(QString)> sound_;
};

// Why an appearance gave no logon, for people.
QString FailureText(const host::HostResult& result) {
  // Cancelled and successful outcomes give an empty text, which clears the status line.
  switch (result.outcome) {
    case host::Outcome::kActivationFailed:
      return QObject::tr("The face-logon provider is not installed or cannot be loaded.");
    case host::Outcome::kNotOffered: return QObject::tr("Face logon is not offered here.");
    case host::Outcome::kTimedOut: return QObject::tr("No face was recognised in time.");
    case host::Outcome::kSerializationFailed: return QObject::tr("The recognised tile produced no logon.");
    case host::Outcome::kRefused:
      return QObject::tr("The logon of %1\\%2 was refused.")
          .arg(QString::fromStdString(result.domain), QString::fromStdString(result.userName));
    case host::Outcome::kCancelled:
    case host::Outcome::kLoggedOn:
    case host::Outcome::kCredentialsReturned: break;
  }
  return {};
}

QLabel* StatusLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  // Plain text, so text coming from the module is never read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

}  // namespace

// ---- ProviderView -----------------------------------------------------------------------------

ProviderView::ProviderView(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, QWidget* parent)
    : QWidget(parent), scenario_(scenario), shared_(std::make_shared<Shared>()) {
  setObjectName(QStringLiteral("providerView"));
  // One thread: a second appearance cannot run alongside the first, and the long wait for a face
  // does not take a thread from Qt's global pool.
  pool_.setMaxThreadCount(1);
  auto* layout = new QVBoxLayout(this);
  tileRow_ = new QHBoxLayout();
  // Two stretches with tiles inserted between them keep the tile row centred.
  tileRow_->addStretch();
  tileRow_->addStretch();
  progress_ = StatusLabel(this, "providerProgress");
  // Room for two lines, the shot line and the sounds line, so the layout does not jump when the
  // second appears.
  progress_->setMinimumHeight(fontMetrics().lineSpacing() * 2);
  layout->addStretch();
  layout->addLayout(tileRow_);
  layout->addWidget(progress_);
  layout->addStretch();
  connect(&watcher_, &QFutureWatcher<void>::finished, this, [this] {
    // With no tiles, "Starting the face logon..." would otherwise stay on screen after the
    // appearance has ended.
    if (tiles_.empty()) progress_->clear();  // no tiles were shown: nothing started
    emit finished();
  });
}

ProviderView::~ProviderView() {
  // Disconnected first, so the finished handler cannot run into a view that is being destroyed
  // while the wait below runs.
  watcher_.disconnect(this);
  // The flag is set before the wait; without it the wait could last up to the whole time limit.
  shared_->stop.store(true);
  watcher_.waitForFinished();  // the provider is released and the module's thread has ended
}

bool ProviderView::Running() const { return watcher_.isRunning(); }

// Refers to the Shared of the latest Start().
host::HostResult& ProviderView::Result() { return shared_->result; }

QString ProviderView::ProgressText() const { return progress_->text(); }

void ProviderView::Stop() { shared_->stop.store(true); }

void ProviderView::Start() {
  // Start() is ignored while an appearance is running.
  if (Running()) return;
  started_ = true;
  ClearTiles();
  shots_ = 0;
  shotLine_.clear();
  sounds_.clear();
  progress_->setText(tr("Starting the face logon..."));
  // A fresh Shared starts with the flag cleared and an empty result. The previous worker has
  // already ended, because Running() was false.
  shared_ = std::make_shared<Shared>();

  host::HostOptions options;
  options.scenario = scenario_;
  options.provider = ovp::kProviderClsid;
  options.timeLimit = timeLimit_;
  // These lambdas capture this and run only on the UI thread, through the observer's queued calls.
  auto tilesShown = [this](const std::vector<host::TileView>& tiles) { ShowTiles(tiles); };
  auto shot = [this](int tile, const QImage& picture, int accepted, int needed) {
    ShowShot(tile, picture, accepted, needed);
  };
  auto sound = [this](const QString& name) { ShowSound(name); };
  // The worker captures shared by value, which keeps the Shared alive; the observer exists only
  // for the duration of the host call, on the worker's stack. The lambda is mutable because it
  // sets options.observer.
  watcher_.setFuture(QtConcurrent::run(&pool_, [this, shared = shared_, options, tilesShown, shot,
                                                 sound]() mutable {
    ViewObserver observer(this, shared->stop, tilesShown, shot, sound);
    options.observer = &observer;
    // The only write of the result; it is read after finished().
    shared->result = host::ShowCredentialProvider(options);
  }));
}

void ProviderView::ClearTiles() {
  for (const Tile& tile : tiles_) {
    // A picture's parent is its tile frame, so deleting the frame also deletes the picture and
    // label and removes the frame from the row.
    delete tile.picture->parentWidget();
  }
  tiles_.clear();
}

void ProviderView::ShowTiles(const std::vector<host::TileView>& tiles) {
  ClearTiles();
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("tile%1").arg(i));
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);  // a tile keeps its size
    auto* column = new QVBoxLayout(frame);
    Tile tile;
    tile.picture = new QLabel(frame);
    tile.picture->setObjectName(QStringLiteral("tilePicture"));
    tile.picture->setAlignment(Qt::AlignCenter);
    tile.picture->setFixedSize(kTilePictureSize, kTilePictureSize);
    // Only the first tile-image field is used, even when its bitmap cannot be converted.
    for (const host::FieldView& field : tiles[i].fields) {
      if (field.type != platform::CPFT_TILE_IMAGE) continue;
      const QImage image = ToImage(field.bitmapWidth, field.bitmapHeight, field.bitmapPixels);
      if (!image.isNull()) {
        tile.picture->setPixmap(QPixmap::fromImage(image).scaled(
            tile.picture->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
      }
      break;
    }
    tile.label = new QLabel(QString::fromStdString(tiles[i].label), frame);
    tile.label->setObjectName(QStringLiteral("tileLabel"));
    tile.label->setTextFormat(Qt::PlainText);
    tile.label->setAlignment(Qt::AlignCenter);
    QFont large = tile.label->font();
    large.setPointSizeF(large.pointSizeF() * 1.4);
    tile.label->setFont(large);
    column->addWidget(tile.picture);
    column->addWidget(tile.label);
    // Inserting at count() - 1 puts each frame just before the last stretch. With no tiles that is
    // index 1; after one tile, count() is 3, so the next frame goes in at 2, after the first.
    tileRow_->insertWidget(static_cast<int>(tileRow_->count() - 1), frame, 0, Qt::AlignCenter);
    tiles_.push_back(tile);
  }
  progress_->setText(tiles.empty() ? tr("No face-logon tile is offered here.") : tr("Look at the camera."));
}

void ProviderView::ShowShot(int tile, const QImage& picture, int accepted, int needed) {
  // A shot for a tile index outside the tiles now shown is ignored.
  if (tile < 0 || static_cast<std::size_t>(tile) >= tiles_.size()) return;
  if (!picture.isNull()) {
    QLabel* label = tiles_[static_cast<std::size_t>(tile)].picture;
    label->setPixmap(QPixmap::fromImage(picture).scaled(label->size(), Qt::KeepAspectRatio,
                                                        Qt::SmoothTransformation));
  }
  if (tile != 0) return;  // every tile reports the same shot
  // Only tile 0 counts the shot, so one camera shot raises the counter once.
  ++shots_;
  shotLine_ = tr("Camera shot %1: %2 of %3 shots accepted").arg(shots_).arg(accepted).arg(needed);
  ShowProgress();
}

void ProviderView::ShowSound(const QString& sound) {
  sounds_.append(sound);
  // The seventh sound drops the oldest, leaving the last six.
  if (sounds_.size() > kSoundsShown) sounds_.removeFirst();
  ShowProgress();
}

void ProviderView::ShowProgress() {
  QString text = shotLine_;
  // The sounds follow on a second line, separated by spaces.
  if (!sounds_.isEmpty()) text += QLatin1Char('\n') + tr("Sounds: %1").arg(sounds_.join(QLatin1Char(' ')));
  progress_->setText(text);
}

// ---- ProviderWindow -------------------------------------------------------------------------

ProviderWindow::ProviderWindow(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, QWidget* parent)
    : QDialog(parent) {
  view_ = new ProviderView(scenario, this);
  status_ = StatusLabel(this, "providerStatus");
  connect(view_, &ProviderView::finished, this, [this] {
    // Set by done() while the appearance was running: the window closes with that result, and
    // AppearanceEnded() is skipped.
    if (closing_) {
      QDialog::done(*closing_);
      return;
    }
    AppearanceEnded(view_->Result());
  });
}

QString ProviderWindow::StatusText() const { return status_->text(); }

void ProviderWindow::SetStatus(const QString& text) { status_->setText(text); }

void ProviderWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Only the first show starts the appearance; showing the window again does not restart it.
  if (!view_->Started()) view_->Start();
}

void ProviderWindow::done(int result) {
  // Closing waits for the module: the result is held and applied when finished() arrives.
  if (view_->Running()) {
    // The module stops first; the window closes when the appearance has ended.
    closing_ = result;
    view_->Stop();
    return;
  }
  QDialog::done(result);
}

// ---- CredentialDialog -------------------------------------------------------------------------

CredentialDialog::CredentialDialog(const credentials::CredentialDialogRequest& request, QWidget* parent)
    : ProviderWindow(platform::CPUS_CREDUI, parent) {
  setObjectName(QStringLiteral("credentialDialog"));
  setWindowTitle(QString::fromUtf8(request.caption.data(), static_cast<qsizetype>(request.caption.size())));
  auto* message = new QLabel(
      QString::fromUtf8(request.message.data(), static_cast<qsizetype>(request.message.size())), this);
  message->setObjectName(QStringLiteral("credentialMessage"));
  message->setWordWrap(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
  buttons->setObjectName(QStringLiteral("buttons"));
  // Cancel goes through reject() and so through the deferred done().
  connect(buttons, &QDialogButtonBox::rejected, this, &CredentialDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(message);
  layout->addWidget(view_, 1);
  layout->addWidget(status_);
  layout->addWidget(buttons);
  // About seventy average characters wide, so the request's message wraps at a readable width.
  setMinimumWidth(fontMetrics().averageCharWidth() * 70);
}

platform::SecretBytes CredentialDialog::TakePackedCredentials() { return std::move(view_->Result().packed); }

void CredentialDialog::AppearanceEnded(host::HostResult& result) {
  // Only returned credentials close the dialog; any other outcome leaves it open with its reason.
  if (result.outcome == host::Outcome::kCredentialsReturned) {
    QDialog::done(Accepted);
    return;
  }
  SetStatus(FailureText(result));
}

QString MaskedCredentialsText(credentials::UserCredentials& record) {
  credentials::SplitQualifiedUserName(record);
  // The mask is assigned before the text is built, so the real password never reaches the QString.
  record.password.assign(u"XXXXXX");
  const QString text = QStringLiteral("Domain:\t%1\r\nUser:\t%2\r\nPass:\t%3\r\n")
                           .arg(QString::fromStdU16String(record.domain),
                                QString::fromStdU16String(record.user_name),
                                QString::fromStdU16String(std::u16string(record.password.view())));
  record.ClearPassword();
  return text;
}

credentials::CredentialDialog ShowCredentialDialogFor(QWidget* owner) {
  return [owner](const credentials::CredentialDialogRequest& request, platform::SecretBytes& packed) {
    CredentialDialog dialog(request, owner);
    // Any result other than Accepted is reported as cancelled.
    if (dialog.exec() != QDialog::Accepted) return credentials::kErrorCancelled;
    packed = dialog.TakePackedCredentials();
    return credentials::kErrorSuccess;
  };
}

// ---- LogonWindow ------------------------------------------------------------------------------

LogonWindow::LogonWindow(QWidget* parent) : ProviderWindow(platform::CPUS_LOGON, parent) {
  setObjectName(QStringLiteral("logonWindow"));
  setWindowTitle(tr("Orvane logon"));
  auto* title = new QLabel(tr("Orvane"), this);
  QFont large = title->font();
  large.setPointSizeF(large.pointSizeF() * 2.5);
  title->setFont(large);
  title->setAlignment(Qt::AlignCenter);
  auto* buttons = new QDialogButtonBox(this);
  buttons->setObjectName(QStringLiteral("buttons"));
  // Disabled until an appearance has ended without a logon.
  retry_ = buttons->addButton(tr("Try again"), QDialogButtonBox::ActionRole);
  retry_->setObjectName(QStringLiteral("retryButton"));
  retry_->setEnabled(false);
  buttons->addButton(QDialogButtonBox::Cancel);
  buttons->setCenterButtons(true);
  connect(buttons, &QDialogButtonBox::rejected, this, &LogonWindow::reject);
  connect(retry_, &QPushButton::clicked, this, [this] {
    // Retry clears the old reason and starts a fresh appearance, which resets the tiles and the
    // progress line.
    retry_->setEnabled(false);
    SetStatus({});
    view_->Start();
  });

  auto* layout = new QVBoxLayout(this);
  layout->addStretch();
  layout->addWidget(title);
  layout->addWidget(view_, 1);
  layout->addWidget(status_);
  layout->addWidget(buttons);
  layout->addStretch();
  // The whole screen, also where no window manager acts on the full-screen state.
  resize(screen()->geometry().size());
  setWindowState(windowState() | Qt::WindowFullScreen);
}

void LogonWindow::AppearanceEnded(host::HostResult& result) {
  // Only a completed logon closes the window.
  if (result.outcome == host::Outcome::kLoggedOn) {
    QDialog::done(Accepted);
    return;
  }
  SetStatus(FailureText(result));
  // Retry is offered again after each failed appearance.
  retry_->setEnabled(true);
}

}  // namespace orvane::app
