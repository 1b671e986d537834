// pam_orvane: face logon for Linux-PAM. Recognises the account being authenticated at the
// camera with the registered logon module and hands its stored password to the rest of the
// stack as PAM_AUTHTOK, so that pam_unix (try_first_pass) verifies it and the login keyring
// opens as with a typed password.
//
// Results: PAM_SUCCESS only when the face recognised is PAM_USER's and its stored password
// was handed over; PAM_AUTH_ERR when the watch decided against it (another face, none in
// time); PAM_AUTHINFO_UNAVAIL whenever face logon could not decide (remote session, lid
// closed, no camera, dark frames, account not registered, a caller that is not root, any
// failure of the recognition path). Arguments: sysroot=DIR, camera=SOURCE, timeout=SECONDS,
// debug. Nothing is read from the environment.
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <sys/auxv.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <orvane/capture/capture.hpp>
#include <orvane/config/settings.hpp>
#include <orvane/platform/accounts.hpp>
#include <span>
#include <string>

#include "camera_watch.hpp"
#include "preflight.hpp"

#ifdef ORVANE_HAVE_LOGIND
#include <systemd/sd-login.h>
#endif

namespace orvane::pam {
namespace {

// One authentication: the handle, its flags and options, and how it reports.
class Attempt {
 public:
  Attempt(pam_handle_t* handle, int flags, ModuleOptions options)
      : handle_(handle), silent_((flags & PAM_SILENT) != 0), options_(std::move(options)) {}

  int Run();

 private:
  void Tell(const std::string& text) const {
    if (!silent_) pam_info(handle_, "%s", text.c_str());
  }
  void Log(int priority, const std::string& text) const {
    pam_syslog(handle_, priority, "%s", text.c_str());
  }
  // A face logon that cannot decide here: the stack goes on to the password.
  int Skip(const std::string& why) const {
    Log(LOG_INFO, "skipped for " + user_ + ": " + why);
    Tell("Face logon skipped: " + why + ".");
    return PAM_AUTHINFO_UNAVAIL;
  }
  std::string Item(int type) const {
    const void* value = nullptr;
    if (pam_get_item(handle_, type, &value) != PAM_SUCCESS || value == nullptr) return {};
    return static_cast<const char*>(value);
  }
  std::optional<std::string> RemoteReason() const;
  int HandOver(WatchResult& result);

