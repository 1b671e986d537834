#pragma once
// The help page: the embedded resource "HELP" (type "DATA"), written to "orvanehelp.html" in
// this process's private temporary folder and shown in a help window beside its caller. The
// page is shown inside the program rather than in a browser, since the program runs as root.
#include <filesystem>
#include <optional>

class QWidget;

namespace orvane::app {

// Writes the help page into the private temporary folder; nothing when there is no resource or
// the file cannot be written.
std::optional<std::filesystem::path> WriteHelpPage();

// Shows the help page in a window owned by `owner`; any failure on the way shows nothing.
void ShowHelp(QWidget* owner);

}  // namespace orvane::app
