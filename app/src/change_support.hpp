#pragma once
// What the windows need beside the account changes of orvane/accounts/account_changes.hpp:
// running one change off the user-interface thread behind a progress window, and reading an
// account's photographs for the user editor.
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

#include <orvane/xml/xml.hpp>

class QWidget;

namespace orvane::app {

using Photo = std::vector<unsigned char>;  // the JPEG bytes of one face image

// The photographs stored in an account record, in order; a `b` without bytes is left out.
std::vector<Photo> StoredPhotos(xml::XMLElement& account);

// Runs `work` on a worker thread while a modal progress window owned by `owner` keeps the
// windows painting; returns when `work` has finished. The document must not be touched on the
// user-interface thread meanwhile (the modal window keeps the administrator out). Callers run
// inside the main window's dispatch, whose exit-gate hold keeps an update from ending the
// process during the save or training.
void RunWithProgress(QWidget* owner, const QString& label, const std::function<void()>& work);

// Calls `ask` on the user-interface thread from the worker of RunWithProgress (or directly
// when already on it) and returns its answer: the confirmation question of an account change.
bool AskOnUiThread(QWidget* owner, const std::function<bool()>& ask);

}  // namespace orvane::app