  pam_handle_t* handle_;
  bool silent_;
  ModuleOptions options_;
  std::string user_;
};

std::optional<std::string> Attempt::RemoteReason() const {
  if (const std::string rhost = Item(PAM_RHOST); IsRemoteHost(rhost)) return "remote session from " + rhost;
#ifdef ORVANE_HAVE_LOGIND
  // A system root of its own (tests) is not this machine's sessions.
  if (options_.sysroot == "/") {
    char* session = nullptr;
    if (sd_pid_get_session(0, &session) >= 0 && session != nullptr) {
      const bool remote = sd_session_is_remote(session) > 0;
      std::free(session);
      if (remote) return std::string("remote session (logind)");
    }
  }
#endif
  // A last hint only: a variable can make the module step aside, never make it act.
  for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) {
    if (pam_getenv(handle_, name) != nullptr || std::getenv(name) != nullptr)
      return std::string("SSH session");
  }
  return std::nullopt;
}

int Attempt::HandOver(WatchResult& result) {
  const int set = pam_set_item(handle_, PAM_AUTHTOK, result.password.c_str());
  result.password.clear();
  if (set != PAM_SUCCESS) {
    Log(LOG_ERR, "could not hand the password of " + user_ + " on: " + pam_strerror(handle_, set));
    return PAM_AUTHINFO_UNAVAIL;
  }
  Log(LOG_NOTICE, "face recognised for " + user_ + ": password handed to the stack");
  Tell("Face recognised.");
  return PAM_SUCCESS;
}

int Attempt::Run() {
  for (const std::string& argument : options_.unknown)
    Log(LOG_WARNING, "unknown argument ignored: " + argument);
  const char* user = nullptr;
  const int got = pam_get_user(handle_, &user, nullptr);
  if (got == PAM_CONV_AGAIN) return PAM_INCOMPLETE;
  if (got != PAM_SUCCESS || user == nullptr || *user == '\0') {
    Log(LOG_ERR, std::string("cannot tell the user: ") + pam_strerror(handle_, got));
    return PAM_AUTHINFO_UNAVAIL;
  }
  user_ = user;
  for (const std::string& argument : options_.invalid) {
    Log(LOG_ERR, "bad argument in the service file: " + argument);
    Tell("Face logon skipped: it is not set up correctly.");
    return PAM_AUTHINFO_UNAVAIL;
  }

  // A set-user-id caller (sudo, su) cannot hand its test hooks to the child: the child's
  // reads of ORVANE_* ignore the environment there, as they must.
  if (getauxval(AT_SECURE) != 0 && (options_.sysroot != "/" || !options_.camera.empty())) {
    return Skip("sysroot= and camera= are for tests and do not work in set-user-id programs");
  }
  if (const auto remote = RemoteReason()) return Skip(*remote);

  const auto file = ConfigFolderUnder(options_.sysroot) / "config.xml";
  if (::access(file.c_str(), F_OK) != 0 && errno != EACCES)
    return Skip("Orvane is not set up on this computer");
  if (::access(file.c_str(), R_OK) != 0) {
    return Skip("this program runs as uid " + std::to_string(::geteuid()) +
                " and cannot read Orvane's configuration (root only)");
  }
  xml::XMLDocument document(file);
  const std::string service = Item(PAM_SERVICE);
  const auto scenario = ScenarioOfService(document, service);
  if (const auto refusal = CheckAccount(document, user_, platform::ComputerName(), scenario)) {
    return Skip(std::string(RefusalText(*refusal)));
  }
  const auto configured = config::ConfigElement(document).FindVariable(capture::kCameraSourceSetting);
  const bool externalCamera = !options_.camera.empty() || (configured && !configured->GetValue().empty());
  if (!externalCamera && LidClosed(options_.sysroot)) return Skip("the lid is closed");

  Tell("Looking for your face\xe2\x80\xa6");
  if (options_.debug) Log(LOG_DEBUG, "watching for " + user_ + " (service " + service + ")");
  WatchResult result = WatchForFace({options_.sysroot, options_.camera, scenario, options_.timeLimit});
  switch (result.outcome) {
    case WatchOutcome::kRecognised:
      if (result.user != user_ || !IsLocalDomain(result.domain, platform::ComputerName())) {
        result.password.clear();
        Log(LOG_NOTICE,
            "refused for " + user_ + ": the face recognised is " + result.domain + "\\" + result.user);
        Tell("Face not recognised as " + user_ + ".");
        return PAM_AUTH_ERR;
      }
      return HandOver(result);
    case WatchOutcome::kTimedOut:
      Log(LOG_NOTICE, "refused for " + user_ + ": no face recognised within the time limit");
      Tell("Face not recognised.");
      return PAM_AUTH_ERR;
    case WatchOutcome::kNoCamera: return Skip("no camera is available");
    case WatchOutcome::kDark:
      return Skip("the camera sees only darkness (covered lens, or infrared light off)");
    case WatchOutcome::kNotOffered: return Skip("the logon module does not take part here");
    case WatchOutcome::kFailed:
    case WatchOutcome::kCrashed:
      Log(LOG_ERR, "failed for " + user_ + ": " + result.detail);
      Tell("Face logon failed.");
      return PAM_AUTHINFO_UNAVAIL;
  }
  return PAM_AUTHINFO_UNAVAIL;
}

}  // namespace
}  // namespace orvane::pam

#define PAM_ORVANE_EXPORT __attribute__((visibility("default")))

extern "C" {

PAM_ORVANE_EXPORT int pam_sm_authenticate(pam_handle_t* handle, int flags, int argc, const char** argv) {
  // Nothing may escape into the caller: an exception here is a failure to decide.
  try {
    orvane::pam::Attempt attempt(
        handle, flags,
        orvane::pam::ParseModuleOptions(std::span<const char* const>(argv, argc > 0 ? argc : 0)));
    return attempt.Run();
  } catch (const std::exception& e) {
    pam_syslog(handle, LOG_ERR, "failed: %s", e.what());
  } catch (...) {
    pam_syslog(handle, LOG_ERR, "failed");
  }
  return PAM_AUTHINFO_UNAVAIL;
}

// An authentication-only module: credentials are the password modules' business.
PAM_ORVANE_EXPORT int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }
PAM_ORVANE_EXPORT int pam_sm_acct_mgmt(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }
PAM_ORVANE_EXPORT int pam_sm_open_session(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }
PAM_ORVANE_EXPORT int pam_sm_close_session(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }
PAM_ORVANE_EXPORT int pam_sm_chauthtok(pam_handle_t*, int, int, const char**) { return PAM_SERVICE_ERR; }

}  // extern "C"
