/*
 * Runs the start-up update check. The constructor reads the update settings and the public key on
 * the user-interface thread, then starts a std::thread that runs update::RunUpdate and reports
 * through UpdateProgress. UpdateProgress moves every window change onto the user-interface thread
 * as queued calls on its own context_ object, and it coalesces download reports under mutex_ so
 * that at most one waits and it shows the latest counts. After a kUpdated outcome, Run waits on
 * the SafeExitGate, and Finish, queued back to the user-interface thread, announces and exits only
 * while the gate is closed. The destructor stops the progress so the library cancels, then joins
 * the thread.
 */
#include "update_check.hpp"

#include "messages.hpp"

#include <orvane/config/config.hpp>
#include <orvane/update/code_signature.hpp>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QVBoxLayout>

#include <cstdio>
#include <string>

namespace orvane::app {
namespace {

namespace fs = std::filesystem;

// Empty when Qt cannot tell the executable's path, and the constructor turns that into a
// kLocalFile failure instead of starting a thread. QFile::encodeName gives the path in the file
// system's local 8-bit encoding.
fs::path ThisProgram() {
  const QString file = QCoreApplication::applicationFilePath();
  return file.isEmpty() ? fs::path() : fs::path(QFile::encodeName(file).toStdString());
}

// Only failures reach standard error. A successful or no-op outcome prints nothing, so a normal
// check stays silent.
void Log(const update::Outcome& outcome) {
  if (!outcome.Failed()) return;
  std::fprintf(stderr, "orvane: update check: %s: %s\n",
               std::string(update::StatusName(outcome.status)).c_str(), outcome.detail.c_str());
}

}  // namespace

// Cancel is mapped to reject, and UpdateProgress connects rejected to its cancel flag, so Cancel
// and the close button have the same effect.
UpdateProgressWindow::UpdateProgressWindow(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("updateDialog"));
  setWindowTitle(Text(update::kDialogTitle));
  setWindowModality(Qt::NonModal);
  auto* instruction = new QLabel(Text(update::kMainInstruction), this);
  instruction->setObjectName(QStringLiteral("updateInstruction"));
  QFont font = instruction->font();
  font.setBold(true);
  // A quarter larger than the label's default point size, so 10 pt becomes 12.5 pt.
  font.setPointSizeF(font.pointSizeF() * 1.25);
  instruction->setFont(font);
  text_ = new QLabel(this);
  text_->setObjectName(QStringLiteral("updateText"));
  // Room for the longest line, so the window does not grow while the counts do.
  text_->setMinimumWidth(
      text_->fontMetrics().horizontalAdvance(QStringLiteral("Downloading updates ... 999999/999999 KB")));
  bar_ = new QProgressBar(this);
  bar_->setObjectName(QStringLiteral("updateBar"));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
  buttons->setObjectName(QStringLiteral("buttons"));
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(instruction);
  layout->addWidget(text_);
  layout->addWidget(bar_);
  layout->addStretch();
  layout->addWidget(buttons);
}

// Resets the bar to an empty 0..100 range for each new operation, so a busy bar left by a previous
// download does not carry over.
void UpdateProgressWindow::Start(update::Operation operation) {
  text_->setText(Text(update::OperationText(operation)));
  bar_->setRange(0, 100);
  bar_->setValue(0);
}

void UpdateProgressWindow::Show(std::uint64_t received, std::optional<std::uint64_t> total) {
  // DownloadLine and DownloadPercent may each yield nothing. The text then keeps its last value,
  // while the bar is handled on its own.
  if (const auto line = update::DownloadLine(received, total)) text_->setText(Text(*line));
  if (const auto percent = update::DownloadPercent(received, total)) {
    bar_->setRange(0, 100);
    bar_->setValue(*percent);
  } else {
    bar_->setRange(0, 0);  // no length (or 0): a busy bar, never a division
  }
}

UpdateProgress::UpdateProgress(QWidget* owner) : owner_(owner) {}

// Deletes the window only if it still exists, because QPointer reads null once Qt has destroyed
// it, for example together with its owner.
UpdateProgress::~UpdateProgress() { delete window_.data(); }

// Called on the update thread. The flag and the counts are reset here, but the window is created
// and shown only inside the lambda queued to context_'s thread.
void UpdateProgress::Begin(update::Operation operation) {
  cancelled_ = false;
  {
    std::lock_guard lock(mutex_);
    received_ = 0;
    total_.reset();
  }
  QMetaObject::invokeMethod(
      &context_,
      [this, operation] {
        // The window is reused across operations while it exists. After End deletes it the
        // QPointer reads null, and the next Begin makes a fresh one.
        if (!window_) {
          window_ = new UpdateProgressWindow(owner_);
          // Cancel and the window's close button both cancel the running operation.
          QObject::connect(window_.data(), &QDialog::rejected, &context_, [this] { cancelled_ = true; });
        }
        window_->Start(operation);
        window_->show();
        window_->raise();
      },
      Qt::QueuedConnection);
}

