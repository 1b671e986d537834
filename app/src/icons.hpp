#pragma once
// The application's icons: the desktop theme's icon where it has a fitting one, else one drawn
// here (shapes in the accent colour, so they read on light and dark palettes alike).
#include "commands.hpp"

#include <QIcon>

namespace orvane::app {

QIcon ApplicationIcon();
QIcon CommandIcon(const CommandInfo& command);

}  // namespace orvane::app
