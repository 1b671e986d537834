/*
 * Answers update clients from files under a root folder. A query naming the product and a kind
 * selects either an XML list of SHA-1 hashes or a zip archive of whole files or byte ranges. Both
 * kinds read files through Content, which serves a regular file as it is or, for a name ending in
 * ".sig" with no such file, computes the signature of the file without that suffix. Computed
 * signatures are kept in a map shared under a mutex, keyed by target name, and reused while the
 * target's modification time and size stay the same.
 */
#include <orvane/update/service.hpp>

#include <orvane/update/sha1.hpp>
#include <orvane/update/zip_memory.hpp>

#include <sys/stat.h>
#include <charconv>
#include <fstream>

namespace orvane::update {
namespace fs = std::filesystem;
namespace {

// Every error reply is plain text ending in a newline.
Reply Error(int status, std::string text) { return {status, "text/plain", std::move(text) + "\n"}; }

// Keeps names to one entry directly in the root: with no slash there is no subfolder or parent
// path, and the leading-dot rule refuses ".", ".." and hidden files.
bool SafeName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxFormItemChars && name.front() != '.' &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::uint64_t> Number(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses an empty string, a value too large for 64 bits, and text with anything after the
  // digits, such as "12a" or "-1".
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::uint8_t>> ReadFile(const fs::path& path, std::uint64_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  // A failed tellg gives -1, which becomes a huge unsigned value and is refused by the size check
  // below.
  const auto size = static_cast<std::uint64_t>(in.tellg());
  if (size > maxBytes) return std::nullopt;
  in.seekg(0);
  std::vector<std::uint8_t> bytes(size);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    return std::nullopt;
  return bytes;
}

}  // namespace

UpdateService::UpdateService(ServiceOptions options) : options_(std::move(options)) {}

Reply UpdateService::Answer(const FormItems& query, const FormItems& form) {
  // Item e of the query must equal the product id; a missing or different value gets 404.
  if (FormValue(query, "e") != options_.productId) return Error(404, "unknown product");
  const std::optional<std::string> kind = FormValue(query, "f");
  if (kind == "hash") return Hashes(form);
  if (kind == "zip") return Archive(form);
  return Error(400, "unknown query");
}

std::optional<std::vector<std::uint8_t>> UpdateService::Content(const std::string& name,
                                                                std::string& error) {
  if (!SafeName(name)) {
    error = "bad file name";
    return std::nullopt;
  }
  const fs::path path = options_.root / name;
  struct stat st {};
  // A real file of the requested name wins over a generated signature.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto bytes = ReadFile(path, options_.maxReplyBytes);
    if (!bytes) error = "cannot read " + name;
    return bytes;
  }
  constexpr std::string_view kSig = ".sig";
  // Only names ending in ".sig" with something before the suffix can be generated from a target
  // file.
  if (name.size() <= kSig.size() || !name.ends_with(kSig)) {
    error = "no file " + name;
    return std::nullopt;
  }
  const std::string target = name.substr(0, name.size() - kSig.size());
  const fs::path targetPath = options_.root / target;
  if (::stat(targetPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "no file " + name;
    return std::nullopt;
  }
  {
    std::lock_guard lock(mutex_);
    auto it = signatures_.find(target);
    // The cached signature is reused only if the target's nanosecond modification time and byte
    // size both match those recorded when it was computed.
    if (it != signatures_.end() &&
        it->second.modified == st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec &&
        it->second.size == static_cast<std::uint64_t>(st.st_size))
      return it->second.bytes;
  }
  // The lock is not held while reading and computing, so other requests are not held up; two
  // requests for the same target may both compute, and the later insert_or_assign wins.
  const auto bytes = ReadFile(targetPath, options_.maxReplyBytes);
  if (!bytes) {
    error = "cannot read " + target;
    return std::nullopt;
  }
  CachedSignature cached{st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec, bytes->size(),
                         SerializeSignature(ComputeSignature(*bytes, options_.chunking))};
  std::lock_guard lock(mutex_);
  return signatures_.insert_or_assign(target, std::move(cached)).first->second.bytes;
}

Reply UpdateService::Hashes(const FormItems& form) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashes>\n";
  // Items f1, f2, … are read until the first missing number, and each reply element is named after
  // the form key of its file.
  for (std::size_t n = 1;; ++n) {
    const std::string key = "f" + std::to_string(n);
    const std::optional<std::string> name = FormValue(form, key);
    if (!name) break;
    std::string error;
    const auto bytes = Content(*name, error);
    if (!bytes) continue;  // the client finds no hash for it and gives up
    xml += "\t<" + key + ">" + Sha1Hex(std::as_bytes(std::span(*bytes))) + "</" + key + ">\n";
  }
  xml += "</hashes>\n";
  return {200, "application/xml", std::move(xml)};
}

Reply UpdateService::Archive(const FormItems& form) {
  ZipWriter zip;
  std::map<std::string, std::vector<std::uint8_t>> loaded;  // each file read once per request
  std::uint64_t total = 0;
  std::size_t entries = 0;
  for (std::size_t n = 1;; ++n) {
    const std::string index = std::to_string(n);
    const std::optional<std::string> name = FormValue(form, "f" + index);
    if (!name) break;
    auto it = loaded.find(*name);
    if (it == loaded.end()) {
      std::string error;
      auto bytes = Content(*name, error);
      if (!bytes) return Error(404, error);
      it = loaded.emplace(*name, std::move(*bytes)).first;
    }
    std::span<const std::uint8_t> part(it->second);
    const auto from = FormValue(form, "from" + index);
    const auto size = FormValue(form, "size" + index);
    // Without from and size the whole file is sent; with either, both must parse and the range
    // must fit. For a 100-byte file, from 90 size 10 passes and from 90 size 11 gets 416; the
    // offset is checked first so the subtraction cannot wrap.
    if (from || size) {
      const auto offset = from ? Number(*from) : std::nullopt;
      const auto length = size ? Number(*size) : std::nullopt;
      if (!offset || !length || *offset > part.size() || *length > part.size() - *offset)
        return Error(416, "bad range for " + *name);
      part = part.subspan(*offset, *length);
    }
    // The limit applies to the sum of all parts, so a file named several times counts each time.
    total += part.size();
    if (total > options_.maxReplyBytes) return Error(413, "too much asked at once");
    if (!zip.Add(*name, part)) return Error(500, "cannot build the archive");
    ++entries;
  }
  // A form with no f1 fails here rather than returning an empty archive.
  if (entries == 0) return Error(400, "no files asked for");
  auto archive = zip.Finish();
  if (!archive) return Error(500, "cannot build the archive");
  return {200, "application/zip", std::string(archive->begin(), archive->end())};
}

}  // namespace orvane::update
