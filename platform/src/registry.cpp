/*
 * Stores a registry-like tree of keys and string values as plain files under
 * MachineEtcFolder()/registry, with one folder per root. Each key is a directory and each value is
 * a regular file named with kValuePrefix; both names are spelled through Encode, so they are
 * case-insensitive and keep any byte except NUL and '/'. Opening and creating walk the key path
 * one directory at a time. Writes replace a value file by renaming a temporary file whose name
 * starts with kTempPrefix. Listings report only entries whose names decode and re-encode to
 * themselves, and RegistryAccess is the one class that builds open keys.
 */
#include <orvane/platform/registry.hpp>

#include <orvane/platform/folders.hpp>
#include <orvane/platform/paths.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

// Longest single path component kept, 255 bytes as on common Linux file systems.
constexpr std::size_t kMaxFileName = 255;
constexpr std::size_t kMaxValueBytes = 1 << 20;  // far beyond any registration text
constexpr char kValuePrefix = '@';
constexpr char kTempPrefix = '~';

// Upper case is absent because Encode lowers letters first. Every other byte is escaped, including
// '%', '@' and '~', so an encoded name never starts with either prefix and '%' always begins an
// escape.
bool IsLiteral(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
         c == '{' || c == '}' || c == ' ';
}

// The canonical on-disk spelling of a name; "" when the name is refused.
std::string Encode(std::string_view name) {
  // Example: "Soft:Ware" becomes "soft%3Aware". "." and ".." are refused because they name
  // existing directories. An empty name also yields "", the same as a refusal.
  if (name == "." || name == "..") return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\0' || c == '/') return {};
    // Lowering here makes "Foo" and "FOO" the same file.
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (IsLiteral(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The name an on-disk entry stands for, or nothing when the entry is not in canonical form
// (a foreign file, or one edited by hand).
std::optional<std::string> Decode(std::string_view file) {
  // Accepts only upper-case hex after '%', as Encode writes it. Callers still re-encode the
  // result, since "Foo" or "%61" decode without error yet are not canonical.
  std::string out;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] != '%') {
      out.push_back(file[i]);
      continue;
    }
    // A '%' needs two characters after it. In "ab%4" the '%' is at index 2, and 2 + 2 is not below
    // the length 4, so the entry is rejected.
    if (i + 2 >= file.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(file[i + 1]);
    const int lo = hex(file[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Maps an errno from a file call to a registry status; any errno not listed gives fallback.
LSTATUS FromErrno(int error, LSTATUS fallback) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOTDIR:
      return ERROR_BADKEY;
    default:
      return fallback;
  }
}

// Splits a backslash-separated key path into the on-disk names of its keys.
std::optional<std::vector<std::string>> SplitKeyPath(std::string_view subkey) {
  std::vector<std::string> parts;
  // An empty path names the starting key itself. Example: Software\Orvane gives software and
  // orvane. An empty part, as with two backslashes in a row or a trailing one, is refused because
  // its encoding is empty.
  if (subkey.empty()) return parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = subkey.find('\\', start);
    const std::string_view part = subkey.substr(start, end == std::string_view::npos ? end : end - start);
    std::string encoded = RegistryKeyFileName(part);
    if (encoded.empty()) return std::nullopt;
    parts.push_back(std::move(encoded));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

LSTATUS EnsureDirectory(const fs::path& dir, bool create) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as a key. A file in a key's place
  // gives ERROR_BADKEY.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_BADKEY;
  if (errno != ENOENT) return FromErrno(errno, ERROR_CANTREAD);
  if (!create) return ERROR_FILE_NOT_FOUND;
  if (::mkdir(dir.c_str(), 0755) == 0) return ERROR_SUCCESS;
  // Another process may create the folder between stat and mkdir; the check is then repeated
  // without creating.
  if (errno == EEXIST) return EnsureDirectory(dir, false);  // made by someone else meanwhile
  return FromErrno(errno, ERROR_CANTWRITE);
}

LSTATUS EnsureRootFolder(RegistryRoot root, bool create) {
  const fs::path folder = RegistryRootFolder(root);
  if (create) {
    std::error_code ec;
    // For a create, the private etc folder, owned by the effective user, is made first, then the
    // registry folder under it, then the root folder itself.
    if (!EnsurePrivateFolder(MachineEtcFolder(), ::geteuid(), ec)) {
      return ec == std::errc::permission_denied ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
    }
    if (const LSTATUS s = EnsureDirectory(folder.parent_path(), true); s != ERROR_SUCCESS) return s;
  }
  if (const LSTATUS s = EnsureDirectory(folder, create); s != ERROR_SUCCESS) return s;
  // Root reads module paths from the hive: a hive others can write is not used.
  if (const std::string reason = UntrustedPathReason(folder); !reason.empty()) {
    ReportUntrusted(reason);
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

// Writes `data` to `target` through a temporary file in the same folder.
LSTATUS WriteAtomically(const fs::path& target, std::string_view data) {
  // The prefix keeps the temporary file out of value listings and lets Delete remove a leftover
  // one. Keeping it in the target's folder means the rename stays on one file system.
  std::string temp = (target.parent_path() / std::string(1, kTempPrefix)).string() + "XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return FromErrno(errno, ERROR_CANTWRITE);
  // mkstemp creates the file with mode 0600; 0644 lets other users read values.
  bool ok = ::fchmod(fd, 0644) == 0;
  for (std::size_t done = 0; ok && done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // The data is synced before the rename so that, after a crash, the target never names a file
  // whose contents were not yet written. The later directory sync persists the rename itself, best
  // effort.
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), target.c_str()) == 0) {
    if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return ERROR_SUCCESS;
  }
  // errno is saved before unlink can change it.
  const int saved = errno;
  ::unlink(temp.c_str());
  return FromErrno(saved, ERROR_CANTWRITE);
}

LSTATUS ReadSmallFile(const fs::path& file, std::string& out) {
  // O_NOFOLLOW makes a symbolic link in a value's place fail with ELOOP, which is reported as
  // ERROR_INVALID_DATA instead of being followed.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ELOOP ? ERROR_INVALID_DATA : FromErrno(errno, ERROR_CANTREAD);
  std::string data;
  char buffer[4096];
  LSTATUS status = ERROR_SUCCESS;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = FromErrno(errno, ERROR_CANTREAD);
      if (status == ERROR_BADKEY) status = ERROR_INVALID_DATA;  // a directory in a value's place
      break;
    }
    if (n == 0) break;
    // A value of exactly kMaxValueBytes is read; one byte more makes it ERROR_INVALID_DATA.
    if (data.size() + static_cast<std::size_t>(n) > kMaxValueBytes) {
      status = ERROR_INVALID_DATA;
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // out keeps its old contents on any failure.
  if (status == ERROR_SUCCESS) out = std::move(data);
  return status;
}

// Entries of a key's directory, split into subkeys and value files (on-disk names).
struct Listing {
  // On-disk names of subdirectories, that is, of subkeys.
  std::vector<std::string> keys;
  // On-disk names of regular files that start with kValuePrefix.
  std::vector<std::string> values;
  // Names starting with kTempPrefix, whatever their type, such as files left by WriteAtomically.
  std::vector<std::string> temps;
};

// Appends to listing without clearing it. Entries that vanish before fstatat are skipped. Because
// links are not followed, symbolic links, and regular files without the value prefix, land in no
// group.
LSTATUS List(const fs::path& dir, Listing& listing) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return FromErrno(errno, ERROR_CANTREAD);
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.front() == kTempPrefix) {
      listing.temps.emplace_back(name);
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      listing.keys.emplace_back(name);
    } else if (S_ISREG(st.st_mode) && name.front() == kValuePrefix) {
      listing.values.emplace_back(name);
    }
  }
  ::closedir(d);
  return ERROR_SUCCESS;
}

}  // namespace

