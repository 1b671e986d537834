#pragma once
// `orvane --screenshots DIR`: the main window and every dialog, filled with an example
// configuration (Yale photographs from $ORVANE_FACES_DIR, else the build's faces folder) in a
// temporary system root, rendered to DIR/<name>.png. Nothing outside DIR and the private
// temporary folder is touched.
#include <QString>

namespace orvane::app {

int RenderScreenshots(const QString& folder);

}  // namespace orvane::app
