#include <orvane/config/config.hpp>

#include <orvane/platform/folders.hpp>
#include <orvane/platform/paths.hpp>
#include <orvane/platform/sid.hpp>

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::config {
namespace fs = std::filesystem;
namespace {

constexpr fs::perms kFileMode = fs::perms::owner_read | fs::perms::owner_write;

// The configuration of this process: where it was opened and the one document.
struct OpenConfigurationState {
  fs::path folder;
  std::unique_ptr<xml::XMLDocument> document;
  bool whole = false;  // the document was read whole and may be saved over the file
  bool locked = false;  // a transaction of this process holds the writers' lock
};

OpenConfigurationState& State() {
  static OpenConfigurationState state;
  return state;
}

OpenOutcome Problem(OpenProblem problem, std::string message) {
  OpenOutcome outcome;
  outcome.problem = problem;
  outcome.message = std::move(message);
  return outcome;
}

// Makes (or checks) the folder; an outcome with a problem when it cannot be used.
OpenOutcome PrepareFolder(const fs::path& folder) {
  // The folder belongs to the user this process acts as; a token that does not name a local
  // user leaves nothing created.
  const auto owner = platform::UserIdFromSidString(platform::GetTokenUserSidString());
  OpenOutcome outcome;
  if (!owner) {
    outcome.folder_error = std::make_error_code(std::errc::invalid_argument);
  } else {
    platform::EnsurePrivateFolder(folder, *owner, outcome.folder_error);
  }
  if (outcome.folder_error) {
    outcome.problem = OpenProblem::kFolder;
    outcome.message = "Could not create Orvane configuration directory. (" + folder.string() +
                      ": " + outcome.folder_error.message() + ")";
    return outcome;
  }
  if (std::string reason = platform::UntrustedPathReason(folder); !reason.empty()) {
    return Problem(OpenProblem::kUntrusted, std::move(reason));
  }
  return outcome;
}

// Takes the writers' lock of `folder`, waiting for the holder; an empty descriptor when the
// lock file cannot be opened.
platform::UniqueFd TakeWritersLock(const fs::path& folder) {
  const fs::path path = folder / kLockFileName;
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fd;
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return platform::UniqueFd(-1);
  }
  return fd;
}

// Removes the hidden copies ".config.xml.XXXXXX" that a save interrupted by a crash leaves.
// Only called under the writers' lock, so no save is running that could own one.
void RemoveStaleTemporaryFiles(const fs::path& folder) {
  const std::string prefix = "." + std::string(kConfigurationFileName) + ".";
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    std::error_code ignored;
    if (entry.is_regular_file(ignored) && !entry.is_symlink(ignored)) fs::remove(entry.path(), ignored);
  }
}

// Loads config.xml of `folder` into the process-wide document. A missing file is created
// with the empty document when `may_create` (the caller holds the writers' lock).
OpenOutcome LoadDocument(const fs::path& folder, bool may_create) {
  OpenConfigurationState& state = State();
  const fs::path file = folder / kConfigurationFileName;
  struct stat st {};
  const bool exists = ::stat(file.c_str(), &st) == 0;
  const int stat_error = exists ? 0 : errno;
  xml::XMLDocument loaded(file);  // a missing file gives the empty document with this name
  const bool whole = !exists || loaded.ReadCompletely();
  state.folder = folder;
  if (state.document) {
    *state.document = std::move(loaded);  // the same object, so references stay valid
  } else {
    state.document = std::make_unique<xml::XMLDocument>(std::move(loaded));
  }
  state.whole = false;
  if (!exists && stat_error != ENOENT) {
    const std::error_code error(stat_error, std::generic_category());
    return Problem(OpenProblem::kUnreadable, file.string() + " cannot be read (" + error.message() + ").");
  }
  if (!whole) {
    const bool readable = ::access(file.c_str(), R_OK) == 0 && S_ISREG(st.st_mode);
    return Problem(
        readable ? OpenProblem::kDamaged : OpenProblem::kUnreadable,
        file.string() + (readable ? " is damaged: it did not read whole (it ends early, holds a NUL "
                                    "byte or leaves an element, tag or quote open)."
                                  : " cannot be read.") +
            " It was left as it is. Restore the last good copy (" + std::string(kBackupFileName) +
            " beside it) or repair the file, then try again.");
  }
  state.whole = true;
  OpenOutcome outcome;
  outcome.opened = true;
  if (!exists) {
    if (!may_create) return Problem(OpenProblem::kLock, "internal: creating without the lock");
    if (state.document->Save(file, kFileMode) != xml::XML_OK) {
      state.whole = false;
      return Problem(OpenProblem::kFolder, "could not write " + file.string());
    }
  }
  return outcome;
}

