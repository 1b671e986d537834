/*
 * Runs the client side of an update: a hash check, then a differential download with a full
 * download as fallback. CheckForUpdates posts the remote names and records each server SHA-1 and
 * the local file's hash. ApplyDifferentialUpdate fetches signature files for the changed files,
 * compares them with signatures of the local copies to learn which pieces are already at hand,
 * downloads the missing byte ranges in one zip reply and rebuilds each file from local seeds and
 * downloaded sources. Each rebuilt or fully downloaded file is written to a private temporary
 * file, checked against the server hash and, where asked, a signature, then swapped in. The
 * UpdateFile records carry hashes, needs and ranges from one step to the next, so the steps must
 * run in this order.
 */
#include <orvane/update/update.hpp>

#include <orvane/platform/paths.hpp>
#include <orvane/platform/unique_fd.hpp>
#include <orvane/update/form.hpp>
#include <orvane/update/sha1.hpp>
#include <orvane/update/zip_memory.hpp>
#include <orvane/xml/xml.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvane::update {
namespace fs = std::filesystem;
namespace {

// kCurrent with no detail stands for success in steps that have nothing else to report.
constexpr Outcome kOk{Status::kCurrent, {}};

// A reply may be this much larger than the bytes it carries (zip headers, names, deflate's
// worst case).
std::uint64_t ZipBound(std::uint64_t payload, std::uint64_t entries) {
  // For 1 MiB in 3 entries: 1048576 + 16384 + 12288 + 65536 = 1142784 bytes.
  return payload + payload / 64 + entries * 4096 + 65536;
}

std::string Url(const UpdateRequest& request, std::string_view kind) {
  std::string url = request.endpoint + "?f=" + std::string(kind) + "&e=";
  const auto encoded = EncodeForm({{"e", request.productId}});
  // EncodeForm yields "e=" followed by the encoded id; substr(2) drops the "e=", and a failed
  // encoding leaves e empty.
  return url + (encoded ? encoded->substr(2) : std::string());
}

// Forwards only the cancel flag: the transfers the dialog shows no bar for.
class CancelOnly : public Progress {
 public:
  explicit CancelOnly(Progress* inner) : inner_(inner) {}
  // With no inner reporter nothing is ever cancelled.
  bool CancelRequested() override { return inner_ != nullptr && inner_->CancelRequested(); }

 private:
  Progress* inner_;
};

// A file in the process's private temporary folder, created exclusively and removed with this.
class TempFile {
 public:
  // A filesystem_error thrown while building the path becomes the error text instead of escaping.
  static std::optional<TempFile> Create(std::string& error) {
    try {
      std::string pattern = (platform::PrivateTempDir() / "update-XXXXXX").string();
      const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
      if (fd < 0) {
        error = pattern + ": " + std::strerror(errno);
        return std::nullopt;
      }
      return TempFile(pattern, fd);
    } catch (const fs::filesystem_error& e) {
      error = e.what();
      return std::nullopt;
    }
  }
  // The moved-from object gets an empty path and no descriptor, so its destructor neither closes
  // nor unlinks.
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.path_.clear();
    other.fd_ = -1;
  }
  TempFile& operator=(TempFile&&) = delete;
  // Unlinking a path that was already renamed away just fails, so this has no effect after a swap.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool Write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (wrote <= 0) return false;
      done += static_cast<std::size_t>(wrote);
    }
    return true;
  }
  bool Close() {
    // fd_ is cleared first, so the destructor does not close the descriptor a second time.
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  fs::path path_;
  int fd_;
};

std::optional<std::vector<std::uint8_t>> ReadWholeFile(const fs::path& file, std::uint64_t maxBytes) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // fstat on the open descriptor checks the file actually opened; non-regular files and files over
  // maxBytes are refused.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > maxBytes)
    return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    // Reaching the end early fails rather than returning fewer bytes than fstat reported.
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

// The files an update replaces: those whose server hash differs or is unknown.
std::vector<UpdateFile*> ChosenFiles(UpdateRequest& request) {
  std::vector<UpdateFile*> chosen;
  for (UpdateFile& file : request.files) {
    if (file.serverHash.empty() || !SameHash(file.serverHash, file.localHash)) chosen.push_back(&file);
  }
  return chosen;
}

