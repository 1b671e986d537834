// Documents: construction, reading files (UTF-8 with or without a byte-order mark, UTF-16 LE)
// and saving them atomically.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "orvane/xml/xml.hpp"

#include <orvane/platform/unique_fd.hpp>

namespace orvane::xml {

XMLHeader::XMLHeader() { Reset(); }

void XMLHeader::Reset() {
  version_ = XMLVariable("version", "1.0");
  encoding_ = XMLVariable("encoding", "UTF-8");
  standalone_ = XMLVariable("standalone", "yes");
}

XMLDocument::XMLDocument() = default;

XMLDocument::XMLDocument(const std::filesystem::path& file) {
  fileName_ = file;
  Load(file);  // a missing or unreadable file leaves the empty document
}

XMLDocument::XMLDocument(std::string_view text) { Parse(text); }

XMLDocument::XMLDocument(const XMLDocument& other)
    : fileName_(other.fileName_),
      header_(other.header_),
      docType_(other.docType_),
      root_(other.root_) {
  comments_.reserve(other.comments_.size());
  for (const auto& comment : other.comments_) {
    if (comment) comments_.push_back(std::make_shared<XMLComment>(*comment));
  }
}

XMLDocument& XMLDocument::operator=(const XMLDocument& other) {
  if (this != &other) {
    XMLDocument copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void XMLDocument::Clear() {
  header_.Reset();
  docType_.SetText(std::string());
  comments_.clear();
  root_.Reset();
}

namespace {

using platform::UniqueFd;

// A read buffer. One for a large file is mapped for it and asks for transparent huge pages:
// filling 70 MB of fresh memory then takes a few dozen page faults instead of some seventeen
// thousand, which cost more than the parse itself on a virtual machine.
struct BufferRelease {
  std::size_t mapped = 0;  // 0: allocated with new[]
  void operator()(char* data) const noexcept {
    if (mapped != 0) {
      ::munmap(data, mapped);
    } else {
      delete[] data;
    }
  }
};
using Buffer = std::unique_ptr<char[], BufferRelease>;

Buffer AllocateBuffer(std::size_t capacity) {
  constexpr std::size_t kMappedFrom = std::size_t{8} << 20;
  if (capacity >= kMappedFrom) {
    void* mapped = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) {
      ::madvise(mapped, capacity, MADV_HUGEPAGE);  // a hint: without it, ordinary pages
      return Buffer(static_cast<char*>(mapped), BufferRelease{capacity});
    }
  }
  return Buffer(new char[capacity]);
}

struct FileBytes {
  Buffer data;
  std::size_t size = 0;
};

bool ReadWholeFile(const std::filesystem::path& file, FileBytes& bytes) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return false;
  // One byte more than the size, so that the read that sees the end needs no larger buffer.
  std::size_t capacity = (info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 4096) + 1;
  bytes.data = AllocateBuffer(capacity);
  bytes.size = 0;
  for (;;) {
    if (bytes.size == capacity) {
      const std::size_t larger = capacity * 2;
      Buffer grown = AllocateBuffer(larger);
      std::memcpy(grown.get(), bytes.data.get(), bytes.size);
      bytes.data = std::move(grown);
      capacity = larger;
    }
    const ssize_t n = ::read(fd.get(), bytes.data.get() + bytes.size, capacity - bytes.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    bytes.size += static_cast<std::size_t>(n);
  }
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the whole file to `fd` and flushes it to disk.
bool WriteFlushed(int fd, mode_t mode, std::string_view mark, std::string_view body) {
  return ::fchmod(fd, mode) == 0 && WriteAll(fd, mark.data(), mark.size()) &&
         WriteAll(fd, body.data(), body.size()) && ::fsync(fd) == 0;
}

// A fresh hidden name beside `file` that nothing holds yet: ".<name>.XXXXXX".
std::string TempPattern(const std::filesystem::path& folder, const std::filesystem::path& file) {
  return (folder / ("." + file.filename().string() + ".XXXXXX")).string();
}

// Gives the unnamed file behind `fd` a fresh hidden name in `folder`: mkstemp picks a free
// name, which is then unlinked and taken over by the complete file. Empty when it cannot.
std::string NameUnnamedFile(int fd, const std::filesystem::path& folder,
                            const std::filesystem::path& file) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = TempPattern(folder, file);
    UniqueFd placeholder(::mkostemp(name.data(), O_CLOEXEC));
    if (placeholder.get() < 0) return {};
    ::unlink(name.c_str());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
    if (errno != EEXIST) return {};
  }
  return {};
}

// Replaces `file` with `mark` followed by `body`. The bytes go to an unnamed file in the same
// folder (O_TMPFILE), which is flushed to disk, given a hidden name and renamed over the old
// file, so a failure at any point leaves the old file as it was and a crash leaves no
// half-written copy behind. Where the file system has no unnamed files, a hidden named file
// takes its place. The new file gets `mode`.
bool ReplaceFile(const std::filesystem::path& file, mode_t mode, std::string_view mark,
                 std::string_view body) {
  if (file.empty() || !file.has_filename()) return false;
  struct stat info {};
  if (::stat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return false;
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  std::string temp;
  if (UniqueFd unnamed(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR));
      unnamed.get() >= 0) {
    if (!WriteFlushed(unnamed.get(), mode, mark, body)) return false;  // nothing has a name
    temp = NameUnnamedFile(unnamed.get(), folder, file);
  }
  if (temp.empty()) {
    temp = TempPattern(folder, file);
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return false;
    if (!WriteFlushed(fd.get(), mode, mark, body) || !fd.close()) {
      ::unlink(temp.c_str());
      return false;
    }
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return true;
}

// The mode a save gives `file` when the caller names none: the existing file's, else 0600.
mode_t ExistingModeOr0600(const std::filesystem::path& file) {
  struct stat info {};
  if (!file.empty() && ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    return info.st_mode & 07777;
  }
  return S_IRUSR | S_IWUSR;
}

std::u16string Utf16FromLittleEndian(const char* data, std::size_t size) {
  std::u16string text(size / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(data[2 * i]) |
                                    (static_cast<unsigned char>(data[2 * i + 1]) << 8));
  }
  return text;
}

std::string Utf16LittleEndianBytes(std::u16string_view text) {
  std::string bytes(text.size() * 2, '\0');
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(bytes.data(), text.data(), bytes.size());
  } else {
    for (std::size_t i = 0; i < text.size(); ++i) {
      bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
  }
  return bytes;
}

}  // namespace

int XMLDocument::Load(const std::filesystem::path& file) {
  FileBytes bytes;
  if (!ReadWholeFile(file, bytes)) {
    readCompletely_ = false;
    return XML_SYNTAX_ERROR;
  }
  fileName_ = file;
  std::string_view text(bytes.data.get(), bytes.size);
  std::string converted;
  if (text.starts_with("\xFF\xFE")) {
    // UTF-16 little-endian; the byte-order mark itself is not part of the text.
    converted = Utf16ToUtf8(Utf16FromLittleEndian(text.data() + 2, text.size() - 2));
    bytes = FileBytes();
    text = converted;
  } else if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  const int result = Parse(text);
  if (nul != std::string_view::npos) readCompletely_ = false;
  return result;
}

int XMLDocument::Save() const { return Save(fileName_); }

int XMLDocument::Save(const std::filesystem::path& file) const {
  return Save(file, static_cast<std::filesystem::perms>(ExistingModeOr0600(file)));
}

int XMLDocument::Save(const std::filesystem::path& file, std::filesystem::perms mode) const {
  const std::string text = Serialize();
  const auto bits = static_cast<mode_t>(mode & std::filesystem::perms::mask);
  const bool saved =
      header_.GetEncoding().GetValue() == "UTF-16"
          ? ReplaceFile(file, bits, "\xFF\xFE", Utf16LittleEndianBytes(Utf8ToUtf16(text)))
          : ReplaceFile(file, bits, "\xEF\xBB\xBF", text);
  return saved ? XML_OK : XML_SYNTAX_ERROR;
}

}  // namespace orvane::xml
