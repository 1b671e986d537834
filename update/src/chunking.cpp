#include <orvane/update/chunking.hpp>

#include <openssl/evp.h>

#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace orvane::update {
namespace {

constexpr std::string_view kMagic = "ORVSIG01";
constexpr std::size_t kHeaderBytes = 8 + 4 * 4 + 8 + 8;
constexpr std::size_t kEntryBytes = 4 + kChunkHashBytes;

// 256 fixed pseudo-random words (splitmix64): the gear hash's byte table. Client and server
// must agree on it, so it is part of the signature format.
constexpr std::array<std::uint64_t, 256> MakeGear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x6f7276616e650001ull;
  for (auto& word : table) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    word = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<std::uint64_t, 256> kGear = MakeGear();

// A mask of the top `bits` bits: those mix in the most recent 64 bytes.
constexpr std::uint64_t TopBits(int bits) { return bits <= 0 ? 0 : ~0ull << (64 - bits); }

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

class ChunkHasher {
 public:
  ChunkHasher() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {
    if (!md_ || !ctx_) throw std::runtime_error("SHA-256 is not available");
  }
  ChunkHash operator()(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) {
      throw std::runtime_error("SHA-256 failed");
    }
    ChunkHash hash;
    std::memcpy(hash.data(), digest, hash.size());
    return hash;
  }

 private:
  std::unique_ptr<EVP_MD, MdFree> md_;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint64_t GetLe(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool Valid(const ChunkParameters& p) {
  return p.minimum >= 64 && p.minimum <= p.average && p.average <= p.maximum &&
         p.maximum <= (1u << 24) && std::has_single_bit(p.average);
}

struct HashOf {
  std::size_t operator()(const ChunkHash& h) const noexcept {
    std::size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

}  // namespace

std::size_t NextCut(std::span<const std::uint8_t> data, const ChunkParameters& parameters) {
  const std::size_t n = data.size();
  if (n <= parameters.minimum) return n;
  // Normalised chunking: a stricter mask before the average size and a looser one after it
  // keep most chunks near the average.
  const int bits = std::countr_zero(parameters.average);
  const std::uint64_t strict = TopBits(bits + 2);
  const std::uint64_t loose = TopBits(bits - 2);
  const std::size_t end = std::min<std::size_t>(n, parameters.maximum);
  const std::size_t normal = std::min<std::size_t>(end, parameters.average);
  const std::uint8_t* p = data.data();
  std::uint64_t h = 0;
  std::size_t i = parameters.minimum;
  for (; i < normal; ++i) {
    h = (h << 1) + kGear[p[i]];
    if ((h & strict) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    h = (h << 1) + kGear[p[i]];
    if ((h & loose) == 0) return i + 1;
  }
  return end;
}

Signature ComputeSignature(std::span<const std::uint8_t> data, const ChunkParameters& parameters) {
  if (!Valid(parameters)) throw std::invalid_argument("bad chunk parameters");
  Signature signature;
  signature.parameters = parameters;
  signature.fileSize = data.size();
  signature.chunks.reserve(data.size() / parameters.average + 1);
  ChunkHasher hasher;
  std::size_t offset = 0;
  while (offset < data.size()) {
    const std::size_t length = NextCut(data.subspan(offset), parameters);
    signature.chunks.push_back(
        {offset, static_cast<std::uint32_t>(length), hasher(data.subspan(offset, length))});
    offset += length;
  }
  return signature;
}

std::vector<std::uint8_t> SerializeSignature(const Signature& signature) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderBytes + signature.chunks.size() * kEntryBytes);
  for (const char c : kMagic) out.push_back(static_cast<std::uint8_t>(c));
  PutU32(out, signature.parameters.minimum);
  PutU32(out, signature.parameters.average);
  PutU32(out, signature.parameters.maximum);
  PutU32(out, kChunkHashBytes);
  PutU64(out, signature.fileSize);
  PutU64(out, signature.chunks.size());
  for (const Chunk& chunk : signature.chunks) {
    PutU32(out, chunk.length);
    out.insert(out.end(), chunk.hash.begin(), chunk.hash.end());
  }
  return out;
}

std::optional<Signature> ParseSignature(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0)
    return std::nullopt;
  const std::uint8_t* p = bytes.data() + kMagic.size();
  Signature s;
  s.parameters.minimum = static_cast<std::uint32_t>(GetLe(p, 4));
  s.parameters.average = static_cast<std::uint32_t>(GetLe(p + 4, 4));
  s.parameters.maximum = static_cast<std::uint32_t>(GetLe(p + 8, 4));
  const std::uint64_t hashBytes = GetLe(p + 12, 4);
  s.fileSize = GetLe(p + 16, 8);
  const std::uint64_t count = GetLe(p + 24, 8);
  if (!Valid(s.parameters) || hashBytes != kChunkHashBytes) return std::nullopt;
  if (count > (bytes.size() - kHeaderBytes) / kEntryBytes ||
      bytes.size() - kHeaderBytes != count * kEntryBytes)
    return std::nullopt;
  s.chunks.resize(count);
  const std::uint8_t* entry = bytes.data() + kHeaderBytes;
  std::uint64_t offset = 0;
  for (Chunk& chunk : s.chunks) {
    chunk.offset = offset;
    chunk.length = static_cast<std::uint32_t>(GetLe(entry, 4));
    if (chunk.length == 0 || chunk.length > s.parameters.maximum) return std::nullopt;
    std::memcpy(chunk.hash.data(), entry + 4, kChunkHashBytes);
    offset += chunk.length;
    entry += kEntryBytes;
  }
  if (offset != s.fileSize) return std::nullopt;
  return s;
}

std::uint64_t MaxSignatureBytes(std::uint64_t fileSize, const ChunkParameters& parameters) {
  // Every chunk but the last is at least the minimum long.
  return kHeaderBytes + (fileSize / parameters.minimum + 1) * kEntryBytes;
}

std::vector<Need> CompareSignatures(const Signature& local, const Signature& remote) {
  // The first local chunk with each hash; it serves only when its length matches too.
  std::unordered_map<ChunkHash, const Chunk*, HashOf> seeds;
  seeds.reserve(local.chunks.size());
  for (const Chunk& chunk : local.chunks) seeds.try_emplace(chunk.hash, &chunk);

  std::vector<Need> needs;
  for (const Chunk& chunk : remote.chunks) {
    Need need{NeedType::kSource, chunk.offset, chunk.length};
    if (auto it = seeds.find(chunk.hash); it != seeds.end() && it->second->length == chunk.length) {
      need = {NeedType::kSeed, it->second->offset, chunk.length};
    }
    if (!needs.empty() && needs.back().type == need.type &&
        needs.back().offset + needs.back().length == need.offset) {
      needs.back().length += need.length;
    } else {
      needs.push_back(need);
    }
  }
  return needs;
}

std::uint64_t SourceBytes(std::span<const Need> needs) {
  std::uint64_t total = 0;
  for (const Need& need : needs) {
    if (need.type == NeedType::kSource) total += need.length;
  }
  return total;
}

}  // namespace orvane::update
