#pragma once
// The message boxes of the management application: caption "Orvane", owned by the window
// that shows them.
#include <QString>

#include <string_view>

class QWidget;

namespace orvane::app {

QString Text(std::string_view utf8);

void ShowInformation(QWidget* owner, const QString& text);
void ShowError(QWidget* owner, const QString& text);
// A message without an icon (OK only).
void ShowPlain(QWidget* owner, const QString& text);
// A Yes / No question with No as the default button; true for Yes.
bool AskYesNo(QWidget* owner, const QString& text);

}  // namespace orvane::app
