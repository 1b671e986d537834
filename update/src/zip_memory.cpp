/*
 * Builds and reads zip archives entirely in memory through minizip. MemoryStream backs minizip's
 * file callbacks with either a read-only span or a growable vector, keeping one position for
 * reads, writes and seeks. ZipReader opens a span, counts its entries and extracts them by index,
 * stepping minizip forward from its current entry and restarting from the first only for an
 * earlier one. ZipWriter gathers deflated entries in its own vector until Finish closes the
 * archive and hands over the bytes.
 */
#include <orvane/update/zip_memory.hpp>

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace orvane::update {

// A byte buffer seen through minizip's file interface: reads from a span, or writes into a
// growing vector. minizip passes the stream's address through as the "file name".
struct MemoryStream {
  std::span<const std::uint8_t> in;
  // When set, the stream is writable and reads come from this vector instead of in.
  std::vector<std::uint8_t>* out = nullptr;
  std::uint64_t position = 0;
  // Set when a write reaches a read-only stream; reported through StreamError.
  bool error = false;

  // Size of whichever buffer is active.
  [[nodiscard]] std::uint64_t Size() const { return out != nullptr ? out->size() : in.size(); }
};

namespace {

// The name argument is the stream pointer itself, returned as minizip's handle for the other
// callbacks.
voidpf ZCALLBACK OpenStream(voidpf, const void* name, int) { return const_cast<void*>(name); }

uLong ZCALLBACK ReadStream(voidpf, voidpf stream, void* buffer, uLong size) {
  auto& s = *static_cast<MemoryStream*>(stream);
  const std::uint64_t size64 = s.Size();
  // A read at or past the end returns 0, the end-of-data signal.
  if (s.position >= size64) return 0;
  const std::uint64_t count = std::min<std::uint64_t>(size, size64 - s.position);
  const std::uint8_t* from = s.out != nullptr ? s.out->data() : s.in.data();
  std::memcpy(buffer, from + s.position, count);
  s.position += count;
  return static_cast<uLong>(count);
}

uLong ZCALLBACK WriteStream(voidpf, voidpf stream, const void* buffer, uLong size) {
  auto& s = *static_cast<MemoryStream*>(stream);
  if (s.out == nullptr) {
    s.error = true;
    return 0;
  }
  // The vector grows only when a write goes past its end; overwriting earlier bytes after a seek
  // back leaves the size unchanged.
  if (s.position + size > s.out->size()) s.out->resize(s.position + size);
  std::memcpy(s.out->data() + s.position, buffer, size);
  s.position += size;
  return size;
}

ZPOS64_T ZCALLBACK TellStream(voidpf, voidpf stream) {
  return static_cast<MemoryStream*>(stream)->position;
}

long ZCALLBACK SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto& s = *static_cast<MemoryStream*>(stream);
  std::uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = s.position; break;
    case ZLIB_FILEFUNC_SEEK_END: base = s.Size(); break;
    default: return -1;
  }
  // Guards base + offset against wrapping before the size comparison.
  if (offset > std::numeric_limits<std::uint64_t>::max() - base) return -1;
  const std::uint64_t target = base + offset;
  // Seeking past the end is refused, even on a writable stream.
  if (target > s.Size()) return -1;
  s.position = target;
  return 0;
}

// Nothing to release: the buffers belong to ZipReader's Source or ZipWriter's Sink.
int ZCALLBACK CloseStream(voidpf, voidpf) { return 0; }
int ZCALLBACK StreamError(voidpf, voidpf stream) {
  return static_cast<MemoryStream*>(stream)->error ? 1 : 0;
}

zlib_filefunc64_def MemoryFunctions() {
  zlib_filefunc64_def f{};
  f.zopen64_file = OpenStream;
  f.zread_file = ReadStream;
  f.zwrite_file = WriteStream;
  f.ztell64_file = TellStream;
  f.zseek64_file = SeekStream;
  f.zclose_file = CloseStream;
  f.zerror_file = StreamError;
  f.opaque = nullptr;
  return f;
}

}  // namespace

struct ZipReader::Source {
  MemoryStream stream;
  // Entry count, read once at Open.
  std::uint64_t count = 0;
  std::int64_t current = -1;  // the entry minizip stands on
};

std::optional<ZipReader> ZipReader::Open(std::span<const std::uint8_t> bytes) {
  // Source lives on the heap so the stream address handed to minizip stays fixed when the
  // ZipReader is moved.
  auto source = std::make_unique<Source>();
  source->stream.in = bytes;
  zlib_filefunc64_def functions = MemoryFunctions();
  unzFile handle = unzOpen2_64(&source->stream, &functions);
  if (handle == nullptr) return std::nullopt;
  unz_global_info64 info{};
  if (unzGetGlobalInfo64(handle, &info) != UNZ_OK) {
    unzClose(handle);
    return std::nullopt;
  }
  source->count = info.number_entry;
  return ZipReader(handle, std::move(source));
}

ZipReader::ZipReader(void* handle, std::unique_ptr<Source> source)
    : handle_(handle), source_(std::move(source)) {}

ZipReader::ZipReader(ZipReader&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), source_(std::move(other.source_)) {}

