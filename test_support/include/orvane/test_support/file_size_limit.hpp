#pragma once
// A file that cannot be written whole: while the object lives, this process (and the programs
// it starts) may not make a file larger than the limit. A write past it fails with EFBIG
// instead of raising SIGXFSZ. Root cannot bypass the limit, so tests of failed saves use it
// where a read-only folder would not stop root.
#include <sys/resource.h>

#include <csignal>

namespace orvane::test_support {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    active_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    if (!active_) std::signal(SIGXFSZ, previous_);
  }
  ~FileSizeLimit() {
    if (!active_) return;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // Whether the limit is in force (tests assert it before they rely on it).
  [[nodiscard]] bool Active() const { return active_; }

 private:
  struct rlimit saved_ {};
  void (*previous_)(int) = SIG_DFL;
  bool active_ = false;
};

}  // namespace orvane::test_support
