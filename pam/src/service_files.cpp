/*
 * Reads and edits PAM service files as plain text. Lines splits the text into pieces that keep
 * their newlines, and Parse turns each piece into words, so edited text is the unchanged pieces
 * joined back together. InsertionPoint works out a file's authentication shape and the line before
 * which the module's line goes. WithModuleLine and WithoutModuleLine build the new text, and
 * Change links reading, checking and ReplaceFile for EnableService and DisableService.
 * ReadServiceState and ServicesUsingModule only read. Each service name a caller passes is checked
 * with IsServiceName before it is joined to the folder.
 */
#include "service_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace orvane::pam {
namespace fs = std::filesystem;

namespace {

// One line of a service file, split into its words (comments dropped).
struct Entry {
  std::vector<std::string> words;

  // "auth" or "-auth" (a module that may be missing).
  [[nodiscard]] bool IsAuth() const { return !words.empty() && (words[0] == "auth" || words[0] == "-auth"); }
  [[nodiscard]] bool IsIncludeOf(std::string_view file) const {
    return words.size() >= 2 && words[0] == "@include" && words[1] == file;
  }
  // The module path: the word after the control, which may be a bracketed list of words.
  [[nodiscard]] std::string Module() const {
    // words[0] is the type and words[1] the control. For "auth [success=1 default=ignore]
    // pam_unix.so", i moves from 1 to 2, the first word holding ']', and words[3], "pam_unix.so",
    // is returned. An unclosed bracket runs i to the end and gives an empty path.
    std::size_t i = 1;
    if (i < words.size() && words[i].starts_with("[")) {
      while (i < words.size() && words[i].find(']') == std::string::npos) ++i;
    }
    return i + 1 < words.size() ? words[i + 1] : std::string();
  }
  [[nodiscard]] bool Uses(std::string_view module) const {
    const std::string path = Module();
    // Matches the bare name or a path ending in "/name", so "/lib/security/pam_unix.so" counts but
    // "mypam_unix.so" does not.
    return path == module || path.ends_with("/" + std::string(module));
  }
  [[nodiscard]] bool HasArgument(std::string_view argument) const {
    for (const std::string& word : words) {
      if (word == argument) return true;
    }
    return false;
  }
};

Entry Parse(std::string_view line) {
  Entry entry;
  // Everything from the first '#' on is dropped, so a commented-out module line never counts as
  // using the module.
  if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::istringstream words{std::string(line)};
  for (std::string word; words >> word;) entry.words.push_back(word);
  return entry;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Each piece keeps its '\n', and a last line without one is kept as it stands, so joining the
    // pieces gives the text back byte for byte.
    lines.push_back(text.substr(0, end == std::string_view::npos ? text.size() : end + 1));
    text.remove_prefix(lines.back().size());
  }
  return lines;
}

std::optional<std::string> ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool UnixTakesPassword(std::string_view text) {
  for (std::string_view line : Lines(text)) {
    const Entry entry = Parse(line);
    // Only auth lines count; a pam_unix line of another type with these arguments does not.
    if (entry.IsAuth() && entry.Uses("pam_unix.so") &&
        (entry.HasArgument("try_first_pass") || entry.HasArgument("use_first_pass"))) {
      return true;
    }
  }
  return false;
}

// The index of the line the module's line goes before, and the shape that gave it.
std::pair<std::optional<std::size_t>, ServiceShape> InsertionPoint(
    const std::vector<std::string_view>& lines) {
  bool ownUnix = false;
  std::optional<std::size_t> firstAuth;
  std::optional<std::size_t> include;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Entry entry = Parse(lines[i]);
    if (entry.IsIncludeOf("common-auth") && !include) include = i;
    if (entry.IsAuth()) {
      if (!firstAuth) firstAuth = i;
      if (entry.Uses("pam_unix.so")) ownUnix = true;
    }
  }
  // An include ahead of every auth line gets the module's line. Example: "auth required
  // pam_env.so" at 0 and "@include common-auth" at 1 give include 1 and firstAuth 0, so with no
  // pam_unix the line goes before index 0. A pam_unix auth line of the file's own wins over a
  // later include.
  if (include && (!firstAuth || *include < *firstAuth)) return {include, ServiceShape::kCommonAuth};
  if (ownUnix) return {firstAuth, ServiceShape::kOwnPamUnix};
  if (include) return {firstAuth, ServiceShape::kCommonAuth};
  // With neither shape, no index is returned and WithModuleLine refuses the file.
  return {std::nullopt, ServiceShape::kUnknown};
}

bool UsesModule(std::string_view text) {
  for (std::string_view line : Lines(text)) {
    if (Parse(line).Uses(kModuleName)) return true;
  }
  return false;
}