// Builds keys; the only place that may construct an open RegistryKey.
class RegistryAccess {
 public:
  // Every part is checked, or made, in order. Opening a\b\c with b missing stops at b with
  // ERROR_FILE_NOT_FOUND. key is assigned only once the whole path exists.
  static LSTATUS Walk(fs::path dir, std::string_view subkey, bool create, RegistryKey& key) {
    const auto parts = SplitKeyPath(subkey);
    if (!parts) return ERROR_INVALID_PARAMETER;
    for (const auto& part : *parts) {
      dir /= part;
      if (const LSTATUS s = EnsureDirectory(dir, create); s != ERROR_SUCCESS) return s;
    }
    key = RegistryKey(std::move(dir));
    return ERROR_SUCCESS;
  }

  // Removes only a key without subkeys: its values and leftover temporary files go first, then the
  // directory. Any other entry, such as a symbolic link or a file without the value prefix, makes
  // rmdir fail, and a non-empty directory maps to ERROR_CANTWRITE.
  static LSTATUS Delete(const fs::path& base, std::string_view subkey) {
    const auto parts = SplitKeyPath(subkey);
    if (!parts) return ERROR_INVALID_PARAMETER;
    if (parts->empty()) return ERROR_INVALID_PARAMETER;  // never the root
    RegistryKey key;
    if (const LSTATUS s = Walk(base, subkey, false, key); s != ERROR_SUCCESS) return s;
    Listing listing;
    if (const LSTATUS s = List(key.directory_, listing); s != ERROR_SUCCESS) return s;
    if (!listing.keys.empty()) return ERROR_KEY_HAS_CHILDREN;
    for (const auto* group : {&listing.values, &listing.temps}) {
      for (const auto& file : *group) {
        // ENOENT is tolerated because a file may disappear between the listing and the unlink.
        if (::unlink((key.directory_ / file).c_str()) != 0 && errno != ENOENT) {
          return FromErrno(errno, ERROR_CANTWRITE);
        }
      }
    }
    if (::rmdir(key.directory_.c_str()) != 0) return FromErrno(errno, ERROR_CANTWRITE);
    return ERROR_SUCCESS;
  }
};

