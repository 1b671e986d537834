#pragma once
// The two camera device lists that the settings offer for the "Direct Show" and
// "Media Foundation" capture modes.
//
// On this platform both are lists of Video4Linux capture devices (/dev/video*): a device node
// that reports video capture among its capabilities. A device's friendly name is its driver's
// card name. The lists are process-wide, built on first use (or by an explicit Enumerate call)
// and not refreshed while they hold devices: a camera plugged in later appears after a restart,
// or as soon as it is the first one (an empty list is built again when it is asked for).
//
//   Direct Show list:      sorted by friendly name (byte order, stable), ties in device order
//   Media Foundation list: in device order (/dev/video0, /dev/video1, ..., by number)
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::capture {

struct CaptureDevice {
  std::string friendly_name;  // the driver's card name, UTF-8; empty when unreadable
  std::string path;           // the device node, e.g. "/dev/video0" (the symbolic link)

  friend bool operator==(const CaptureDevice&, const CaptureDevice&) = default;
};

// Rebuilds a list (the Direct Show list from scratch; the Media Foundation list emptied first).
void EnumerateDirectShowDevices();
void EnumerateMediaFoundationDevices();

// Copies of the lists, each built first when it is empty.
std::vector<CaptureDevice> DirectShowDevices();
std::vector<CaptureDevice> MediaFoundationDevices();

// The capture devices in `folder` (normally /dev), in device order. Entries that are not
// character devices named video<N>, cannot be opened, or do not capture video are left out.
std::vector<CaptureDevice> ScanVideoDevices(const std::filesystem::path& folder = "/dev");

}  // namespace orvane::capture
