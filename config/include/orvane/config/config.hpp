#pragma once
// The configuration document `config.xml`: the one file that holds Orvane's accounts,
// photographs, settings, installation choices and trained models.
//
// The management programs open it (`OpenConfiguration`) and work on the one process-wide
// document. Opening only reads: it never writes over an existing file. A change is made inside
// a `ConfigurationTransaction`, which holds the writers' lock of the configuration folder from
// reading the file to the last save, so two writers never lose each other's changes. Readers
// in other processes (the logon module) load their own copy whenever they need it and never
// write it; every save replaces the file atomically, so they always read a whole file.
//
// A file that did not read whole (cut short, a NUL byte, an element left open, ...) is never
// saved over: opening reports it, and the previous good file is kept beside it as
// `config.xml.bak` by every save.
//
// Settings and account records are read through settings.hpp and accounts.hpp, included here,
// so that every reader sees the same values.
#include <orvane/config/accounts.hpp>
#include <orvane/config/settings.hpp>
#include <orvane/platform/unique_fd.hpp>
#include <orvane/xml/xml.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane::config {

inline constexpr std::string_view kConfigurationFileName = "config.xml";
inline constexpr std::string_view kBackupFileName = "config.xml.bak";
// The writers' lock (flock) of the configuration folder; its content means nothing.
inline constexpr std::string_view kLockFileName = "config.lock";

// Why the configuration could not be opened.
enum class OpenProblem {
  kNone,
  kFolder,      // the folder could not be made (`folder_error` says why)
  kUntrusted,   // running as root: the folder or one above it is not root's alone
  kUnreadable,  // config.xml exists but cannot be read
  kDamaged,     // config.xml did not read whole; it is left as it is
  kLock,        // the writers' lock could not be taken
};

// What opening the configuration found, for callers that report problems.
struct OpenOutcome {
  bool opened = false;  // the document is loaded whole and may be saved
  OpenProblem problem = OpenProblem::kNone;
  std::error_code folder_error;  // why the folder could not be made, when it could not
  std::string message;  // for the administrator: what is wrong, where, and how to fix it
};

// Makes sure the configuration folder exists (created with mode 0700 for the calling user; an
// existing folder is used as it is, but refused when this process runs as root and the
// folder or one above it is owned by another user or writable by group or others) and loads
// config.xml into the process-wide document. A missing file is created with the empty
// document; an existing one is never written. Returns false, with the reason in the outcome,
// when the folder cannot be made or trusted, or the file cannot be read whole; then the
// process-wide document cannot be saved until the configuration opens cleanly.
// Calling it again reloads the same document object from the file.
bool OpenConfiguration();
OpenOutcome OpenConfigurationWithOutcome();

// The process-wide document. Throws std::logic_error before OpenConfiguration() loaded one.
xml::XMLDocument& ConfigurationDocument();

// Saves the process-wide document to config.xml with mode 0600, first keeping the file it
// replaces as config.xml.bak (the same file, so the same mode). False when the save failed
// or the document was not opened cleanly (nothing is written then).
bool SaveConfiguration();

// One change of the configuration: takes the writers' lock of the configuration folder
// (waiting while another writer holds it), opens the configuration as OpenConfiguration does
// (reading the file under the lock) and removes the hidden temporary files that an
// interrupted save may have left. The lock is held until the transaction ends, so everything
// saved within it was derived from the file as it stood. Use one per change, on one thread,
// and one at a time in a process (a second would wait for the first).
class ConfigurationTransaction {
 public:
  ConfigurationTransaction();
  ConfigurationTransaction(const ConfigurationTransaction&) = delete;
  ConfigurationTransaction& operator=(const ConfigurationTransaction&) = delete;
  ~ConfigurationTransaction();  // releases the lock; unsaved changes are not saved

  // True when the configuration is open and may be changed and saved.
  [[nodiscard]] bool Ok() const noexcept { return outcome_.opened; }
  [[nodiscard]] const OpenOutcome& Outcome() const noexcept { return outcome_; }
  // The process-wide document. Throws std::logic_error when !Ok().
  xml::XMLDocument& Document();
  // SaveConfiguration(); false when !Ok() or the save failed.
  [[nodiscard]] bool Save();

 private:
  platform::UniqueFd lock_;
  OpenOutcome outcome_;
};

// The configuration folder (the one opened, or where it would be) and its config.xml.
std::filesystem::path ConfigurationFolder();
std::filesystem::path ConfigurationFile();

// A private copy of the document as the file holds it now, for readers that never write.
// A missing or unreadable file gives an empty document; so does, when this process runs as
// root, a file that another user owns or could have replaced (the reason is reported).
std::unique_ptr<xml::XMLDocument> LoadConfigurationCopy();

}  // namespace orvane::config
