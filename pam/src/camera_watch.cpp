#include "camera_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <orvane/capture/capture.hpp>
#include <orvane/config/config.hpp>
#include <orvane/credentials/packed_credentials.hpp>
#include <orvane/host/host.hpp>
#include <orvane/ovp/registration.hpp>
#include <orvane/platform/lsa.hpp>
#include <orvane/xml/xml.hpp>
#include <vector>

extern char** environ;

namespace orvane::pam {
namespace {

using Clock = std::chrono::steady_clock;
// Time to load the logon module and its models, and to unload them, on top of the watch.
constexpr std::chrono::milliseconds kGrace{5000};
constexpr int kFramesToTry = 3;

// The child's environment: no ORVANE_* variable of the caller survives; the module's own
// arguments are the only source of the system root and the camera.
void SetChildEnvironment(const WatchRequest& request) {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("ORVANE_")) names.emplace_back(text.substr(0, text.find('=')));
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
  if (request.sysroot != "/") ::setenv("ORVANE_SYSROOT", request.sysroot.c_str(), 1);
  if (!request.camera.empty()) ::setenv("ORVANE_CAMERA", request.camera.c_str(), 1);
}

// Opens the camera and looks at a few frames: none, or only dark ones, end the watch early.
std::optional<WatchResult> CheckCamera() {
  auto document = config::LoadConfigurationCopy();
  auto source = capture::OpenCaptureSource(*document);
  bool anyFrame = false;
  double brightest = 0;
  for (int i = 0; i < kFramesToTry && source; ++i) {
    const auto frame = capture::GrabFrame(*source);
    if (!frame || frame->empty()) continue;
    anyFrame = true;
    const cv::Scalar mean = cv::mean(*frame);
    brightest = std::max(brightest, (mean[0] + mean[1] + mean[2]) / 3.0);
    if (!IsDarkFrame(brightest)) break;
  }
  capture::CloseCaptureSource(std::move(source));
  if (!anyFrame)
    return WatchResult{WatchOutcome::kNoCamera, "no camera opened or it gave no frame", {}, {}, {}};
  if (IsDarkFrame(brightest)) {
    return WatchResult{WatchOutcome::kDark, "the camera gives only dark frames", {}, {}, {}};
  }
  return std::nullopt;
}

// The recognised account and its password from the finished serialization.
WatchResult ReadSerialization(const host::HostResult& shown,
                              platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario) {
  WatchResult result;
  credentials::UserCredentials returned;
  if (scenario == platform::CPUS_CREDUI) {
    if (credentials::UnpackAuthenticationBuffer(shown.packed, returned) != credentials::UnpackResult::Ok) {
      return WatchResult{WatchOutcome::kFailed, "the credentials could not be unpacked", {}, {}, {}};
    }
    credentials::SplitQualifiedUserName(returned);
  } else {
    auto logon = platform::UnpackInteractiveLogon(std::as_bytes(std::span(shown.packed)));
    if (!logon) return WatchResult{WatchOutcome::kFailed, "the logon could not be unpacked", {}, {}, {}};
    returned.domain = std::move(logon->domain);
    returned.user_name = std::move(logon->user);
    returned.password = std::move(logon->password);
  }
  result.user = xml::WideToUtf8(returned.user_name);
  result.domain = xml::WideToUtf8(returned.domain);
  if (!platform::SecretUtf16ToUtf8(returned.password.view(), result.password,
                                   platform::UnpairedSurrogate::kRefuse)) {
    return WatchResult{WatchOutcome::kFailed, "the stored password is not valid text", {}, {}, {}};
  }
  result.outcome = WatchOutcome::kRecognised;
  return result;
}

// One result as bytes: the outcome, then detail, user, domain and password, each ended by NUL.
platform::SecretString Encode(const WatchResult& result) {
  platform::SecretString bytes;
  bytes.push_back(static_cast<char>(result.outcome));
  for (std::string_view part : {std::string_view(result.detail), std::string_view(result.user),
                                std::string_view(result.domain), result.password.view()}) {
    bytes.append(part);
    bytes.push_back('\0');
  }
  return bytes;
}

std::optional<WatchResult> Decode(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  WatchResult result;
  result.outcome = static_cast<WatchOutcome>(bytes.front());
  bytes.remove_prefix(1);
  std::string_view parts[4];
  for (std::string_view& part : parts) {
    const std::size_t end = bytes.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    part = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
  }
  if (!bytes.empty()) return std::nullopt;
  switch (result.outcome) {
    case WatchOutcome::kRecognised:
    case WatchOutcome::kNoCamera:
    case WatchOutcome::kDark:
    case WatchOutcome::kTimedOut:
    case WatchOutcome::kNotOffered:
    case WatchOutcome::kFailed: break;
    default: return std::nullopt;
  }
  result.detail = parts[0];
  result.user = parts[1];
  result.domain = parts[2];
  result.password.assign(parts[3]);
  return result;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The child's temporary files go to a private folder (mode 0700) inside the configuration
// folder, so the module writes nothing elsewhere. The parent makes it and removes it after the
// child has ended, however it ended (a killed child cleans nothing up).
class ChildTempDir {
 public:
  explicit ChildTempDir(const std::filesystem::path& configFolder) {
    std::string pattern = (configFolder / "pam-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  ~ChildTempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ChildTempDir(const ChildTempDir&) = delete;
  ChildTempDir& operator=(const ChildTempDir&) = delete;

 private:
  std::filesystem::path path_;
};

// Closes every descriptor from `first` up, in this process.
void CloseDescriptorsFrom(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  // A kernel without close_range (before 5.9): the descriptors /proc lists, gathered before any
  // is closed so that the listing's own descriptor stays valid while it is read.
  std::vector<int> open;
  if (DIR* listing = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd >= first && fd != own && fd <= INT_MAX) {
        open.push_back(static_cast<int>(fd));
      }
    }
    ::closedir(listing);
  } else {
    // No /proc either: every number the descriptor limit allows.
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (limit > 0 ? std::min(limit, 1L << 20) : 1024); ++fd) {
      open.push_back(static_cast<int>(fd));
    }
  }
  for (const int fd : open) ::close(fd);
}

// The child keeps its standard streams and the result pipe, moved to descriptor 3; whatever
// else the caller had open (a display manager's sockets, sudo's terminal, files) is closed, so
// that the recognition path can neither use nor hold it. Returns the pipe's descriptor.
int KeepOnlyResultPipe(int fd) {
  constexpr int kPipe = 3;
  if (fd != kPipe) {
    if (::dup2(fd, kPipe) < 0) return fd;  // cannot move it: leave everything as it is
    ::close(fd);
  }
  CloseDescriptorsFrom(kPipe + 1);
  return kPipe;
}

[[noreturn]] void RunChild(int pipeFd, const WatchRequest& request, const std::filesystem::path& temp) {
  const int fd = KeepOnlyResultPipe(pipeFd);
  // The child holds a clear password: no core dump, no tracing by the caller's user; it dies
  // with its parent.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  platform::ProtectProcessSecrets();
  int status = 1;
  try {
    SetChildEnvironment(request);
    if (!temp.empty()) ::setenv("TMPDIR", temp.c_str(), 1);
    const WatchResult result = WatchInThisProcess(request);
    status = WriteAll(fd, Encode(result).view()) ? 0 : 1;
  } catch (...) {
    status = 1;
  }
  // _exit: the caller's atexit handlers and stdio buffers belong to the caller.
  ::_exit(status);
}

WatchResult Crashed(std::string detail) {
  return WatchResult{WatchOutcome::kCrashed, std::move(detail), {}, {}, {}};
}

// Reads the child's result until it closes the pipe or the deadline passes.
std::optional<platform::SecretString> ReadResult(int fd, Clock::time_point deadline) {
  platform::SecretString bytes;
  char buffer[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      platform::SecureZero(buffer, sizeof buffer);
      return std::nullopt;
    }
    pollfd watch{fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  platform::SecureZero(buffer, sizeof buffer);
  return bytes;
}

// Waits for the child to end until the deadline, then kills it. The exit status, or nothing
// when the caller reaped it first (a SIGCHLD handler of its own) or it had to be killed.
std::optional<int> Reap(pid_t child, Clock::time_point deadline, bool& killed) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      killed = true;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    ::usleep(10'000);
  }
}

}  // namespace

