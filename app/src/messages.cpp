/*
 * Each of the four public boxes goes through Show(): a modal QMessageBox captioned "Orvane", owned
 * by the given window and with one fixed default button. Text() turns UTF-8 views into the QString
 * these boxes take.
 */
#include "messages.hpp"

#include <QMessageBox>

namespace orvane::app {
namespace {

int Show(QWidget* owner, QMessageBox::Icon icon, const QString& text,
         QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton) {
  // The box lives on the stack; exec() blocks until it closes and returns the chosen standard
  // button.
  QMessageBox box(icon, QStringLiteral("Orvane"), text, buttons, owner);
  box.setObjectName(QStringLiteral("orvaneMessage"));
  box.setDefaultButton(defaultButton);
  return box.exec();
}

}  // namespace

QString Text(std::string_view utf8) {
  // The explicit length means the view does not need a terminating null.
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

void ShowInformation(QWidget* owner, const QString& text) {
  Show(owner, QMessageBox::Information, text, QMessageBox::Ok, QMessageBox::Ok);
}

void ShowError(QWidget* owner, const QString& text) {
  Show(owner, QMessageBox::Critical, text, QMessageBox::Ok, QMessageBox::Ok);
}

void ShowPlain(QWidget* owner, const QString& text) {
  Show(owner, QMessageBox::NoIcon, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool AskYesNo(QWidget* owner, const QString& text) {
  // Any result other than Yes, including closing the box, counts as No.
  return Show(owner, QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No,
              QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace orvane::app
