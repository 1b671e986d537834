// Installing the logon module and registering its provider class.
#include <orvane/ovp/registration.hpp>

#include <orvane/platform/paths.hpp>
#include <orvane/platform/registry.hpp>
#include <orvane/platform/resources.hpp>

#include <cerrno>
#include <span>
#include <string>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::ovp {
namespace {

using platform::E_FAIL;
using platform::ERROR_SUCCESS;
using platform::HKEY_CLASSES_ROOT;
using platform::HKEY_LOCAL_MACHINE;
using platform::HRESULT;
using platform::RegistryKey;
using platform::S_OK;

// Registration, unregistration and the existence check all build their paths from the same CLSID
// string, so they always address the same keys.
std::string ClassKeyPath() { return "CLSID\\" + platform::StringFromCLSID(kProviderClsid); }

std::string CredentialProviderKeyPath() {
  return std::string(kCredentialProvidersKey) + "\\" + platform::StringFromCLSID(kProviderClsid);
}

// Writes `bytes` to `path` as a new file that replaces the old one in one step (temporary file
// in the same folder, flushed, renamed), so a process that has the old module mapped keeps
// running on the old file and a reader never sees a half-written one.
bool WriteFileAtomically(const std::filesystem::path& path, std::span<const std::byte> bytes, mode_t mode) {
  // The hidden temporary file sits in the target's own folder, so rename stays within one
  // filesystem. mkstemp fills in the six X characters in place, which is why it needs the writable
  // `temp.data()`.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  // mkstemp creates the file with mode 0600, so the requested mode is applied explicitly.
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t written = 0;
  // Partial writes continue from the offset reached so far, and EINTR is retried. For example, if
  // 64 KiB of a 1 MiB module are written, the next write starts at 64 KiB.
  while (ok && written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else {
      written += static_cast<std::size_t>(n);
    }
  }
  // The data is flushed before the rename, so the new name never points at unwritten data.
  ok = ok && ::fsync(fd) == 0;
  // `close` comes first in the expression, so the descriptor is closed even when an earlier step
  // failed.
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  // On any failure only the temporary file is removed; the existing target stays untouched.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool WriteResource(std::string_view type, std::string_view name, const std::filesystem::path& path, mode_t mode) {
  const auto bytes = platform::FindResource(type, name);
  if (!bytes) return false;
  return WriteFileAtomically(path, *bytes, mode);
}

// Any open error, not only a missing key, counts as absent.
bool KeyExists(platform::RegistryRoot root, const std::string& path) {
  RegistryKey key;
  return platform::OpenRegistryKey(root, path, key) == ERROR_SUCCESS;
}

}  // namespace

std::filesystem::path InstalledModulePath() { return platform::ConfigFolder() / "ovp.so"; }
std::filesystem::path InstalledCascadePath() { return platform::ConfigFolder() / "hc.xml"; }

HRESULT RegisterProviderClass() {
  const std::string clsid = platform::StringFromCLSID(kProviderClsid);
  RegistryKey classKey;
  // If the class key cannot be created, the function returns before anything else is written.
  if (platform::CreateRegistryKey(HKEY_CLASSES_ROOT, ClassKeyPath(), classKey) != ERROR_SUCCESS) return E_FAIL;
  classKey.SetString("", kProviderProgId);

  // The results of the steps between the two keys that matter are not examined.
  RegistryKey key;
  if (platform::CreateRegistryKey(classKey, "ProgID", key) == ERROR_SUCCESS) key.SetString("", kProviderProgId);
  if (platform::CreateRegistryKey(classKey, "InprocServer32", key) == ERROR_SUCCESS) {
    // This path must match the place where InstallProvider writes the module.
    key.SetString("", InstalledModulePath().string());
    key.SetString("ThreadingModel", "Apartment");
  }
  if (platform::CreateRegistryKey(classKey, "Version", key) == ERROR_SUCCESS) key.SetString("", "1.0");
  if (platform::CreateRegistryKey(HKEY_CLASSES_ROOT, std::string(kProviderProgId) + "\\CLSID", key) ==
      ERROR_SUCCESS) {
    key.SetString("", clsid);
  }

  RegistryKey providerKey;
  // When this key fails, the class entries written above remain in place while E_FAIL is returned.
  if (platform::CreateRegistryKey(HKEY_LOCAL_MACHINE, CredentialProviderKeyPath(), providerKey) != ERROR_SUCCESS) {
    return E_FAIL;
  }
  providerKey.SetString("", kProviderProgId);
  return S_OK;
}

HRESULT UnregisterProviderClass() {
  const std::string classKey = ClassKeyPath();
  const std::string progId(kProviderProgId);
  // Subkeys are deleted before their parents so that each parent is empty when its turn comes. The
  // results are not examined.
  for (const std::string& path : {classKey + "\\ProgID", classKey + "\\InprocServer32", classKey + "\\Version",
                                  classKey, progId + "\\CLSID", progId}) {
    platform::DeleteRegistryKey(HKEY_CLASSES_ROOT, path);
  }
  platform::DeleteRegistryKey(HKEY_LOCAL_MACHINE, CredentialProviderKeyPath());
  return 0;
}

bool InstallProvider() {
  // If the module cannot be written, nothing is registered. A missing cascade does not stop the
  // installation.
  if (!WriteResource("DATA", "OVP", InstalledModulePath(), 0644)) return false;
  WriteResource("DATA", "HAAR", InstalledCascadePath(), 0644);
  return platform::SUCCEEDED(RegisterProviderClass());
}

bool UninstallProvider() {
  // The steps' own results are ignored; success is judged by what is left afterwards. Checking the
  // top-level keys is enough, because subkeys cannot outlive their parents.
  UnregisterProviderClass();
  std::error_code ec;
  std::filesystem::remove(InstalledModulePath(), ec);
  const std::string classKey = ClassKeyPath();
  const std::string progId(kProviderProgId);
  const bool keysLeft = KeyExists(HKEY_CLASSES_ROOT, classKey) || KeyExists(HKEY_CLASSES_ROOT, progId) ||
                        KeyExists(HKEY_LOCAL_MACHINE, CredentialProviderKeyPath());
  // Called with an error code, `exists` reports false instead of throwing, so an error while
  // checking counts as the file being gone.
  return !keysLeft && !std::filesystem::exists(InstalledModulePath(), ec);
}

}  // namespace orvane::ovp
