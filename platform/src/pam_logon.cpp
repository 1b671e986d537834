/*
 * Checks a user's password against a PAM service without any interactive terminal. The service
 * name comes from the configured PAM folder, which the PAM_WRAPPER variables can redirect, and
 * falls back to a second name when no service file exists. PamCheckPassword runs pam_start,
 * pam_authenticate and then pam_acct_mgmt on one handle and ends it with pam_end. Converse answers
 * the modules' prompts from a ConversationData that points at the password, held in a
 * SecretString.
 */
#include <orvane/platform/pam_logon.hpp>

#include <orvane/platform/data_protection.hpp>
#include <orvane/platform/secret_string.hpp>
#include <orvane/platform/system_log.hpp>

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace orvane::platform {
namespace fs = std::filesystem;
namespace {

const fs::path kSystemServiceFolder = "/etc/pam.d";
const fs::path kVendorServiceFolder = "/usr/lib/pam.d";

bool IsRegularFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reaches Converse through the appdata pointer of pam_conv. It borrows the password, so it must
// not outlive the SecretString in PamCheckPassword.
struct ConversationData {
  const SecretString* password;  // NUL-terminated
};

// Zeroes each answer before freeing it so no copy of the password stays in freed memory. Unset
// entries are null because the array comes from calloc.
void FreeResponses(pam_response* responses, int count) {
  if (responses == nullptr) return;
  for (int i = 0; i < count; ++i) {
    if (responses[i].resp != nullptr) {
      SecureZero(responses[i].resp, std::strlen(responses[i].resp));
      std::free(responses[i].resp);
    }
  }
  std::free(responses);
}

// Answers every password prompt with the password; informational and error messages need no
// answer; anything else (a visible prompt such as a user-name question, binary prompts) ends
// the conversation with an error. PAM takes ownership of the responses and frees them.
int Converse(int count, const pam_message** messages, pam_response** reply,
                        void* data) {
  if (count <= 0 || messages == nullptr || reply == nullptr || data == nullptr) {
    return PAM_CONV_ERR;
  }
  *reply = nullptr;
  const auto* conversation = static_cast<const ConversationData*>(data);
  auto* responses =
      static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (responses == nullptr) return PAM_BUF_ERR;

  for (int i = 0; i < count; ++i) {
    const pam_message* message = messages[i];
    if (message == nullptr) {
      FreeResponses(responses, count);
      return PAM_CONV_ERR;
    }
    switch (message->msg_style) {
      case PAM_PROMPT_ECHO_OFF: {
        const SecretString& password = *conversation->password;
        // The extra byte carries the terminating NUL from c_str, so a 5-byte password takes a
        // 6-byte answer.
        auto* answer = static_cast<char*>(std::malloc(password.size() + 1));
        if (answer == nullptr) {
          FreeResponses(responses, count);
          return PAM_BUF_ERR;
        }
        std::memcpy(answer, password.c_str(), password.size() + 1);
        responses[i].resp = answer;
        break;
      }
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        break;
      default:
        FreeResponses(responses, count);
        return PAM_CONV_ERR;
    }
  }
  *reply = responses;
  return PAM_SUCCESS;
}

}  // namespace

// The override folder is used only when PAM_WRAPPER is exactly "1" and PAM_WRAPPER_SERVICE_DIR is
// non-empty. PAM_WRAPPER=1 with an empty folder still gives /etc/pam.d.
fs::path PamServiceFolder() {
  const char* wrapped = std::getenv("PAM_WRAPPER");
  const char* folder = std::getenv("PAM_WRAPPER_SERVICE_DIR");
  if (wrapped != nullptr && std::string_view(wrapped) == "1" && folder != nullptr &&
      *folder != '\0') {
    return fs::path(folder);
  }
  return kSystemServiceFolder;
}

// Picks kLogonService when its file exists in the folder, or, for /etc/pam.d, in /usr/lib/pam.d.
// In any other case, including a redirected folder without the file, it picks
// kFallbackLogonService. The file's contents are not checked.
std::string LogonServiceName(const fs::path& service_folder) {
  const std::string name(kLogonService);
  if (IsRegularFile(service_folder / name)) return name;
  // Linux-PAM also reads the distribution's defaults when /etc/pam.d has no such file.
  if (service_folder == kSystemServiceFolder && IsRegularFile(kVendorServiceFolder / name)) {
    return name;
  }
  return std::string(kFallbackLogonService);
}

std::string LogonServiceName() { return LogonServiceName(PamServiceFolder()); }

bool PamCheckPassword(std::string_view service, std::string_view user,
                      std::string_view password) {
  if (service.empty() || user.empty()) return false;
  // An embedded NUL would cut the C strings handed to PAM, so a different user or password than
  // the one given would be checked.
  if (service.find('\0') != std::string_view::npos || user.find('\0') != std::string_view::npos ||
      password.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string service_name(service);
  const std::string user_name(user);
  const SecretString secret(password);
  ConversationData data{&secret};
  // Both the conversation and its data live on this stack frame, and pam_end below runs before the
  // function returns.
  const pam_conv conversation{&Converse, &data};

  pam_handle_t* handle = nullptr;
  int status = pam_start(service_name.c_str(), user_name.c_str(), &conversation, &handle);
  if (status != PAM_SUCCESS) {
    LogAuth(LogLevel::kError, "orvane-pam",
            "PAM service " + service_name + " could not start for " + user_name + ": " +
                pam_strerror(handle, status));
    // Only a handle that pam_start actually set is ended.
    if (handle != nullptr) pam_end(handle, status);
    return false;
  }
  status = pam_authenticate(handle, PAM_SILENT);
  const char* step = "authentication";
  // The account check runs only after a successful authentication. step records which of the two
  // produced the failing status, for the log.
  if (status == PAM_SUCCESS) {
    status = pam_acct_mgmt(handle, PAM_SILENT);
    step = "account check";
  }
  if (status != PAM_SUCCESS) {
    LogAuth(LogLevel::kWarning, "orvane-pam",
            "PAM " + std::string(step) + " of " + user_name + " (service " + service_name +
                ") failed: " + pam_strerror(handle, status));
  }
  pam_end(handle, status);
  return status == PAM_SUCCESS;
}

bool PamCheckPassword(std::string_view user, std::string_view password) {
  return PamCheckPassword(LogonServiceName(), user, password);
}

}  // namespace orvane::platform
