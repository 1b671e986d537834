#pragma once
// The main window's start-up update check. It reads the update settings from the document on
// the user-interface thread, then runs the update library's whole road (check; differential,
// then full update) on a thread of its own. It is silent unless a verified update has replaced
// the program: the progress window shows only while an update downloads, and after success,
// once no dialog, save or training holds the window's SafeExitGate, "Orvane is updated." is
// shown and the application is asked to end with status 0. Failures are logged to standard
// error and shown to nobody.
//
// Threads: the update thread never touches a widget or the document; every change of the
// progress window and the closing message are queued to the user-interface thread. Destroying
// the check (the window does it first thing) cancels a running transfer and joins the thread.
#include <orvane/update/outcome.hpp>
#include <orvane/update/progress.hpp>
#include <orvane/update/update.hpp>
#include <orvane/xml/xml.hpp>

#include <QDialog>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

class QLabel;
class QProgressBar;

namespace orvane::app {

// What the update check asks of the outside world; tests and screenshots change it.
struct UpdateServices {
  bool enabled = true;  // false: the window starts no check (tests, screenshots)
  // The file kept current; empty: this program (QCoreApplication::applicationFilePath()).
  std::filesystem::path program;
  // Says "Orvane is updated."; default: an information box owned by `owner`.
  std::function<void(QWidget* owner)> announceUpdated;
  // Ends the application with `status`; default: QCoreApplication::exit.
  std::function<void(int status)> exit;
  // Told on the user-interface thread how each check ended; may be empty.
  std::function<void(const update::Outcome&)> finished;
};

// The progress window "Update Process": the main instruction "Updating Orvane", the operation's
// text or the download line with its KB counts, a percentage bar when the length is known (a
// busy bar otherwise) and Cancel. Not modal: the main window stays usable while it downloads.
class UpdateProgressWindow : public QDialog {
  Q_OBJECT

 public:
  explicit UpdateProgressWindow(QWidget* owner);
  void Start(update::Operation operation);
  void Show(std::uint64_t received, std::optional<std::uint64_t> total);

 private:
  QLabel* text_ = nullptr;
  QProgressBar* bar_ = nullptr;
};

// The library's Progress, shown in an UpdateProgressWindow owned by `owner`. The library calls
// it on the update thread; it queues each change to `owner`'s thread. Download reports are
// coalesced: at most one waits in the queue, and it shows the latest count.
class UpdateProgress : public update::Progress {
 public:
  explicit UpdateProgress(QWidget* owner);
  ~UpdateProgress() override;

  void Begin(update::Operation operation) override;
  void Downloaded(std::uint64_t received, std::optional<std::uint64_t> total) override;
  void End(update::Operation operation, const update::Outcome& outcome) override;
  bool CancelRequested() override;

  // Cancels whatever runs now and everything after it (the window is closing).
  void Stop() { stopped_ = true; }
  [[nodiscard]] bool Stopped() const { return stopped_; }

  // The open window, on the user-interface thread; null while none is open.
  [[nodiscard]] UpdateProgressWindow* Window() const { return window_; }

 private:
  QWidget* owner_;
  QObject context_;  // lives on the user-interface thread; queued changes die with it
  QPointer<UpdateProgressWindow> window_;
  std::atomic<bool> cancelled_{false};  // Cancel in the current operation's window
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> total_;
  bool reportQueued_ = false;
};

// One start-up check, owned by the main window.
class UpdateCheck {
 public:
  // Reads the settings from `document` now and starts the thread. `gate` must outlive this.
  UpdateCheck(QWidget* window, xml::XMLDocument& document, UpdateServices services,
              update::SafeExitGate& gate);
  UpdateCheck(const UpdateCheck&) = delete;
  UpdateCheck& operator=(const UpdateCheck&) = delete;
  ~UpdateCheck();

 private:
  void Run(update::UpdateRequest request);      // on the update thread
  void Finish(const update::Outcome& outcome);  // on the user-interface thread

  QWidget* window_;
  UpdateServices services_;
  update::SafeExitGate& gate_;
  UpdateProgress progress_;
  QObject context_;  // lives on the user-interface thread; a queued Finish dies with it
  std::thread thread_;
};

}  // namespace orvane::app