bool IsDarkFrame(double meanBrightness) { return meanBrightness < 8.0; }

WatchResult WatchInThisProcess(const WatchRequest& request) {
  const auto started = Clock::now();
  if (auto early = CheckCamera()) return std::move(*early);

  host::HostOptions options;
  options.scenario = request.scenario;
  options.provider = ovp::kProviderClsid;
  options.handBack = true;
  const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  options.timeLimit = std::max(request.timeLimit - used, std::chrono::milliseconds(1));
  const host::HostResult shown = host::ShowCredentialProvider(options);
  switch (shown.outcome) {
    case host::Outcome::kCredentialsReturned: return ReadSerialization(shown, request.scenario);
    case host::Outcome::kTimedOut: return WatchResult{WatchOutcome::kTimedOut, "", {}, {}, {}};
    case host::Outcome::kNotOffered:
      return WatchResult{
          WatchOutcome::kNotOffered, std::string(host::OutcomeText(shown.outcome)), {}, {}, {}};
    default:
      return WatchResult{WatchOutcome::kFailed, std::string(host::OutcomeText(shown.outcome)), {}, {}, {}};
  }
}

WatchResult WatchForFace(const WatchRequest& request) {
  const ChildTempDir temp(request.sysroot / "var" / "lib" / "orvane");  // removed after the reaping
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Crashed(std::string("pipe: ") + std::strerror(errno));
  const auto deadline = Clock::now() + request.timeLimit + kGrace;
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return Crashed(std::string("fork: ") + std::strerror(error));
  }
  if (child == 0) {
    ::close(ends[0]);
    RunChild(ends[1], request, temp.path());
  }
  ::close(ends[1]);
  auto bytes = ReadResult(ends[0], deadline);
  ::close(ends[0]);
  bool killed = false;
  const std::optional<int> status = Reap(child, bytes ? deadline : Clock::now(), killed);
  if (killed || !bytes) return Crashed("the watch overran its time limit and was stopped");
  if (status && !(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
    return Crashed(WIFSIGNALED(*status)
                       ? "the watch died of signal " + std::to_string(WTERMSIG(*status))
                       : "the watch failed (exit status " + std::to_string(WEXITSTATUS(*status)) + ")");
  }
  auto result = Decode(bytes->view());
  if (!result) return Crashed("the watch gave no readable result");
  return std::move(*result);
}

}  // namespace orvane::pam
