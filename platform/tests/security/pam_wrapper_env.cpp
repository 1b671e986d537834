// Running a test program under pam_wrapper with a private PAM service folder and password file
// (see pam_test_env.hpp).
#include "pam_test_env.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>

namespace orvane::pamtest {
namespace fs = std::filesystem;
namespace {

constexpr const char* kFolderVariable = "ORVANE_PAM_TEST_DIR";

bool Wrapped() {
  const char* wrapped = std::getenv("PAM_WRAPPER");
  const char* folder = std::getenv(kFolderVariable);
  return wrapped != nullptr && std::string_view(wrapped) == "1" && folder != nullptr;
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

fs::path MakeServiceFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  pattern += "/orvane-pam-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  const fs::path folder = pattern;
  const fs::path passdb = folder / "passdb";
  const std::string matrix = std::string(ORVANE_PAM_MATRIX_MODULE) + " passdb=" + passdb.string();

  std::string users;
  users += std::string(kUser) + ":" + std::string(kPassword) + ":orvane\n";
  users += std::string(kDisabledUser) + ":" + std::string(kDisabledPassword) + ":elsewhere\n";
  users += std::string(kUnicodeUser) + ":" + std::string(kUnicodePassword) + ":orvane\n";
  users += std::string(kLoginUser) + ":" + std::string(kLoginPassword) + ":login\n";
  WriteFile(passdb, users);

  const std::string both = "auth required " + matrix + "\naccount required " + matrix + "\n";
  WriteFile(folder / "orvane", both);
  WriteFile(folder / "login", both);
  WriteFile(folder / std::string(kLockedService),
            "auth required " + matrix + "\naccount required pam_deny.so\n");
  // What PAM falls back to for a service without a file.
  WriteFile(folder / "other", "auth required pam_deny.so\naccount required pam_deny.so\n");
  WriteFile(folder / std::string(kEchoService),
            "auth required " + matrix + " echo\naccount required pam_permit.so\n");
  return folder;
}

void AppendOption(const char* variable, const std::string& option) {
  const char* current = std::getenv(variable);
  std::string value = (current != nullptr && *current != '\0') ? std::string(current) + ":" : "";
  value += option;
  ::setenv(variable, value.c_str(), 1);
}

// Starts this program again with pam_wrapper preloaded. Returns only when that fails.
int RunUnderPamWrapper(char** argv) {
  fs::path folder;
  try {
    folder = MakeServiceFolder();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot prepare the PAM test folder: %s\n", e.what());
    return 1;
  }
  ::setenv(kFolderVariable, folder.c_str(), 1);
  ::setenv("PAM_WRAPPER", "1", 1);
  ::setenv("PAM_WRAPPER_SERVICE_DIR", folder.c_str(), 1);
  // Deep binding clashes with the sanitizers' interceptors; pam_matrix does not need it.
  // (Debian's pam_wrapper 1.1.4 reads the variable under uid_wrapper's name.)
  ::setenv("PAM_WRAPPER_DISABLE_DEEPBIND", "1", 1);
  ::setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
  // AddressSanitizer wants to be first in the library list; here the wrapper comes first.
  AppendOption("ASAN_OPTIONS", "verify_asan_link_order=0");
  const char* preload = std::getenv("LD_PRELOAD");
  std::string libraries = ORVANE_PAM_WRAPPER_LIBRARY;
  if (preload != nullptr && *preload != '\0') libraries += std::string(" ") + preload;
  ::setenv("LD_PRELOAD", libraries.c_str(), 1);
  ::execv("/proc/self/exe", argv);
  std::fprintf(stderr, "cannot run the tests under pam_wrapper: %s\n", std::strerror(errno));
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 1;
}

}  // namespace

fs::path ServiceFolder() {
  const char* folder = std::getenv(kFolderVariable);
  return folder != nullptr ? fs::path(folder) : fs::path();
}

bool EnsurePamWrapper(char** argv) {
  if (Wrapped()) return true;
  RunUnderPamWrapper(argv);
  return false;
}

void RemoveServiceFolder() {
  std::error_code ec;
  fs::remove_all(ServiceFolder(), ec);
}

}  // namespace orvane::pamtest