OpenOutcome OpenLocked(const fs::path& folder) {
  RemoveStaleTemporaryFiles(folder);
  return LoadDocument(folder, /*may_create=*/true);
}

// Keeps the file a save is about to replace as config.xml.bak: a second name for the same
// file, so it keeps its mode and costs no copy.
void KeepBackup(const fs::path& file) {
  const fs::path backup = file.parent_path() / kBackupFileName;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  struct stat kept {};
  if (::lstat(backup.c_str(), &kept) == 0 && kept.st_dev == st.st_dev && kept.st_ino == st.st_ino) {
    return;  // a failed save left it in place already
  }
  const fs::path fresh = file.parent_path() / ("." + std::string(kBackupFileName) + ".new");
  ::unlink(fresh.c_str());
  if (::link(file.c_str(), fresh.c_str()) == 0) ::rename(fresh.c_str(), backup.c_str());
  ::unlink(fresh.c_str());  // left only where the rename failed
}

}  // namespace

OpenOutcome OpenConfigurationWithOutcome() {
  const fs::path folder = platform::ConfigFolder();
  OpenOutcome prepared = PrepareFolder(folder);
  if (prepared.problem != OpenProblem::kNone) return prepared;
  struct stat st {};
  if (::lstat((folder / kConfigurationFileName).c_str(), &st) == 0 || errno != ENOENT) {
    return LoadDocument(folder, /*may_create=*/false);
  }
  // First use: the file is made under the writers' lock, so it never replaces a writer's.
  // (A second flock of this process would wait for the first for ever.)
  if (State().locked) return OpenLocked(folder);
  const platform::UniqueFd lock = TakeWritersLock(folder);
  if (!lock) return Problem(OpenProblem::kLock, "cannot lock " + (folder / kLockFileName).string());
  return OpenLocked(folder);
}

bool OpenConfiguration() { return OpenConfigurationWithOutcome().opened; }

xml::XMLDocument& ConfigurationDocument() {
  OpenConfigurationState& state = State();
  if (!state.document) throw std::logic_error("the configuration has not been opened");
  return *state.document;
}

bool SaveConfiguration() {
  OpenConfigurationState& state = State();
  if (!state.document || !state.whole) return false;
  const fs::path file = state.folder / kConfigurationFileName;
  KeepBackup(file);
  return state.document->Save(file, kFileMode) == xml::XML_OK;
}

ConfigurationTransaction::ConfigurationTransaction() : lock_(-1) {
  const fs::path folder = platform::ConfigFolder();
  outcome_ = PrepareFolder(folder);
  if (outcome_.problem != OpenProblem::kNone) return;
  platform::UniqueFd lock = TakeWritersLock(folder);
  if (!lock) {
    const std::error_code error(errno, std::generic_category());
    outcome_ = Problem(OpenProblem::kLock,
                       "cannot lock " + (folder / kLockFileName).string() + " (" + error.message() + ")");
    return;
  }
  lock_ = std::move(lock);
  State().locked = true;
  outcome_ = OpenLocked(folder);
}

ConfigurationTransaction::~ConfigurationTransaction() {
  if (lock_) State().locked = false;
}

xml::XMLDocument& ConfigurationTransaction::Document() {
  if (!Ok()) throw std::logic_error("the configuration is not open for a change");
  return ConfigurationDocument();
}

bool ConfigurationTransaction::Save() { return Ok() && SaveConfiguration(); }

fs::path ConfigurationFolder() {
  const OpenConfigurationState& state = State();
  return state.document ? state.folder : platform::ConfigFolder();
}

fs::path ConfigurationFile() { return ConfigurationFolder() / kConfigurationFileName; }

std::unique_ptr<xml::XMLDocument> LoadConfigurationCopy() {
  const fs::path folder = platform::ConfigFolder();
  // Root acts on what the file says (whose face logs on as whom): not from a folder others
  // could have written.
  if (std::string reason = platform::UntrustedPathReason(folder / kConfigurationFileName); !reason.empty()) {
    platform::ReportUntrusted(reason);
    return std::make_unique<xml::XMLDocument>();
  }
  return std::make_unique<xml::XMLDocument>(folder / kConfigurationFileName);
}

}  // namespace orvane::config
