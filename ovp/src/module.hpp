#pragma once
// Module-wide state of the logon module: whether anything of it is still in use, and its lines
// in the system log.
//
// The count holds every live tile and every recognition thread that has not been joined.
// The module may be unloaded only when, beyond the tiles that only the provider itself holds,
// nothing is counted, and neither the class object nor the provider is referenced beyond its
// own reference, and no server lock is held (see CanUnloadNow).
#include <orvane/platform/system_log.hpp>

#include <atomic>
#include <string_view>

namespace orvane::ovp {

// How the module names itself in the system log.
inline constexpr std::string_view kLogComponent = "orvane-ovp";

// One line of the module in the system log: a decision or a failure, never a password.
inline void LogModule(platform::LogLevel level, std::string_view message) {
  platform::LogAuth(level, kLogComponent, message);
}

class ModuleUsage {
 public:
  static void Acquire() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  static void Release() noexcept { count_.fetch_sub(1, std::memory_order_acq_rel); }
  [[nodiscard]] static long Count() noexcept { return count_.load(std::memory_order_acquire); }

 private:
  static inline std::atomic<long> count_{0};
};

// Holds one unit of module usage for its lifetime.
class ModuleUsageHold {
 public:
  ModuleUsageHold() noexcept { ModuleUsage::Acquire(); }
  ~ModuleUsageHold() { ModuleUsage::Release(); }
  ModuleUsageHold(const ModuleUsageHold&) noexcept { ModuleUsage::Acquire(); }
  ModuleUsageHold& operator=(const ModuleUsageHold&) noexcept = default;
};

}  // namespace orvane::ovp
