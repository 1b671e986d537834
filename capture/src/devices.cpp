/*
 * Finds Video4Linux capture devices by scanning a folder for "video<N>" character devices and
 * asking each driver for its card name, in device-number order. Two process-wide lists, guarded by
 * one mutex, cache the results: the Direct Show list is sorted by card name, and the Media
 * Foundation list keeps number order. Each list is filled on its first request and kept while
 * non-empty; an empty list is scanned again on every request.
 */
#include <orvane/capture/devices.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::capture {
namespace {

namespace fs = std::filesystem;

// The number N of a "video<N>" entry, or nothing for any other name.
std::optional<unsigned> VideoNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "video";
  // Accepts one to six characters after "video". "video12" gives 12; "video", "video1a" and
  // "video-1" give nothing, because from_chars takes no sign and fails on overflow.
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size() || name.size() > kPrefix.size() + 6) {
    return std::nullopt;
  }
  unsigned number = 0;
  const char* first = name.data() + kPrefix.size();
  const char* last = name.data() + name.size();
  const auto [end, error] = std::from_chars(first, last, number);
  if (error != std::errc() || end != last) return std::nullopt;
  return number;
}

// What the driver reports for a capture device, or nothing when `path` is not one.
std::optional<std::string> QueryCaptureCard(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // Falls back to read-only when a read-write open is refused.
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  v4l2_capability caps{};
  int result;
  do {
    result = ::ioctl(fd, VIDIOC_QUERYCAP, &caps);
  } while (result < 0 && errno == EINTR);
  ::close(fd);
  if (result < 0) return std::nullopt;
  // With V4L2_CAP_DEVICE_CAPS set, device_caps describes this node alone, so a camera's node that
  // cannot capture is skipped.
  const std::uint32_t device_caps = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
  if ((device_caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) == 0) return std::nullopt;
  const auto* card = reinterpret_cast<const char*>(caps.card);
  // The card field is fixed-size and need not hold a terminator; strnlen keeps the read inside it.
  return std::string(card, ::strnlen(card, sizeof caps.card));
}

struct Lists {
  std::mutex mutex;
  std::vector<CaptureDevice> direct_show;
  std::vector<CaptureDevice> media_foundation;
};

Lists& TheLists() {
  static Lists lists;
  return lists;
}

std::vector<CaptureDevice> SortedByName(std::vector<CaptureDevice> devices) {
  std::stable_sort(devices.begin(), devices.end(),
                   [](const CaptureDevice& a, const CaptureDevice& b) { return a.friendly_name < b.friendly_name; });
  return devices;
}

}  // namespace

std::vector<CaptureDevice> ScanVideoDevices(const fs::path& folder) {
  std::vector<std::pair<unsigned, CaptureDevice>> found;
  std::error_code ec;
  // An iteration error ends the scan with what was found so far; a missing folder gives an empty
  // list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto number = VideoNumber(it->path().filename().string());
    if (!number) continue;
    if (auto card = QueryCaptureCard(it->path())) {
      found.push_back({*number, CaptureDevice{std::move(*card), it->path().string()}});
    }
  }
  // Numeric order puts video2 before video10.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CaptureDevice> devices;
  devices.reserve(found.size());
  for (auto& entry : found) devices.push_back(std::move(entry.second));
  return devices;
}

void EnumerateDirectShowDevices() {
  auto devices = SortedByName(ScanVideoDevices());
  auto& lists = TheLists();
  std::lock_guard lock(lists.mutex);
  lists.direct_show = std::move(devices);
}

void EnumerateMediaFoundationDevices() {
  auto devices = ScanVideoDevices();
  auto& lists = TheLists();
  std::lock_guard lock(lists.mutex);
  lists.media_foundation = std::move(devices);
}

std::vector<CaptureDevice> DirectShowDevices() {
  {
    auto& lists = TheLists();
    std::lock_guard lock(lists.mutex);
    // The list is copied out under the lock. The scan runs without it, so two first callers may
    // both scan, and the later one's result stays.
    if (!lists.direct_show.empty()) return lists.direct_show;
  }
  EnumerateDirectShowDevices();
  auto& lists = TheLists();
  std::lock_guard lock(lists.mutex);
  return lists.direct_show;
}

std::vector<CaptureDevice> MediaFoundationDevices() {
  {
    auto& lists = TheLists();
    std::lock_guard lock(lists.mutex);
    if (!lists.media_foundation.empty()) return lists.media_foundation;
  }
  EnumerateMediaFoundationDevices();
  auto& lists = TheLists();
  std::lock_guard lock(lists.mutex);
  return lists.media_foundation;
}

}  // namespace orvane::capture