std::string RegistryKeyFileName(std::string_view name) {
  std::string encoded = Encode(name);
  // Example: a 100-character name whose characters all need escaping encodes to 300 bytes and is
  // refused.
  if (encoded.size() > kMaxFileName) return {};
  return encoded;
}

std::string RegistryValueFileName(std::string_view name) {
  std::string encoded = Encode(name);
  // An empty value name is allowed and becomes the file "@". Any other name that Encode refuses is
  // refused here.
  if (encoded.empty() && !name.empty()) return {};
  // One byte is kept for the prefix, so encodings of at most 254 bytes pass.
  if (encoded.size() + 1 > kMaxFileName) return {};
  return kValuePrefix + encoded;
}

fs::path RegistryRootFolder(RegistryRoot root) {
  return MachineEtcFolder() / "registry" /
         (root == RegistryRoot::ClassesRoot ? "HKEY_CLASSES_ROOT" : "HKEY_LOCAL_MACHINE");
}

LSTATUS RegistryKey::SetString(std::string_view name, std::string_view data) const {
  if (!IsOpen()) return ERROR_INVALID_PARAMETER;
  const std::string file = RegistryValueFileName(name);
  if (file.empty()) return ERROR_INVALID_PARAMETER;
  // QueryString refuses to return text that contains a NUL, so such text is refused on write as
  // well.
  if (data.find('\0') != std::string_view::npos) return ERROR_INVALID_DATA;
  return WriteAtomically(directory_ / file, data);
}

LSTATUS RegistryKey::QueryString(std::string_view name, std::string& data) const {
  if (!IsOpen()) return ERROR_INVALID_PARAMETER;
  const std::string file = RegistryValueFileName(name);
  if (file.empty()) return ERROR_INVALID_PARAMETER;
  std::string text;
  if (const LSTATUS s = ReadSmallFile(directory_ / file, text); s != ERROR_SUCCESS) return s;
  if (text.find('\0') != std::string::npos) return ERROR_INVALID_DATA;
  data = std::move(text);
  return ERROR_SUCCESS;
}