// Writes `bytes` to a fresh temporary file, then verifies and swaps it in.
Outcome InstallBytes(std::span<const std::uint8_t> bytes, const UpdateFile& file,
                     const std::optional<PublicKey>& key) {
  std::string error;
  std::optional<TempFile> temp = TempFile::Create(error);
  if (!temp) return Fail(Status::kLocalFile, "cannot create a temporary file: " + error);
  // The result of Close is checked as well, since a write error may show only when the file is
  // closed.
  if (!temp->Write(bytes) || !temp->Close())
    return Fail(Status::kLocalFile, temp->path().string() + ": cannot write");
  // VerifyAndSwap removes the temporary path itself, so the TempFile destructor then finds nothing
  // to unlink.
  return VerifyAndSwap(temp->path(), file, key);
}

// Takes the zip reply of a form with `expected` items.
std::optional<ZipReader> OpenReply(const PostResult& reply, std::size_t expected, Outcome& outcome) {
  if (reply.body.empty()) {
    outcome = Fail(Status::kBadReply, "empty reply");
    return std::nullopt;
  }
  std::optional<ZipReader> zip = ZipReader::Open(reply.body);
  if (!zip) {
    outcome = Fail(Status::kBadReply, "the reply is not a zip archive");
    return std::nullopt;
  }
  // The count must match exactly, because entries are matched to requested items by position, not
  // by name.
  if (zip->EntryCount() != expected) {
    outcome =
        Fail(Status::kBadReply, "the reply holds " + std::to_string(zip->EntryCount()) +
                                    " entries where " + std::to_string(expected) + " were asked for");
    return std::nullopt;
  }
  return zip;
}

// Replaces every entry of `needs` with its bytes: seeds from `local`, sources from the ranges.
Outcome Rebuild(const UpdateFile& file, std::span<const std::uint8_t> local,
                std::vector<std::uint8_t>& out) {
  // range walks file.ranges in step with the source needs, which FetchSignatures appended in the
  // same order.
  std::size_t range = 0;
  for (const Need& need : file.needs) {
    if (need.type == NeedType::kSeed) {
      // Compared by subtraction so a huge offset plus length cannot wrap: for a 100-byte file,
      // offset 90 length 20 is refused.
      if (need.offset > local.size() || need.length > local.size() - need.offset)
        return Fail(Status::kBadReply, "a seed need lies outside the local file");
      const auto* from = local.data() + need.offset;
      out.insert(out.end(), from, from + need.length);
    } else if (need.type == NeedType::kSource) {
      // Each source need must meet its range with the same offset and exact length.
      if (range >= file.ranges.size() || file.ranges[range].offset != need.offset ||
          file.ranges[range].bytes.size() != need.length)
        return Fail(Status::kBadReply, "a source need has no downloaded range");
      out.insert(out.end(), file.ranges[range].bytes.begin(), file.ranges[range].bytes.end());
      ++range;
    }
  }
  return kOk;
}

// How many ranges of each file one range form can name: three items per range, "fN=",
// "&fromN=" and "&sizeN=" with N of up to 7 digits, the name at up to 3 characters a byte once
// encoded, two numbers of up to 20 digits, and the "&" between ranges.
std::size_t RangesPerFile(const std::vector<UpdateFile*>& chosen) {
  std::size_t longestName = 0;
  for (const UpdateFile* file : chosen) longestName = std::max(longestName, file->remoteName.size());
  // For a longest name of 10 characters: 39 + 30 + 40 + 1 = 110 characters per range;
  // kMaxFormBodyChars divided by that is then shared among the chosen files, counting at least one
  // so there is no division by zero.
  const std::size_t perRange = 3 * (4 + 7 + 2) + 3 * longestName + 2 * 20 + 1;
  return kMaxFormBodyChars / perRange / std::max<std::size_t>(chosen.size(), 1);
}

