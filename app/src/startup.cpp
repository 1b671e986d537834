/*
 * Starts the application: it sets up QApplication, branches to screenshot rendering when asked,
 * and requires an effective root user for normal use. It then prepares the account and device
 * lists, opens the configuration and runs the main window's event loop. Each startup failure is
 * reported by StartupError and ends with exit code 1.
 */
#include "startup.hpp"

#include "icons.hpp"
#include "main_window.hpp"
#include "messages.hpp"
#include "screenshots.hpp"

#include <orvane/capture/devices.hpp>
#include <orvane/config/config.hpp>
#include <orvane/platform/accounts.hpp>

#include <QApplication>
#include <QMessageBox>
#include <QStringList>

#include <cstdio>
#include <unistd.h>

namespace orvane::app {
namespace {

constexpr int kExitFailure = 1;

// A message before any window exists: no owner, above everything. It goes to standard error
// too, for an administrator who started the program from a terminal.
void StartupError(const QString& text) {
  std::fprintf(stderr, "orvane: %s\n", text.toLocal8Bit().constData());
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Orvane"), text, QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  // exec() blocks until the box is closed, so the caller returns only after the user has seen it.
  box.exec();
}

}  // namespace

int RunApplication(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orvane"));
  QApplication::setDesktopFileName(QStringLiteral("orvane"));
  QApplication::setWindowIcon(ApplicationIcon());

  const QStringList arguments = QApplication::arguments();
  const qsizetype screenshots = arguments.indexOf(QStringLiteral("--screenshots"));
  // Checked before the root test, so screenshots run as any user; a missing DIR after the flag
  // exits with 2.
  if (screenshots >= 0) {
    if (screenshots + 1 >= arguments.size()) {
      std::fputs("usage: orvane --screenshots DIR\n", stderr);
      return 2;
    }
    return RenderScreenshots(arguments[screenshots + 1]);
  }

  if (::geteuid() != 0) {
    StartupError(QObject::tr("Orvane manages the face logon of every account on this computer "
                             "and needs administrator rights.\n\nStart it from the applications "
                             "menu, or run: pkexec orvane"));
    return kExitFailure;
  }

  // These three calls run for their effect before the configuration opens; their results are not
  // kept here.
  platform::LocalAccountList();
  capture::EnumerateMediaFoundationDevices();
  capture::EnumerateDirectShowDevices();
  const config::OpenOutcome outcome = config::OpenConfigurationWithOutcome();
  if (!outcome.opened) {
    // A damaged or untrusted configuration is named with its fix rather than opened.
    StartupError(outcome.problem == config::OpenProblem::kFolder
                     ? QStringLiteral("Could not create Orvane configuration directory.")
                     : QString::fromStdString(outcome.message));
    return kExitFailure;
  }

  MainWindow window(config::ConfigurationDocument());
  window.show();
  return QApplication::exec();
}

}  // namespace orvane::app
