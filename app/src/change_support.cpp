/*
 * Reads an account's stored photographs and runs account changes on a worker thread behind a modal
 * progress window, sending confirmation questions from that worker to the user-interface thread.
 */
#include "change_support.hpp"

#include <orvane/config/config.hpp>

#include <QDialog>
#include <QFutureWatcher>
#include <QMetaObject>
#include <QProgressDialog>
#include <QThread>
#include <QtConcurrent/QtConcurrent>

namespace orvane::app {

std::vector<Photo> StoredPhotos(xml::XMLElement& account) {
  std::vector<Photo> photos;
  for (const auto& b : config::AccountBitmaps(account).GetChildren()) {
    // A child without contents is skipped before front() is read, and one whose binary value is
    // empty is skipped too, so every returned photo has bytes.
    if (b->GetContents().empty()) continue;
    Photo bytes = b->GetContents().front()->GetBinaryValue();
    if (!bytes.empty()) photos.push_back(std::move(bytes));
  }
  return photos;
}

void RunWithProgress(QWidget* owner, const QString& label, const std::function<void()>& work) {
  QProgressDialog progress(label, QString(), 0, 0, owner);
  progress.setObjectName(QStringLiteral("progressDialog"));
  progress.setWindowTitle(QStringLiteral("Orvane"));
  progress.setCancelButton(nullptr);
  progress.setMinimumDuration(0);
  progress.setAutoClose(false);
  progress.setAutoReset(false);
  QFutureWatcher<void> watcher;
  // When the worker finishes, the watcher's signal accepts the progress window, which ends the
  // exec() loop below.
  QObject::connect(&watcher, &QFutureWatcher<void>::finished, &progress, &QDialog::accept);
  watcher.setFuture(QtConcurrent::run(work));
  // Closing the window early (Escape) must not leave the worker without its answers.
  while (!watcher.isFinished()) progress.exec();
}

bool AskOnUiThread(QWidget* owner, const std::function<bool()>& ask) {
  if (QThread::currentThread() == owner->thread()) return ask();
  bool answer = false;
  // The blocking connection makes the worker wait until `ask` has run on the owner's thread, so
  // `answer`, captured by reference, is still alive when it is written.
  QMetaObject::invokeMethod(owner, [&] { answer = ask(); }, Qt::BlockingQueuedConnection);
  return answer;
}

}  // namespace orvane::app
