#pragma once
// The face watch of the PAM module, run in a child process of the caller.
//
// The caller is sudo, su, polkit's helper or a display manager: nothing in the recognition
// path (OpenCV, the logon module and its threads, a camera driver) may crash it, leak into it
// or outlive the attempt. So the module forks; the child opens the camera, loads the registered
// logon module through the host library, watches for at most the time limit and writes one
// result into a pipe (it keeps only that pipe and its standard streams of what the caller had
// open); the parent waits for the result, kills a child that overruns the limit
// and reaps it. A child that dies gives kCrashed. No thread, descriptor or camera of the
// attempt is left in the caller.
#include <chrono>
#include <filesystem>
#include <orvane/platform/credential_provider.hpp>
#include <orvane/platform/secret_string.hpp>
#include <string>

namespace orvane::pam {

struct WatchRequest {
  std::filesystem::path sysroot = "/";
  std::string camera;  // empty: the configured camera
  platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = platform::CPUS_LOGON;
  std::chrono::milliseconds timeLimit{5000};
};

enum class WatchOutcome : char {
  kRecognised = 'R',  // a face was recognised: user, domain and password are filled
  kNoCamera = 'C',    // no camera opened or it gave no frame
  kDark = 'D',        // the camera gives only dark frames
  kTimedOut = 'T',    // no face recognised within the time limit
  kNotOffered = 'N',  // the logon module does not take part in this scenario
  kFailed = 'F',      // the logon module failed (not installed, bad serialization, ...)
  kCrashed = 'X',     // the child died or overran its time limit
};

struct WatchResult {
  WatchOutcome outcome = WatchOutcome::kFailed;
  std::string detail;  // for the log
  std::string user;    // kRecognised: the recognised account (UTF-8)
  std::string domain;
  platform::SecretString password;  // kRecognised: the stored password, cleared when it goes
};

// Runs the watch in a child and returns its result. The caller's own time: the limit plus a
// few seconds to load and unload the module.
WatchResult WatchForFace(const WatchRequest& request);

// The child's side, exposed for tests: the watch in this process.
WatchResult WatchInThisProcess(const WatchRequest& request);

// True for a frame too dark to find a face in (an infrared camera without its emitter, a
// covered lens): its mean brightness is below 8 of 255.
bool IsDarkFrame(double meanBrightness);

}  // namespace orvane::pam
