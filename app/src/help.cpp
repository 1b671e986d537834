/*
 * Extracts the embedded help page to a file and shows it in a non-modal window that deletes itself
 * when closed.
 */
#include "help.hpp"

#include <orvane/platform/paths.hpp>
#include <orvane/platform/resources.hpp>

#include <QDialog>
#include <QDialogButtonBox>
#include <QScreen>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include <fstream>

namespace orvane::app {

std::optional<std::filesystem::path> WriteHelpPage() {
  const auto bytes = platform::FindResource("DATA", "HELP");
  if (!bytes) return std::nullopt;
  // Any exception from the temporary-folder lookup or the file stream means no page, and so does a
  // stream left in a failed state after close().
  try {
    const std::filesystem::path file = platform::PrivateTempDir() / "orvanehelp.html";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    out.close();
    if (!out) return std::nullopt;
    return file;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ShowHelp(QWidget* owner) {
  const std::optional<std::filesystem::path> file = WriteHelpPage();
  if (!file) return;
  auto* window = new QDialog(owner);
  window->setObjectName(QStringLiteral("helpWindow"));
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(QObject::tr("Orvane Help"));
  auto* browser = new QTextBrowser(window);
  browser->setObjectName(QStringLiteral("helpBrowser"));
  // Links are followed by the browser itself rather than passed to the desktop's handler.
  browser->setOpenLinks(true);
  browser->setOpenExternalLinks(false);
  browser->setSource(QUrl::fromLocalFile(QString::fromStdString(file->string())));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, window);
  QObject::connect(buttons, &QDialogButtonBox::rejected, window, &QDialog::close);
  auto* layout = new QVBoxLayout(window);
  layout->addWidget(browser);
  layout->addWidget(buttons);
  const QSize available = window->screen()->availableGeometry().size();
  // Sized to two fifths of the screen's available width and two thirds of its height; on a
  // 1920x1040 area that is 768x693.
  window->resize(available.width() * 2 / 5, available.height() * 2 / 3);
  window->show();
}

}  // namespace orvane::app