// Writes `text` over `file` as described in the header; false with `error` on failure, and
// then the file is as it was.
bool ReplaceFile(const fs::path& file, std::string_view original, std::string_view text,
                 std::string& error) {
  struct stat info {};
  // The stat comes first because both new files take this file's mode and owner.
  if (::stat(file.c_str(), &info) != 0) {
    error = std::strerror(errno);
    return false;
  }
  const auto write = [&](const fs::path& target, std::string_view bytes, bool sync) -> bool {
    std::string pattern = target.string() + ".XXXXXX";
    // The temporary file sits beside the target, in the same folder, so the rename below stays
    // within one file system.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
      error = "cannot create a file beside " + target.string() + ": " + std::strerror(errno);
      return false;
    }
    bool ok = ::fchmod(fd, info.st_mode & 07777) == 0;
    // The owner is copied only when running as root; otherwise the new file keeps the caller's
    // owner.
    if (ok && ::geteuid() == 0) ok = ::fchown(fd, info.st_uid, info.st_gid) == 0;
    for (std::string_view left = bytes; ok && !left.empty();) {
      const ssize_t n = ::write(fd, left.data(), left.size());
      // A write interrupted by a signal is retried. A write of zero bytes counts as a failure so
      // the loop cannot spin.
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (ok && sync) ok = ::fsync(fd) == 0;
    if (ok && ::close(fd) != 0) ok = false;
    if (!ok) {
      error = "cannot write " + target.string() + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(pattern.c_str());
      return false;
    }
    // rename swaps in the complete file at once, so readers see either the old text or the new.
    if (::rename(pattern.c_str(), target.c_str()) != 0) {
      error = "cannot replace " + target.string() + ": " + std::strerror(errno);
      ::unlink(pattern.c_str());
      return false;
    }
    return true;
  };
  fs::path backup = file;
  backup += std::string(kBackupSuffix);
  // The backup is written first, and if that fails the service file is not touched.
  return write(backup, original, true) && write(file, text, true);
}

ChangeResult Change(const fs::path& folder, std::string_view service, bool enable, std::string& error) {
  // An invalid name fills `error`, but an unreadable file returns kMissing with `error` unset.
  if (!IsServiceName(service)) {
    error = "not a PAM service name";
    return ChangeResult::kMissing;
  }
  const fs::path file = folder / std::string(service);
  const auto text = ReadText(file);
  if (!text) return ChangeResult::kMissing;
  std::string changed;
  if (enable) {
    // An already enabled file, or a file without the module on disable, returns kUnchanged and
    // nothing is written.
    if (UsesModule(*text)) return ChangeResult::kUnchanged;
    auto added = WithModuleLine(*text);
    if (!added) return ChangeResult::kUnknownShape;
    changed = std::move(*added);
  } else {
    if (!UsesModule(*text)) return ChangeResult::kUnchanged;
    changed = WithoutModuleLine(*text);
  }
  return ReplaceFile(file, *text, changed, error) ? ChangeResult::kChanged : ChangeResult::kWriteFailed;
}

}  // namespace

bool IsServiceName(std::string_view name) {
  // The leading-dot rule rejects "." and "..", and '/' is never accepted, so the name stays one
  // entry of the folder.
  if (name.empty() || name.front() == '.' || name.size() > 255) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> WithModuleLine(std::string_view text) {
  const std::vector<std::string_view> lines = Lines(text);
  const auto [at, shape] = InsertionPoint(lines);
  if (!at) return std::nullopt;
  std::string result;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The module's line goes in before index *at and ends with '\n', so the following line is
    // untouched.
    if (i == *at) result += std::string(kModuleLine) + "\n";
    result += lines[i];
  }
  return result;
}

std::string WithoutModuleLine(std::string_view text) {
  std::string result;
  for (std::string_view line : Lines(text)) {
    if (!Parse(line).Uses(kModuleName)) result += line;
  }
  return result;
}

ServiceState ReadServiceState(const fs::path& folder, std::string_view service) {
  ServiceState state;
  if (!IsServiceName(service)) return state;
  const auto text = ReadText(folder / std::string(service));
  if (!text) return state;
  state.enabled = UsesModule(*text);
  state.shape = InsertionPoint(Lines(*text)).second;
  state.unixTakesPassword = UnixTakesPassword(*text);
  // For an included common-auth, the password hand-over may live there. A common-auth that cannot
  // be read reads as empty, giving false.
  if (state.shape == ServiceShape::kCommonAuth && !state.unixTakesPassword) {
    state.unixTakesPassword = UnixTakesPassword(ReadText(folder / "common-auth").value_or(""));
  }
  return state;
}

std::vector<std::string> ServicesUsingModule(const fs::path& folder) {
  std::vector<std::string> services;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Backups, dot files and anything but regular files are skipped.
    if (!IsServiceName(name) || name.ends_with(kBackupSuffix) || !it->is_regular_file(ec)) continue;
    if (UsesModule(ReadText(it->path()).value_or(""))) services.push_back(name);
  }
  // Sorted so the list comes out in the same order whatever order the directory returns.
  std::sort(services.begin(), services.end());
  return services;
}

ChangeResult EnableService(const fs::path& folder, std::string_view service, std::string& error) {
  return Change(folder, service, true, error);
}

ChangeResult DisableService(const fs::path& folder, std::string_view service, std::string& error) {
  return Change(folder, service, false, error);
}

}  // namespace orvane::pam