ZipReader::~ZipReader() {
  if (handle_ != nullptr) unzClose(handle_);
}

std::uint64_t ZipReader::EntryCount() const { return source_->count; }

bool ZipReader::GoTo(std::uint64_t index) {
  if (index >= source_->count) return false;
  auto wanted = static_cast<std::int64_t>(index);
  // minizip steps only forward, so an earlier index restarts from the first entry: after entry 5,
  // asking for entry 2 rewinds and steps twice.
  if (source_->current < 0 || wanted < source_->current) {
    if (unzGoToFirstFile(handle_) != UNZ_OK) return false;
    source_->current = 0;
  }
  while (source_->current < wanted) {
    if (unzGoToNextFile(handle_) != UNZ_OK) return false;
    ++source_->current;
  }
  return true;
}

std::optional<std::uint64_t> ZipReader::EntrySize(std::uint64_t index) {
  if (!GoTo(index)) return std::nullopt;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(handle_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    return std::nullopt;
  return info.uncompressed_size;
}

std::optional<std::vector<std::uint8_t>> ZipReader::Extract(std::uint64_t index, std::uint64_t maxBytes,
                                                            std::string& error) {
  const auto size = EntrySize(index);
  if (!size) {
    error = "zip entry " + std::to_string(index) + " is missing or unreadable";
    return std::nullopt;
  }
  // The size is the one the entry announces; checking it before allocating keeps a large claim
  // from forcing a large buffer.
  if (*size > maxBytes) {
    error = "zip entry " + std::to_string(index) + " announces " + std::to_string(*size) +
            " bytes, more than the " + std::to_string(maxBytes) + " expected";
    return std::nullopt;
  }
  if (unzOpenCurrentFile(handle_) != UNZ_OK) {
    error = "zip entry " + std::to_string(index) + " cannot be opened";
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
  std::uint64_t done = 0;
  bool ok = true;
  while (done < *size) {
    // Read in pieces of at most 1 MiB, as the read call takes an unsigned count and returns an
    // int.
    const auto piece = static_cast<unsigned>(std::min<std::uint64_t>(*size - done, 1u << 20));
    const int got = unzReadCurrentFile(handle_, bytes.data() + done, piece);
    if (got <= 0) {
      ok = false;
      break;
    }
    done += static_cast<unsigned>(got);
  }
  std::uint8_t extra = 0;
  // One more read must return 0; data beyond the announced size marks the entry as corrupt.
  if (ok && unzReadCurrentFile(handle_, &extra, 1) != 0) ok = false;
  // Closing after a complete read checks the CRC.
  if (unzCloseCurrentFile(handle_) != UNZ_OK) ok = false;
  if (!ok) {
    error = "zip entry " + std::to_string(index) + " is truncated or corrupt";
    return std::nullopt;
  }
  return bytes;
}

struct ZipWriter::Sink {
  std::vector<std::uint8_t> bytes;
  // Keeping the vector and the stream in one heap object keeps stream.out and the stream address
  // given to minizip valid for the writer's life.
  MemoryStream stream;
};

ZipWriter::ZipWriter() : sink_(std::make_unique<Sink>()) {
  sink_->stream.out = &sink_->bytes;
  zlib_filefunc64_def functions = MemoryFunctions();
  handle_ = zipOpen2_64(&sink_->stream, APPEND_STATUS_CREATE, nullptr, &functions);
  failed_ = handle_ == nullptr;
}

ZipWriter::~ZipWriter() {
  if (handle_ != nullptr) zipClose(handle_, nullptr);
}

bool ZipWriter::Add(std::string_view name, std::span<const std::uint8_t> bytes) {
  if (failed_) return false;
  const std::string entry(name);
  zip_fileinfo info{};
  // Zip64 extensions are asked for only for entries of 0xffffffff bytes or more, the largest
  // 32-bit size.
  const int zip64 = bytes.size() >= 0xffffffffull ? 1 : 0;
  if (zipOpenNewFileInZip64(handle_, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                            Z_DEFAULT_COMPRESSION, zip64) != ZIP_OK) {
    // Once failed_ is set, every later Add returns false at once and Finish returns nothing.
    failed_ = true;
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto piece = static_cast<unsigned>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    if (zipWriteInFileInZip(handle_, bytes.data() + done, piece) != ZIP_OK) {
      failed_ = true;
      break;
    }
    done += piece;
  }
  // The entry is closed even after a failed write.
  if (zipCloseFileInZip(handle_) != ZIP_OK) failed_ = true;
  return !failed_;
}

std::optional<std::vector<std::uint8_t>> ZipWriter::Finish() {
  if (handle_ == nullptr) return std::nullopt;
  const int closed = zipClose(handle_, nullptr);
  // Cleared so the destructor does not close the handle again.
  handle_ = nullptr;
  // A write error seen by the stream fails the result even when minizip reports success.
  if (failed_ || closed != ZIP_OK || sink_->stream.error) return std::nullopt;
  // Moves the bytes out; a second Finish returns nothing because handle_ is now null.
  return std::move(sink_->bytes);
}

}  // namespace orvane::update
