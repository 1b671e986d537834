#pragma once
// Start-up of the management application `orvane`.
//
//   orvane                     the main window (needs root: the configuration is root's)
//   orvane --screenshots DIR   renders the main window and every dialog, filled with an example
//                              configuration in a temporary system root, to PNG files in DIR
//
// Start-up gathers the local account list and the two camera device lists, then opens the
// configuration; when its folder cannot be made, it shows "Could not create Orvane
// configuration directory." before any window and ends with exit status 1.
namespace orvane::app {

int RunApplication(int argc, char** argv);

}  // namespace orvane::app