Outcome FetchSignatures(UpdateRequest& request, const std::vector<UpdateFile*>& chosen,
                        std::vector<std::vector<std::uint8_t>>& locals, FormItems& rangeForm) {
  FormItems form;
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    // Clears what an earlier attempt left, so ranges and needs describe only this run.
    chosen[k]->ranges.clear();
    chosen[k]->needs.clear();
    form.emplace_back("f" + std::to_string(k + 1), chosen[k]->remoteSignatureName);
  }
  // The smallest chunks a signature file may use give the largest file for a given size.
  const std::uint64_t maxSignature =
      MaxSignatureBytes(request.limits.maxFileBytes, ChunkParameters{64, 64, 64});
  // The signature download shows no bar but can still be cancelled.
  CancelOnly cancel(request.progress);
  const PostResult reply =
      PostUpdateForm(Url(request, "zip"), form, ZipBound(maxSignature * chosen.size(), chosen.size()),
                     request.limits, &cancel);
  if (reply.outcome.Failed()) return reply.outcome;
  Outcome outcome;
  std::optional<ZipReader> zip = OpenReply(reply, chosen.size(), outcome);
  if (!zip) return outcome;

  // r numbers range items across all files, continuing from one file to the next, so every form
  // key in rangeForm is distinct.
  std::size_t r = 1;
  for (std::size_t j = 0; j < chosen.size(); ++j) {
    UpdateFile& file = *chosen[j];
    // Each local copy is read whole and kept in locals in the order of chosen, for Rebuild to use.
    std::optional<std::vector<std::uint8_t>> local =
        ReadWholeFile(file.localPath, request.limits.maxFileBytes);
    if (!local) return Fail(Status::kLocalFile, file.localPath.string() + ": cannot be read");
    std::string error;
    const auto bytes = zip->Extract(j, maxSignature, error);
    if (!bytes) return Fail(Status::kBadReply, error);
    const std::optional<Signature> remote = ParseSignature(*bytes);
    if (!remote) return Fail(Status::kBadReply, file.remoteSignatureName + " is not a signature file");
    // Checked before needs are computed, so a file announced as larger than the limit is never
    // rebuilt.
    if (remote->fileSize > request.limits.maxFileBytes)
      return Fail(Status::kTooLarge, file.remoteName + " is larger than an update may be");
    // The server's chunk sizes decide how the local copy is cut, so both sides cut alike. A
    // change in more places than one request can name costs a few unchanged bytes between them.
    file.needs = LimitSourceRanges(
        CompareSignatures(ComputeSignature(*local, remote->parameters), *remote), RangesPerFile(chosen));
    for (const Need& need : file.needs) {
      if (need.type != NeedType::kSource) continue;
      // The bytes are filled in by FetchRanges; ranges are added in the same order as the
      // rangeForm items, which is the order of the zip entries.
      file.ranges.push_back({need.offset, need.length, {}});
      const std::string n = std::to_string(r++);
      rangeForm.emplace_back("f" + n, file.remoteName);
      rangeForm.emplace_back("from" + n, std::to_string(need.offset));
      rangeForm.emplace_back("size" + n, std::to_string(need.length));
    }
    locals.push_back(std::move(*local));
  }
  return kOk;
}

Outcome FetchRanges(UpdateRequest& request, const std::vector<UpdateFile*>& chosen,
                    const FormItems& rangeForm) {
  // The reply bound comes from the lengths of the ranges asked for, not from whole file sizes.
  std::uint64_t payload = 0;
  std::uint64_t count = 0;
  for (const UpdateFile* file : chosen) {
    for (const DownloadedRange& range : file->ranges) {
      payload += range.length;
      ++count;
    }
  }
  const PostResult reply = PostUpdateForm(Url(request, "zip"), rangeForm, ZipBound(payload, count),
                                          request.limits, request.progress);
  if (reply.outcome.Failed()) return reply.outcome;
  Outcome outcome;
  std::optional<ZipReader> zip = OpenReply(reply, count, outcome);
  if (!zip) return outcome;
  std::uint64_t entry = 0;
  for (UpdateFile* file : chosen) {
    for (DownloadedRange& range : file->ranges) {
      std::string error;
      // Entries are read in the order the ranges were added; each must hold exactly the length
      // asked for.
      auto bytes = zip->Extract(entry++, range.length, error);
      if (!bytes) return Fail(Status::kBadReply, error);
      if (bytes->size() != range.length)
        return Fail(Status::kBadReply, "a range arrived with " + std::to_string(bytes->size()) + " of " +
                                           std::to_string(range.length) + " bytes");
      range.bytes = std::move(*bytes);
    }
  }
  return kOk;
}

