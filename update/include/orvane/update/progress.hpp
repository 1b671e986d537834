#pragma once
// How an update reports progress and learns of a cancellation, and how the application tells
// it when the process may end.
//
// The management application implements Progress with its progress dialog ("Update Process",
// "Updating Orvane", the download line, Cancel): Begin opens it for one operation, Downloaded
// moves it, End closes it. All three and CancelRequested are called on the update's own thread.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::update {

struct Outcome;

inline constexpr std::string_view kDialogTitle = "Update Process";
inline constexpr std::string_view kMainInstruction = "Updating Orvane";
inline constexpr std::string_view kCheckingText = "Checking for updates...";
inline constexpr std::string_view kDownloadingText = "Downloading updates...";
inline constexpr std::string_view kUpdatedMessage = "Orvane is updated.";

enum class Operation { kCheck, kFullUpdate, kDifferentialUpdate };

// The dialog's content text when an operation starts.
std::string_view OperationText(Operation operation);
// "Downloading updates ... R/T KB" (kilobytes rounded down); nothing when the total is unknown.
std::optional<std::string> DownloadLine(std::uint64_t received, std::optional<std::uint64_t> total);
// received * 100 / total, at most 100; nothing when the total is unknown or 0.
std::optional<int> DownloadPercent(std::uint64_t received, std::optional<std::uint64_t> total);

class Progress {
 public:
  virtual ~Progress() = default;
  virtual void Begin(Operation /*operation*/) {}
  // After each piece received; `total` is the announced length when there is one.
  virtual void Downloaded(std::uint64_t /*received*/, std::optional<std::uint64_t> /*total*/) {}
  virtual void End(Operation /*operation*/, const Outcome& /*outcome*/) {}
  // Polled between pieces; true stops the operation with Status::kCancelled.
  virtual bool CancelRequested() { return false; }
};

// Tells the update when ending the process is safe. The application holds a Hold across every
// open dialog, save and training; after an update the update thread calls WaitUntilIdle, which
// returns once no Hold is alive and closes the gate, so nothing new starts before the process
// ends with "Orvane is updated.". Thread-safe.
class SafeExitGate {
 public:
  class Hold {
   public:
    Hold(Hold&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class SafeExitGate;
    explicit Hold(SafeExitGate* gate) : gate_(gate) {}
    SafeExitGate* gate_;
  };

  // A hold while the gate is open; nothing once an update has closed it (the caller then
  // leaves the dialog, save or training unstarted).
  std::optional<Hold> TryEnter();
  // Blocks until no hold is alive, then closes the gate.
  void WaitUntilIdle();
  [[nodiscard]] bool Closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  int holds_ = 0;
  bool closed_ = false;
};

}  // namespace orvane::update
