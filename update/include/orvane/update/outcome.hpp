#pragma once
// What an update step found or did. Every failure has its own status and a one-line reason for
// logs and the command-line tool; the management application shows none of it.
#include <string>
#include <string_view>

namespace orvane::update {

enum class Status {
  kCurrent,          // every file matches the server's version; nothing was replaced
  kChanged,          // the check found at least one file that differs from the server's
  kUpdated,          // the changed files were replaced by verified new versions
  kInvalidArgument,  // an empty file list, or a form the protocol cannot carry
  kNetwork,          // no connection, a transfer error or a timeout
  kHttpStatus,       // the server answered with an error status
  kTooLarge,         // a reply or zip entry larger than the protocol allows or announced
  kBadReply,         // not the expected XML or zip archive, or the wrong entries
  kLocalFile,        // a local file could not be read or a temporary file not made
  kHashMismatch,     // the new file does not have the server's SHA-1
  kBadSignature,     // the new file carries no valid signature by the trusted key
  kSwapFailed,       // the new file could not be moved into place; the old one is back
  kCancelled,        // the user cancelled
};

struct Outcome {
  Status status = Status::kCurrent;
  std::string detail;  // why, for failures; never holds secrets

  [[nodiscard]] bool Failed() const noexcept {
    return status != Status::kCurrent && status != Status::kChanged && status != Status::kUpdated;
  }
};

inline Outcome Fail(Status status, std::string detail) { return {status, std::move(detail)}; }

// A short English name of the status ("hash mismatch"), for messages.
std::string_view StatusName(Status status);

}  // namespace orvane::update
