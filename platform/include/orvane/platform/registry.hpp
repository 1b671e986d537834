#pragma once
// The registry: a small file-backed hive of keys and string values.
//
// The hive lives under `MachineEtcFolder()/registry`, one folder per root
// ("HKEY_CLASSES_ROOT", "HKEY_LOCAL_MACHINE"). A key is a directory and a value a file inside
// its key's directory. Key paths are written with backslashes between key names, as in
// "CLSID\{...}\InprocServer32"; the empty path names the root itself.
//
// Names are compared without regard to ASCII letter case, as registry names are. On disk every
// name is stored in one canonical form: ASCII letters in lower case, the bytes a-z, 0-9, '-',
// '_', '.', '{', '}' and space as they are, every other byte as "%XX" (upper-case hex). A value
// file carries the prefix '@' (the default value is the file "@"); temporary files of an
// unfinished write start with '~'. Non-ASCII letters are compared byte for byte.
//
// Key and value names are checked before anything is touched: a name that is empty (except the
// default value's), ".", "..", holds '/' or NUL, or whose on-disk form exceeds 255 bytes is
// refused with ERROR_INVALID_PARAMETER, so no name reaches outside the hive.
//
// Values are strings (REG_SZ): UTF-8 text without NUL. A value is replaced atomically (written
// to a temporary file in the key's directory, flushed, then renamed over the old one), so a
// reader sees the old or the new text, never a mixture.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

enum class RegistryRoot { ClassesRoot, LocalMachine };
inline constexpr RegistryRoot HKEY_CLASSES_ROOT = RegistryRoot::ClassesRoot;
inline constexpr RegistryRoot HKEY_LOCAL_MACHINE = RegistryRoot::LocalMachine;

// Results, with the numbers of the corresponding Win32 errors.
using LSTATUS = std::int32_t;
inline constexpr LSTATUS ERROR_SUCCESS = 0;
inline constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;      // no such key or value
inline constexpr LSTATUS ERROR_ACCESS_DENIED = 5;       // the file system refused
inline constexpr LSTATUS ERROR_INVALID_DATA = 13;       // text with NUL, or a damaged value file
inline constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;  // a malformed key path or name
inline constexpr LSTATUS ERROR_BADKEY = 1010;           // the key's place is taken by something else
inline constexpr LSTATUS ERROR_CANTREAD = 1012;
inline constexpr LSTATUS ERROR_CANTWRITE = 1013;
inline constexpr LSTATUS ERROR_KEY_HAS_CHILDREN = 1020;  // deleting a key that has subkeys

// The folder of a root inside the hive of the current system root.
std::filesystem::path RegistryRootFolder(RegistryRoot root);

// An open key. Closing is implicit; a default-constructed key is not open.
class RegistryKey {
 public:
  RegistryKey() = default;

  bool IsOpen() const { return !directory_.empty(); }
  const std::filesystem::path& Directory() const { return directory_; }

  // Sets value `name` ("" for the default value) to `data`.
  LSTATUS SetString(std::string_view name, std::string_view data) const;
  // Reads value `name` ("" for the default value) into `data`.
  LSTATUS QueryString(std::string_view name, std::string& data) const;
  LSTATUS DeleteValue(std::string_view name) const;
  // The names of the subkeys and of the values ("" for the default value), in their on-disk
  // (lower-case) spelling, sorted.
  LSTATUS SubKeyNames(std::vector<std::string>& names) const;
  LSTATUS ValueNames(std::vector<std::string>& names) const;

 private:
  friend class RegistryAccess;
  explicit RegistryKey(std::filesystem::path directory) : directory_(std::move(directory)) {}
  std::filesystem::path directory_;
};

// Opens root\subkey, creating every missing key on the way.
LSTATUS CreateRegistryKey(RegistryRoot root, std::string_view subkey, RegistryKey& key);
LSTATUS CreateRegistryKey(const RegistryKey& parent, std::string_view subkey, RegistryKey& key);
// Opens an existing key.
LSTATUS OpenRegistryKey(RegistryRoot root, std::string_view subkey, RegistryKey& key);
LSTATUS OpenRegistryKey(const RegistryKey& parent, std::string_view subkey, RegistryKey& key);
// Deletes a key and its values. A key with subkeys is left alone (ERROR_KEY_HAS_CHILDREN);
// a missing key gives ERROR_FILE_NOT_FOUND; the root itself cannot be deleted.
LSTATUS DeleteRegistryKey(RegistryRoot root, std::string_view subkey);
LSTATUS DeleteRegistryKey(const RegistryKey& parent, std::string_view subkey);

// The on-disk form of a key or value name, or "" when the name is refused (see above).
// Exposed for tests and tools.
std::string RegistryKeyFileName(std::string_view name);
std::string RegistryValueFileName(std::string_view name);

}  // namespace orvane::platform