LSTATUS RegistryKey::DeleteValue(std::string_view name) const {
  if (!IsOpen()) return ERROR_INVALID_PARAMETER;
  const std::string file = RegistryValueFileName(name);
  if (file.empty()) return ERROR_INVALID_PARAMETER;
  // A missing value gives ERROR_FILE_NOT_FOUND through FromErrno.
  if (::unlink((directory_ / file).c_str()) != 0) return FromErrno(errno, ERROR_CANTWRITE);
  return ERROR_SUCCESS;
}

LSTATUS RegistryKey::SubKeyNames(std::vector<std::string>& names) const {
  if (!IsOpen()) return ERROR_INVALID_PARAMETER;
  Listing listing;
  if (const LSTATUS s = List(directory_, listing); s != ERROR_SUCCESS) return s;
  names.clear();
  for (const auto& entry : listing.keys) {
    const auto name = Decode(entry);
    // Re-encoding drops names that are not canonical, such as a hand-made "Foo" directory, whose
    // decoded name encodes as "foo". Sorting gives an order that does not depend on readdir.
    if (name && RegistryKeyFileName(*name) == entry) names.push_back(*name);
  }
  std::sort(names.begin(), names.end());
  return ERROR_SUCCESS;
}

LSTATUS RegistryKey::ValueNames(std::vector<std::string>& names) const {
  if (!IsOpen()) return ERROR_INVALID_PARAMETER;
  Listing listing;
  if (const LSTATUS s = List(directory_, listing); s != ERROR_SUCCESS) return s;
  names.clear();
  for (const auto& entry : listing.values) {
    // substr(1) strips the value prefix before decoding. The comparison then uses the full file
    // name, prefix included.
    const auto name = Decode(std::string_view(entry).substr(1));
    if (name && RegistryValueFileName(*name) == entry) names.push_back(*name);
  }
  std::sort(names.begin(), names.end());
  return ERROR_SUCCESS;
}

LSTATUS CreateRegistryKey(RegistryRoot root, std::string_view subkey, RegistryKey& key) {
  // The path is checked before any folder is made, so an invalid path leaves the disk unchanged.
  if (!SplitKeyPath(subkey)) return ERROR_INVALID_PARAMETER;
  if (const LSTATUS s = EnsureRootFolder(root, true); s != ERROR_SUCCESS) return s;
  return RegistryAccess::Walk(RegistryRootFolder(root), subkey, true, key);
}

LSTATUS CreateRegistryKey(const RegistryKey& parent, std::string_view subkey, RegistryKey& key) {
  if (!parent.IsOpen()) return ERROR_INVALID_PARAMETER;
  return RegistryAccess::Walk(parent.Directory(), subkey, true, key);
}

LSTATUS OpenRegistryKey(RegistryRoot root, std::string_view subkey, RegistryKey& key) {
  if (!SplitKeyPath(subkey)) return ERROR_INVALID_PARAMETER;
  // Without create, the root folder must already exist and pass the same UntrustedPathReason
  // check.
  if (const LSTATUS s = EnsureRootFolder(root, false); s != ERROR_SUCCESS) return s;
  return RegistryAccess::Walk(RegistryRootFolder(root), subkey, false, key);
}

LSTATUS OpenRegistryKey(const RegistryKey& parent, std::string_view subkey, RegistryKey& key) {
  if (!parent.IsOpen()) return ERROR_INVALID_PARAMETER;
  return RegistryAccess::Walk(parent.Directory(), subkey, false, key);
}

LSTATUS DeleteRegistryKey(RegistryRoot root, std::string_view subkey) {
  // The root is neither made nor checked here. A missing root makes Walk return
  // ERROR_FILE_NOT_FOUND.
  return RegistryAccess::Delete(RegistryRootFolder(root), subkey);
}

LSTATUS DeleteRegistryKey(const RegistryKey& parent, std::string_view subkey) {
  if (!parent.IsOpen()) return ERROR_INVALID_PARAMETER;
  return RegistryAccess::Delete(parent.Directory(), subkey);
}

}  // namespace orvane::platform