// Runs one operation between the progress reporter's Begin and End.
template <typename Operation_>
Outcome Reported(UpdateRequest& request, Operation operation, Operation_&& run) {
  // Begin and End bracket run, and End receives its outcome, failures included.
  if (request.progress != nullptr) request.progress->Begin(operation);
  Outcome outcome = run();
  if (request.progress != nullptr) request.progress->End(operation, outcome);
  return outcome;
}

}  // namespace

UpdateRequest ProgramUpdateRequest(std::string endpoint, std::string productId,
                                   std::optional<PublicKey> trustedKey, const fs::path& programPath) {
  UpdateRequest request;
  request.endpoint = std::move(endpoint);
  request.productId = std::move(productId);
  request.trustedKey = trustedKey;
  UpdateFile file;
  // The program also has to pass a signature check against the trusted key in VerifyAndSwap, not
  // only the hash check.
  file.verifySignature = true;
  file.localPath = programPath;
  file.remoteName = kProgramRemoteName;
  file.remoteSignatureName = kProgramSignatureName;
  request.files.push_back(std::move(file));
  return request;
}

Outcome CheckForUpdates(UpdateRequest& request) {
  if (request.files.empty()) return Fail(Status::kInvalidArgument, "no files to check");
  FormItems form;
  for (std::size_t n = 0; n < request.files.size(); ++n)
    form.emplace_back("f" + std::to_string(n + 1), request.files[n].remoteName);
  CancelOnly cancel(request.progress);
  // The hash reply is capped at 4096 bytes plus 256 per file: two files allow 4608 bytes.
  const PostResult reply = PostUpdateForm(Url(request, "hash"), form, 4096 + 256 * request.files.size(),
                                          request.limits, &cancel);
  if (reply.outcome.Failed()) return reply.outcome;

  xml::XMLDocument document;
  const std::string_view text(reinterpret_cast<const char*>(reply.body.data()), reply.body.size());
  // An empty body counts as not being XML.
  if (text.empty() || document.Parse(text) != xml::XML_OK)
    return Fail(Status::kBadReply, "the hash reply is not an XML document");
  Outcome outcome{Status::kCurrent, {}};
  for (std::size_t n = 0; n < request.files.size(); ++n) {
    if (request.progress != nullptr && request.progress->CancelRequested())
      return Fail(Status::kCancelled, "cancelled");
    UpdateFile& file = request.files[n];
    // Element fN answers the Nth form item, as the service names reply elements after the form
    // keys.
    const auto element = document.GetRootElement().FindElement("f" + std::to_string(n + 1));
    const std::string hash = element ? xml::UnescapeEntities(element->GetContent()) : std::string();
    // A missing element reads as empty and fails this check, so every file must get a hash.
    if (!IsSha1Hex(hash))
      return Fail(Status::kBadReply, "the hash reply has no SHA-1 for " + file.remoteName);
    file.serverHash = hash;
    file.localHash = LocalFileHash(file.localPath);
    // One differing file makes the whole result kChanged; otherwise it stays kCurrent.
    if (!SameHash(file.serverHash, file.localHash)) outcome.status = Status::kChanged;
  }
  return outcome;
}

