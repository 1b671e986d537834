/*
 * Turns update statuses and download counts into user-facing text and percentages, and provides
 * SafeExitGate, a count of active holds guarded by a mutex. Work enters the gate with TryEnter and
 * keeps the returned Hold while it runs; destroying the Hold lowers the count and wakes any
 * waiter. WaitUntilIdle blocks until no hold remains and then closes the gate, after which every
 * TryEnter is refused.
 */
#include <orvane/update/outcome.hpp>
#include <orvane/update/progress.hpp>

#include <cinttypes>
#include <cstdio>

namespace orvane::update {

std::string_view StatusName(Status status) {
  switch (status) {
    case Status::kCurrent: return "current";
    case Status::kChanged: return "changed";
    case Status::kUpdated: return "updated";
    case Status::kInvalidArgument: return "invalid argument";
    case Status::kNetwork: return "network failure";
    case Status::kHttpStatus: return "server error";
    case Status::kTooLarge: return "reply too large";
    case Status::kBadReply: return "bad reply";
    case Status::kLocalFile: return "local file error";
    case Status::kHashMismatch: return "hash mismatch";
    case Status::kBadSignature: return "bad signature";
    case Status::kSwapFailed: return "swap failed";
    case Status::kCancelled: return "cancelled";
  }
  // Reached only for a value outside the listed enumerators, since the switch has no default.
  return "unknown";
}

std::string_view OperationText(Operation operation) {
  return operation == Operation::kCheck ? kCheckingText : kDownloadingText;
}

std::optional<std::string> DownloadLine(std::uint64_t received, std::optional<std::uint64_t> total) {
  if (!total) return std::nullopt;
  char line[96];
  // Both counts are shown in whole kilobytes, rounded down: 1536 of 4096 bytes reads "1/4 KB".
  std::snprintf(line, sizeof line, "Downloading updates ... %" PRIu64 "/%" PRIu64 " KB", received / 1024,
                *total / 1024);
  return std::string(line);
}

std::optional<int> DownloadPercent(std::uint64_t received, std::optional<std::uint64_t> total) {
  // A length of 0 gives no bar rather than a division by zero.
  if (!total || *total == 0) return std::nullopt;
  // Clamps to 100 when more bytes arrived than the announced length.
  if (received >= *total) return 100;
  // Truncates rather than rounds: 999 of 1000 bytes gives 99.
  return static_cast<int>(received * 100 / *total);
}

SafeExitGate::Hold::~Hold() {
  // A Hold with a null gate has nothing to release.
  if (gate_ == nullptr) return;
  {
    std::lock_guard lock(gate_->mutex_);
    --gate_->holds_;
  }
  // Notifies after the lock is released, so a woken waiter can take the mutex at once.
  gate_->idle_.notify_all();
}

std::optional<SafeExitGate::Hold> SafeExitGate::TryEnter() {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  ++holds_;
  return Hold(this);
}

void SafeExitGate::WaitUntilIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return holds_ == 0; });
  // The close happens under the same lock TryEnter takes, so no new hold can enter between the
  // count reaching zero and the gate closing.
  closed_ = true;
}

bool SafeExitGate::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace orvane::update
