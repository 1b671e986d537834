#pragma once
// The face-logon tiles of the registered logon provider as our own windows show them: the
// credential dialog of "Test in UI" and the full-screen logon window of "Test in Login" are both
// this one component.
//
// ProviderView hosts the provider registered for the face-logon class through the host library
// (host::ShowCredentialProvider), in one scenario, on a worker thread: the module's recognition
// thread runs while the tiles are shown and the window stays responsive. The tiles show their
// picture and label; each camera shot the tiles report replaces the picture, and the progress
// line counts the accepted shots and names the sounds played. Stop() ends the appearance (the
// provider is unadvised, its recognition thread stopped and the module released); finished() is
// emitted once the appearance has ended, whatever its outcome. The destructor stops a running
// appearance and waits for it, so no part of the module runs after the view is gone.
#include <orvane/credentials/credentials.hpp>
#include <orvane/host/host.hpp>

#include <QDialog>
#include <QFutureWatcher>
#include <QImage>
#include <QThreadPool>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QHBoxLayout;
class QPushButton;

namespace orvane::app {

class ProviderView : public QWidget {
  Q_OBJECT

 public:
  explicit ProviderView(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, QWidget* parent = nullptr);
  ~ProviderView() override;
  ProviderView(const ProviderView&) = delete;
  ProviderView& operator=(const ProviderView&) = delete;

  // How long the tiles wait for a face (ten minutes unless changed).
  void SetTimeLimit(std::chrono::milliseconds limit) { timeLimit_ = limit; }
  // Shows the tiles and starts the appearance; nothing while one runs.
  void Start();
  // Asks the running appearance to end; finished() follows once it has.
  void Stop();
  [[nodiscard]] bool Running() const;
  // Whether Start() was called once.
  [[nodiscard]] bool Started() const { return started_; }
  // What came of the last appearance (valid after finished()). The packed credentials are the
  // caller's to take.
  [[nodiscard]] host::HostResult& Result();
  [[nodiscard]] QString ProgressText() const;
  [[nodiscard]] int TileCount() const { return static_cast<int>(tiles_.size()); }

  struct Shared;  // what the worker and the view share

 signals:
  void finished();

 private:
  struct Tile {
    QLabel* picture = nullptr;
    QLabel* label = nullptr;
  };

  void ShowTiles(const std::vector<host::TileView>& tiles);
  void ShowShot(int tile, const QImage& picture, int accepted, int needed);
  void ShowSound(const QString& sound);
  void ShowProgress();
  void ClearTiles();

  const platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario_;
  std::chrono::milliseconds timeLimit_{std::chrono::minutes(10)};
  std::shared_ptr<Shared> shared_;
  // The appearance waits for a face for minutes: it has a thread of its own rather than one of
  // the shared pool that other windows' work runs on.
  QThreadPool pool_;
  QFutureWatcher<void> watcher_;
  std::vector<Tile> tiles_;
  QHBoxLayout* tileRow_;
  QLabel* progress_;
  bool started_ = false;
  int shots_ = 0;
  QString shotLine_;
  QStringList sounds_;  // the last few, oldest first
};

// A window around a ProviderView: it starts the appearance when first shown and, however it is
// closed (a button, Escape, the window's close box), ends the appearance first and closes once
// the module has stopped. What an ended appearance means is the subclass's AppearanceEnded().
class ProviderWindow : public QDialog {
  Q_OBJECT

 public:
  ProviderWindow(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, QWidget* parent);
  [[nodiscard]] ProviderView* View() const { return view_; }
  [[nodiscard]] QString StatusText() const;

 public slots:
  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;
  // The appearance ended without being closed: close with a result, or say why it did not work.
  virtual void AppearanceEnded(host::HostResult& result) = 0;
  void SetStatus(const QString& text);

  ProviderView* view_;
  QLabel* status_;

 private:
  std::optional<int> closing_;  // the result to close with once the appearance has ended
};

// The credential dialog: the caption and message of the request, the tiles of the
// credential-dialog scenario and Cancel. It ends with Accepted when a tile returned credentials
// (TakePackedCredentials() then hands them over); a failure leaves it open with the reason until
// the user cancels.
class CredentialDialog : public ProviderWindow {
  Q_OBJECT

 public:
  CredentialDialog(const credentials::CredentialDialogRequest& request, QWidget* parent = nullptr);
  // The packed credentials of the tile, handed over once (then empty).
  [[nodiscard]] platform::SecretBytes TakePackedCredentials();

 protected:
  void AppearanceEnded(host::HostResult& result) override;
};

// What "Test in UI" shows of the credentials the dialog returned:
// "Domain:\t<domain>\r\nUser:\t<user>\r\nPass:\tXXXXXX\r\n", the user name split at its first
// backslash first. The password is never shown: the record's password is replaced by the mask
// and then cleared.
QString MaskedCredentialsText(credentials::UserCredentials& record);

// The credential dialog as credentials::PromptForWindowsCredentials asks for it: modal to
// `owner`; kErrorSuccess with the packed credentials, kErrorCancelled otherwise.
credentials::CredentialDialog ShowCredentialDialogFor(QWidget* owner);

// The logon window of this platform's "Test in Login": full screen, the tiles of the logon
// scenario; a recognised face is logged on through the logon package (PAM) and the window then
// closes with Accepted. A refused or failed logon shows its reason, with "Try again"; "Cancel"
// (or Escape) ends the appearance and closes the window.
class LogonWindow : public ProviderWindow {
  Q_OBJECT

 public:
  explicit LogonWindow(QWidget* parent = nullptr);

 protected:
  void AppearanceEnded(host::HostResult& result) override;

 private:
  QPushButton* retry_;
};

}  // namespace orvane::app