Outcome ApplyDifferentialUpdate(UpdateRequest& request) {
  if (request.files.empty()) return Fail(Status::kInvalidArgument, "no files to update");
  const std::vector<UpdateFile*> chosen = ChosenFiles(request);
  // Nothing differs, so nothing is fetched and the result is kCurrent.
  if (chosen.empty()) return kOk;

  std::vector<std::vector<std::uint8_t>> locals;
  FormItems rangeForm;
  if (Outcome o = FetchSignatures(request, chosen, locals, rangeForm); o.Failed()) return o;
  // When the local copy holds every piece there is nothing to download, but the file is still
  // rebuilt and replaced: the server's version differs from it.
  if (!rangeForm.empty()) {
    if (Outcome o = FetchRanges(request, chosen, rangeForm); o.Failed()) return o;
  }
  for (std::size_t j = 0; j < chosen.size(); ++j) {
    std::vector<std::uint8_t> rebuilt;
    // locals[j] belongs to chosen[j], because FetchSignatures filled locals in the same loop
    // order.
    if (Outcome o = Rebuild(*chosen[j], locals[j], rebuilt); o.Failed()) return o;
    // Files are installed one at a time; a failure stops the run, and files already swapped in
    // stay updated.
    if (Outcome o = InstallBytes(rebuilt, *chosen[j], request.trustedKey); o.Failed()) return o;
  }
  return {Status::kUpdated, {}};
}

Outcome ApplyFullUpdate(UpdateRequest& request) {
  if (request.files.empty()) return Fail(Status::kInvalidArgument, "no files to update");
  const std::vector<UpdateFile*> chosen = ChosenFiles(request);
  if (chosen.empty()) return kOk;
  FormItems form;
  for (std::size_t k = 0; k < chosen.size(); ++k)
    form.emplace_back("f" + std::to_string(k + 1), chosen[k]->remoteName);
  const std::uint64_t maxFile = request.limits.maxFileBytes;
  const PostResult reply =
      PostUpdateForm(Url(request, "zip"), form, ZipBound(maxFile * chosen.size(), chosen.size()),
                     request.limits, request.progress);
  if (reply.outcome.Failed()) return reply.outcome;
  Outcome outcome;
  std::optional<ZipReader> zip = OpenReply(reply, chosen.size(), outcome);
  if (!zip) return outcome;
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    std::string error;
    const auto bytes = zip->Extract(k, maxFile, error);
    if (!bytes) return Fail(Status::kBadReply, error);
    if (Outcome o = InstallBytes(*bytes, *chosen[k], request.trustedKey); o.Failed()) return o;
  }
  return {Status::kUpdated, {}};
}

Outcome VerifyAndSwap(const fs::path& candidate, const UpdateFile& file,
                      const std::optional<PublicKey>& trustedKey) {
  // Removes the candidate path on every return, including after a failed check; after a swap the
  // path is already gone and the unlink just fails.
  struct RemoveCandidate {
    const fs::path& path;
    ~RemoveCandidate() { ::unlink(path.c_str()); }
  } remove{candidate};

  const std::optional<std::string> hash = Sha1HexOfFile(candidate);
  if (!hash) return Fail(Status::kLocalFile, candidate.string() + ": cannot be read");
  // The hash is checked first, so a signature is checked only on bytes that match what the server
  // announced.
  if (!SameHash(*hash, file.serverHash))
    return Fail(Status::kHashMismatch, "the new " + file.remoteName + " has SHA-1 " + *hash +
                                           ", the server said " + file.serverHash);
  if (file.verifySignature) {
    // A file that needs a signature is refused when there is no key, never installed unchecked.
    if (!trustedKey)
      return Fail(Status::kBadSignature, "no trusted key to check " + file.remoteName + " against");
    const SignatureCheck check = VerifyFileSignature(candidate, *trustedKey);
    if (check != SignatureCheck::kValid)
      return Fail(Status::kBadSignature,
                  "the new " + file.remoteName + ": " + std::string(SignatureCheckName(check)));
  }
  return SwapInto(candidate, file.localPath);
}

Outcome RunUpdate(UpdateRequest& request) {
  Outcome check = CheckForUpdates(request);
  // kCurrent and failed checks end the run here; only kChanged goes on.
  if (check.status != Status::kChanged) return check;
  Outcome differential = Reported(request, Operation::kDifferentialUpdate,
                                  [&] { return ApplyDifferentialUpdate(request); });
  // A differential success, including kCurrent when no file was chosen, skips the full download.
  if (!differential.Failed()) return differential;
  Outcome full = Reported(request, Operation::kFullUpdate, [&] { return ApplyFullUpdate(request); });
  // When both fail, the detail keeps the reasons of both attempts.
  if (full.Failed()) full.detail = "differential: " + differential.detail + "; full: " + full.detail;
  return full;
}

}  // namespace orvane::update