// Stores the newest counts on every call but queues only when no report is pending. For example,
// three calls before the user-interface thread runs give one queued lambda, and it shows the third
// count.
void UpdateProgress::Downloaded(std::uint64_t received, std::optional<std::uint64_t> total) {
  {
    std::lock_guard lock(mutex_);
    received_ = received;
    total_ = total;
    if (reportQueued_) return;
    reportQueued_ = true;
  }
  QMetaObject::invokeMethod(
      &context_,
      [this] {
        std::uint64_t latest = 0;
        std::optional<std::uint64_t> length;
        {
          std::lock_guard lock(mutex_);
          latest = received_;
          length = total_;
          // Cleared under the same lock that reads the counts, so a report that arrives right
          // after this queues a new call instead of being lost.
          reportQueued_ = false;
        }
        // If End has already deleted the window, the report is dropped.
        if (window_) window_->Show(latest, length);
      },
      Qt::QueuedConnection);
}

// Queued on the same context as Begin and the reports, so the window is deleted after the calls
// already waiting ahead of it have run.
void UpdateProgress::End(update::Operation, const update::Outcome&) {
  QMetaObject::invokeMethod(&context_, [this] { delete window_.data(); }, Qt::QueuedConnection);
}

// Either the user's Cancel for the current operation or Stop from the destructor tells the library
// to stop.
bool UpdateProgress::CancelRequested() { return cancelled_ || stopped_; }

UpdateCheck::UpdateCheck(QWidget* window, xml::XMLDocument& document, UpdateServices services,
                         update::SafeExitGate& gate)
    : window_(window), services_(std::move(services)), gate_(gate), progress_(window) {
  // Defaults fill only the empty slots, so tests can replace announceUpdated or exit alone.
  if (!services_.announceUpdated) {
    services_.announceUpdated = [](QWidget* owner) {
      ShowInformation(owner, Text(update::kUpdatedMessage));
    };
  }
  if (!services_.exit) services_.exit = [](int status) { QCoreApplication::exit(status); };

  const config::UpdateSettings settings = config::ReadUpdateSettings(document);
  const std::optional<update::PublicKey> key = update::ParsePublicKey(settings.publicKey);
  const fs::path program = services_.program.empty() ? ThisProgram() : services_.program;
  update::Outcome problem;
  if (!key) {
    problem = update::Fail(update::Status::kInvalidArgument,
                           "the publickey setting holds no Ed25519 public key");
  } else if (program.empty()) {
    problem = update::Fail(update::Status::kLocalFile, "cannot find this program's file");
  }
  // A settings problem is logged and delivered through a queued Finish, like the end of a run, and
  // no thread is started. thread_ then stays unjoinable, and the destructor skips the join.
  if (problem.Failed()) {
    Log(problem);
    QMetaObject::invokeMethod(&context_, [this, problem] { Finish(problem); }, Qt::QueuedConnection);
    return;
  }
  update::UpdateRequest request =
      update::ProgramUpdateRequest(settings.endpoint, settings.product, key, program);
  // progress_ is a member, so it lives until the destructor has joined the thread that reports to
  // it.
  request.progress = &progress_;
  thread_ = std::thread(&UpdateCheck::Run, this, std::move(request));
}

UpdateCheck::~UpdateCheck() {
  // Stop must come before join, or a transfer that is still running would keep the join waiting
  // until the transfer ended.
  progress_.Stop();
  if (thread_.joinable()) thread_.join();
}

void UpdateCheck::Run(update::UpdateRequest request) {
  const update::Outcome outcome = update::RunUpdate(request);
  Log(outcome);
  // The new program is in place; the process ends only at a safe moment, and nothing new
  // starts after this returns (the gate stays closed).
  if (outcome.status == update::Status::kUpdated && !progress_.Stopped()) gate_.WaitUntilIdle();
  // Queued on context_, which dies with this object, so a Finish still waiting when the check is
  // destroyed is dropped.
  QMetaObject::invokeMethod(&context_, [this, outcome] { Finish(outcome); }, Qt::QueuedConnection);
}

void UpdateCheck::Finish(const update::Outcome& outcome) {
  // Requires the gate to be closed, which is the state WaitUntilIdle leaves it in. A stopped check
  // skipped that wait and only reaches the finished callback.
  if (outcome.status == update::Status::kUpdated && gate_.Closed()) {
    services_.announceUpdated(window_);
    services_.exit(0);
  }
  if (services_.finished) services_.finished(outcome);
}

}  // namespace orvane::app
