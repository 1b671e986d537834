#pragma once
// The maker's side of the update protocol: answers the queries for a release folder.
//
// The folder holds the release's files under their remote names (no sub-folders). A name
// ending in ".sig" that is not itself a file is the signature file of the file it names
// without ".sig", computed on first request and kept while that file is unchanged. Names that
// could leave the folder (a "/", a leading ".") or that name no regular file are refused.
//
// Answer is thread-safe; HTTP is the caller's business (orvane-update-server uses
// cpp-httplib).
#include <orvane/update/chunking.hpp>
#include <orvane/update/form.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::update {

struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
};

struct ServiceOptions {
  std::filesystem::path root;
  std::string productId;
  ChunkParameters chunking;
  std::uint64_t maxReplyBytes = 1ull << 30;
};

class UpdateService {
 public:
  explicit UpdateService(ServiceOptions options);
  // `query` and `form` are the decoded query and body items of one POST.
  Reply Answer(const FormItems& query, const FormItems& form);

 private:
  Reply Hashes(const FormItems& form);
  Reply Archive(const FormItems& form);
  // The bytes a remote name stands for, or nothing (with the reason in `error`).
  std::optional<std::vector<std::uint8_t>> Content(const std::string& name, std::string& error);

  struct CachedSignature {
    std::int64_t modified = 0;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> bytes;
  };
  ServiceOptions options_;
  std::mutex mutex_;
  std::map<std::string, CachedSignature> signatures_;
};

}  // namespace orvane::update
