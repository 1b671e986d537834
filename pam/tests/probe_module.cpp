// A stand-in for the logon module, registered by the PAM tests in its place to see the face
// watch's child from the inside. When the host asks it for its class object it writes the
// targets of its open descriptors, one a line, to <system root>/probe-fds, and then does what
// <system root>/probe-action says: "segv" dies of SIGSEGV, "kill" of SIGKILL; anything else
// answers that it serves no class.
#include <orvane/platform/com.hpp>

#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using orvane::platform::CLSID;
using orvane::platform::HRESULT;
using orvane::platform::IID;

std::string Root() {
  const char* root = std::getenv("ORVANE_SYSROOT");
  return root != nullptr ? root : "/nonexistent";
}

void WriteOpenDescriptors(const std::string& file) {
  std::ofstream out(file, std::ios::trunc);
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[4096];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    out << entry->d_name << ' ' << std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0)
        << '\n';
  }
  ::closedir(listing);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID&, const IID&,
                                                                            void** out) {
  if (out != nullptr) *out = nullptr;
  WriteOpenDescriptors(Root() + "/probe-fds");
  std::string action;
  std::ifstream(Root() + "/probe-action") >> action;
  if (action == "segv") std::raise(SIGSEGV);
  if (action == "kill") std::raise(SIGKILL);
  return orvane::platform::CLASS_E_CLASSNOTAVAILABLE;
}
