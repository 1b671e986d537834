#pragma once
// The update library: keeps program files current from their maker's update server.
//
// One run: CheckForUpdates asks the server for the SHA-1 of each file's current version;
// when one differs, ApplyDifferentialUpdate rebuilds it from the local copy and the ranges it
// lacks, and failing that ApplyFullUpdate downloads it whole. Both end in VerifyAndSwap: a
// new file replaces the old one only after its SHA-1 matches the server's and (for programs)
// its signature checks against the trusted key; the old file is renamed aside and put back
// when the new one cannot be moved in. RunUpdate is that whole road.
//
// Server protocol: POSTs to the endpoint with "?f=hash&e=<product>" (form f1..fN: remote
// names; reply: XML whose root has children f1..fN holding SHA-1s) and "?f=zip&e=<product>"
// (form fN, optionally fromN and sizeN: whole files or byte ranges; reply: a zip archive with
// one entry per item, in order).
//
// Functions run on the caller's thread and block; one request belongs to one thread.
#include <orvane/update/chunking.hpp>
#include <orvane/update/code_signature.hpp>
#include <orvane/update/http.hpp>
#include <orvane/update/outcome.hpp>
#include <orvane/update/progress.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::update {

// Appended to a program's path while it is set aside during a swap.
inline constexpr std::string_view kOldFileSuffix = ".OLD{5E2B7C90-3A1F-4D8E-B6C2-91F04A7D3E58}";

// The program this library keeps current for the management application.
inline constexpr std::string_view kProgramRemoteName = "orvane64.exe";
inline constexpr std::string_view kProgramSignatureName = "orvane64.exe.sig";

struct DownloadedRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::vector<std::uint8_t> bytes;
};

struct UpdateFile {
  bool verifySignature = true;  // a replacement must carry a valid signature by the trusted key
  std::filesystem::path localPath;
  std::string remoteName;
  std::string remoteSignatureName;
  std::string serverHash;   // as the check found it
  std::string localHash;    // upper-case hexadecimal
  std::vector<Need> needs;  // filled by the differential update
  std::vector<DownloadedRange> ranges;
};

struct UpdateRequest {
  std::string endpoint;                 // the server script's URL, http: or https:
  std::string productId;                // sent as query value e
  std::optional<PublicKey> trustedKey;  // required for files that verify their signature
  std::vector<UpdateFile> files;
  TransferLimits limits;
  ChunkParameters chunking;
  Progress* progress = nullptr;  // may be null: no progress, no cancellation
};

// The request for the management application: one file, the program at `programPath`.
UpdateRequest ProgramUpdateRequest(std::string endpoint, std::string productId,
                                   std::optional<PublicKey> trustedKey,
                                   const std::filesystem::path& programPath);

// kChanged when a file differs from the server's version, kCurrent when none does, else the
// failure. Sets each file's server and local hash.
Outcome CheckForUpdates(UpdateRequest& request);

// kUpdated, kCurrent when no file needs replacing, or the failure (nothing more is replaced).
// When the local copy already holds every piece, the file is rebuilt from it alone.
Outcome ApplyDifferentialUpdate(UpdateRequest& request);
Outcome ApplyFullUpdate(UpdateRequest& request);

// Checks `candidate` (hash; signature when the file asks for it) and swaps it in for the file.
// A file that fails a check is never moved; the candidate is removed in every case.
Outcome VerifyAndSwap(const std::filesystem::path& candidate, const UpdateFile& file,
                      const std::optional<PublicKey>& trustedKey);

// Sets `local` aside under local + kOldFileSuffix (removing a stale one first) and moves
// `replacement` into its place, copying across file systems. When that move fails the old file
// is renamed back. The replacement gets the old file's mode.
Outcome SwapInto(const std::filesystem::path& replacement, const std::filesystem::path& local);
// The same with the last step, the rename of the prepared file onto `local`, done by `rename`
// (tests make it fail to see the old file come back).
using RenameStep =
    std::function<bool(const std::filesystem::path& from, const std::filesystem::path& to)>;
Outcome SwapInto(const std::filesystem::path& replacement, const std::filesystem::path& local,
                 const RenameStep& rename);

// The update thread's road: check; when something changed, the differential update, and after
// its failure the full update. kCurrent, kUpdated, or the last failure.
Outcome RunUpdate(UpdateRequest& request);

}  // namespace orvane::update
