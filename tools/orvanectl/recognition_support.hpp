#pragma once
// Pieces the account and recognition commands share.
#include <orvane/xml/xml.hpp>

namespace orvane::orvanectl {

// Keeps OpenCV's own log lines off the terminal: the commands report problems themselves.
void QuietOpenCv();

// Retrains the recognisers from the document's accounts (which saves it) and prints what was
// trained. Fails when the document could not be saved.
void TrainAndReport(xml::XMLDocument& document);

}  // namespace orvane::orvanectl
