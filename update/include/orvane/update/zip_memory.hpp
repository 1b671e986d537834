#pragma once
// Zip archives held in memory, through minizip. Entries are taken by index, never by name.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::update {

class ZipReader {
 public:
  // Opens an archive in `bytes`, which must outlive the reader. Nothing when it is no archive.
  static std::optional<ZipReader> Open(std::span<const std::uint8_t> bytes);
  ZipReader(ZipReader&& other) noexcept;
  ZipReader& operator=(ZipReader&&) = delete;
  ~ZipReader();

  [[nodiscard]] std::uint64_t EntryCount() const;
  // The uncompressed size that entry `index` announces; nothing when there is no such entry.
  std::optional<std::uint64_t> EntrySize(std::uint64_t index);
  // Extracts entry `index` when it announces at most `maxBytes` and then holds exactly what it
  // announced, with a matching CRC. Nothing otherwise (with the reason in `error`).
  std::optional<std::vector<std::uint8_t>> Extract(std::uint64_t index, std::uint64_t maxBytes,
                                                   std::string& error);

 private:
  struct Source;
  ZipReader(void* handle, std::unique_ptr<Source> source);
  bool GoTo(std::uint64_t index);
  void* handle_;
  std::unique_ptr<Source> source_;
};

// Builds an archive in memory, one deflated entry per Add.
class ZipWriter {
 public:
  ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();
  bool Add(std::string_view name, std::span<const std::uint8_t> bytes);
  // Closes the archive and returns its bytes; nothing after a failed Add.
  std::optional<std::vector<std::uint8_t>> Finish();

 private:
  struct Sink;
  std::unique_ptr<Sink> sink_;
  void* handle_ = nullptr;
  bool failed_ = false;
};

}  // namespace orvane::update
