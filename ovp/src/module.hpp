#pragma once
// Module-wide state of the logon module: whether anything of it is still in use.
//
// Every live tile, every reference that callers hold on the class object or the provider
// beyond its own, every server lock and every recognition thread that has not been joined
// counts. The module may be unloaded only while the count is zero.
#include <atomic>

namespace orvane::ovp {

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
