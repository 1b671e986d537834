// The real device layer: a Video4Linux node opened through libv4l2.
#include <orvane/capture/v4l2.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <libv4l2.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

namespace orvane::capture {
namespace {

// Owns one descriptor that libv4l2 has taken over and releases it with v4l2_close on destruction;
// copying is deleted so that only one object ever closes it.
class Libv4l2Device final : public VideoDevice {
 public:
  explicit Libv4l2Device(int fd) : fd_(fd) {}
  Libv4l2Device(const Libv4l2Device&) = delete;
  Libv4l2Device& operator=(const Libv4l2Device&) = delete;
  ~Libv4l2Device() override { ::v4l2_close(fd_); }

  // Retries while a signal interrupts the call (EINTR); any other failure returns -1 with errno
  // left as the call set it.
  int Ioctl(unsigned long request, void* arg) override {
    int result;
    do {
      result = ::v4l2_ioctl(fd_, request, arg);
    } while (result < 0 && errno == EINTR);
    return result;
  }

  void* Map(std::size_t length, std::int64_t offset) override {
    void* address = ::v4l2_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, offset);
    // Failure is reported as nullptr rather than MAP_FAILED, so callers test one value.
    return address == MAP_FAILED ? nullptr : address;
  }

  void Unmap(void* address, std::size_t length) override { ::v4l2_munmap(address, length); }

  PollResult Poll(std::chrono::milliseconds timeout) override {
    pollfd entry{fd_, POLLIN, 0};
    // poll takes an int, so longer limits are clamped: a timeout of 3,000,000,000 ms becomes
    // 2147483647 ms.
    const auto limit = static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX));
    int result;
    do {
      result = ::poll(&entry, 1, limit);
    } while (result < 0 && errno == EINTR);
    // Error, hang-up or invalid-descriptor flags count as failure even when poll returned a
    // positive count, so a removed device reads as kFailed rather than kReady.
    if (result < 0 || (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return PollResult::kFailed;
    return result == 0 ? PollResult::kTimedOut : PollResult::kReady;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<VideoDevice> OpenVideoDevice(const std::string& path, Conversion conversion) {
  // Non-blocking: every wait for a frame goes through Poll, with its time limit.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // kNone sets V4L2_DISABLE_CONVERSION so the device's own formats pass through; any other choice
  // leaves libv4l2 free to convert.
  const int flags = conversion == Conversion::kNone ? V4L2_DISABLE_CONVERSION : 0;
  if (::v4l2_fd_open(fd, flags) < 0) {
    // errno is saved across close so that the caller still sees why libv4l2 refused the device.
    const int error = errno;
    ::close(fd);  // left open by libv4l2 when it refuses the device
    errno = error;
    return nullptr;
  }
  return std::make_unique<Libv4l2Device>(fd);
}

}  // namespace orvane::capture
