#pragma once
// Pieces the account and recognition commands share.
#include <orvane/recognition/models.hpp>

namespace orvane::orvanectl {

// Keeps OpenCV's own log lines off the terminal: the commands report problems themselves.
void QuietOpenCv();

// Prints what a training run saved with a change trained.
void ReportTraining(const recognition::TrainingSummary& summary);

}  // namespace orvane::orvanectl
