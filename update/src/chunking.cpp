#include <orvane/update/chunking.hpp>

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace orvane::update {
namespace {

constexpr std::string_view kMagic = "ORVSIG02";
constexpr std::size_t kHeaderBytes = 8 + 4 * 4 + 8 + 8;
// The bytes the cut decision looks back on: the gear hash's low 32 bits hold only them.
constexpr std::size_t kWindow = 32;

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

// A mask of the `bits` bits below bit 32: those mix in the most recent 32 bytes only (a shift
// per byte pushes older ones out, and carries only move upwards).
constexpr std::uint64_t WindowBits(int bits) {
  return bits <= 0 ? 0 : (~0ull << (64 - bits)) >> (64 - kWindow);
}

// A chunk's name: its 128-bit XXH3 hash, cut to `keep` bytes. It needs to tell chunks apart
// only by chance, not against an adversary: a false match spoils nothing but the rebuilt
// file, which the whole-file SHA-1 and the code signature check refuse.
ChunkHash HashChunk(std::span<const std::uint8_t> bytes, std::size_t keep) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes.data(), bytes.size()));
  static_assert(sizeof canonical.digest == kChunkHashBytes);
  ChunkHash hash{};
  std::memcpy(hash.data(), canonical.digest, std::min<std::size_t>(keep, hash.size()));
  return hash;
}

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

bool ValidSizes(const ChunkParameters& p) {
  return p.minimum >= 64 && p.minimum <= p.average && p.average <= p.maximum &&
         p.maximum <= (1u << 24) && std::has_single_bit(p.average);
}
bool ValidHashBytes(std::uint64_t bytes) {
  return bytes >= kMinChunkHashBytes && bytes <= kChunkHashBytes;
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
  const std::uint64_t strict = WindowBits(bits + 1);
  const std::uint64_t loose = WindowBits(bits - 1);
  const std::size_t end = std::min<std::size_t>(n, parameters.maximum);
  const std::size_t normal = std::min<std::size_t>(end, parameters.average);
  const std::uint8_t* p = data.data();
  // The hash takes in the window before the first place a cut may fall, so every decision
  // depends on the bytes there and not on where this chunk began: after an edit the cuts fall
  // back into step with the old ones at the first cut past it.
  std::uint64_t h = 0;
  std::size_t i = parameters.minimum > kWindow ? parameters.minimum - kWindow : 0;
  for (; i < parameters.minimum; ++i) h = (h << 1) + kGear[p[i]];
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

std::uint32_t HashBytesFor(std::uint64_t fileSize, const ChunkParameters& parameters) {
  // n chunks on either side make about n * n pairs; 2 * bit_width(n) + 12 bits make a chance
  // match among them rarer than 1 in 4096.
  const std::uint64_t chunks = fileSize / std::max<std::uint32_t>(parameters.average, 1) + 1;
  const auto bits = static_cast<std::uint32_t>(2 * std::bit_width(chunks) + 12);
  return std::clamp<std::uint32_t>((bits + 7) / 8, kMinChunkHashBytes, kChunkHashBytes);
}

Signature ComputeSignature(std::span<const std::uint8_t> data, const ChunkParameters& parameters) {
  Signature signature;
  signature.parameters = parameters;
  if (signature.parameters.hashBytes == 0)
    signature.parameters.hashBytes = HashBytesFor(data.size(), parameters);
  if (!ValidSizes(parameters) || !ValidHashBytes(signature.parameters.hashBytes))
    throw std::invalid_argument("bad chunk parameters");
  const std::size_t keep = signature.parameters.hashBytes;
  signature.fileSize = data.size();
  signature.chunks.reserve(data.size() / parameters.average + 1);
  std::size_t offset = 0;
  while (offset < data.size()) {
    const std::size_t length = NextCut(data.subspan(offset), parameters);
    signature.chunks.push_back(
        {offset, static_cast<std::uint32_t>(length), HashChunk(data.subspan(offset, length), keep)});
    offset += length;
  }
  return signature;
}

std::vector<std::uint8_t> SerializeSignature(const Signature& signature) {
  const std::uint32_t hashBytes = signature.parameters.hashBytes;
  if (!ValidHashBytes(hashBytes)) throw std::invalid_argument("bad signature hash length");
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderBytes + signature.chunks.size() * (4 + hashBytes));
  for (const char c : kMagic) out.push_back(static_cast<std::uint8_t>(c));
  PutU32(out, signature.parameters.minimum);
  PutU32(out, signature.parameters.average);
  PutU32(out, signature.parameters.maximum);
  PutU32(out, hashBytes);
  PutU64(out, signature.fileSize);
  PutU64(out, signature.chunks.size());
  for (const Chunk& chunk : signature.chunks) PutU32(out, chunk.length);
  for (const Chunk& chunk : signature.chunks)
    out.insert(out.end(), chunk.hash.begin(), chunk.hash.begin() + hashBytes);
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
  if (!ValidSizes(s.parameters) || !ValidHashBytes(hashBytes)) return std::nullopt;
  s.parameters.hashBytes = static_cast<std::uint32_t>(hashBytes);
  // The count is checked against the bytes present before anything is allocated for it.
  const std::uint64_t entryBytes = 4 + hashBytes;
  if (count > (bytes.size() - kHeaderBytes) / entryBytes ||
      bytes.size() - kHeaderBytes != count * entryBytes)
    return std::nullopt;
  s.chunks.resize(count);
  const std::uint8_t* length = bytes.data() + kHeaderBytes;
  const std::uint8_t* hash = length + count * 4;
  std::uint64_t offset = 0;
  for (Chunk& chunk : s.chunks) {
    chunk.offset = offset;
    chunk.length = static_cast<std::uint32_t>(GetLe(length, 4));
    if (chunk.length == 0 || chunk.length > s.parameters.maximum) return std::nullopt;
    std::memcpy(chunk.hash.data(), hash, hashBytes);
    offset += chunk.length;
    length += 4;
    hash += hashBytes;
  }
  if (offset != s.fileSize) return std::nullopt;
  return s;
}

std::uint64_t MaxSignatureBytes(std::uint64_t fileSize, const ChunkParameters& parameters) {
  // Every chunk but the last is at least the minimum long; an unchosen hash length counts as
  // the longest.
  const std::uint64_t hashBytes = parameters.hashBytes == 0 ? kChunkHashBytes : parameters.hashBytes;
  return kHeaderBytes + (fileSize / parameters.minimum + 1) * (4 + hashBytes);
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

std::vector<Need> LimitSourceRanges(std::vector<Need> needs, std::size_t maxRanges) {
  maxRanges = std::max<std::size_t>(maxRanges, 1);
  // The runs of seed needs that lie between two source needs, by their first and last index.
  struct Gap {
    std::size_t first, last;
    std::uint64_t bytes;
  };
  std::vector<Gap> gaps;
  std::size_t sources = 0;
  std::optional<std::size_t> lastSource;
  for (std::size_t i = 0; i < needs.size(); ++i) {
    if (needs[i].type != NeedType::kSource) continue;
    ++sources;
    if (lastSource && *lastSource + 1 < i) {
      std::uint64_t bytes = 0;
      for (std::size_t j = *lastSource + 1; j < i; ++j) bytes += needs[j].length;
      gaps.push_back({*lastSource + 1, i - 1, bytes});
    }
    lastSource = i;
  }
  if (sources <= maxRanges) return needs;
  std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.bytes < b.bytes; });
  std::vector<bool> joined(needs.size(), false);  // seed needs that become source bytes
  for (std::size_t g = 0; g < std::min(sources - maxRanges, gaps.size()); ++g) {
    for (std::size_t j = gaps[g].first; j <= gaps[g].last; ++j) joined[j] = true;
  }
  std::vector<Need> out;
  std::uint64_t remoteOffset = 0;  // where each need's bytes stand in the server's version
  for (std::size_t i = 0; i < needs.size(); ++i) {
    Need need = needs[i];
    if (joined[i]) need = {NeedType::kSource, remoteOffset, need.length};
    if (need.type == NeedType::kSource && !out.empty() && out.back().type == NeedType::kSource &&
        out.back().offset + out.back().length == need.offset) {
      out.back().length += need.length;
    } else {
      out.push_back(need);
    }
    remoteOffset += needs[i].length;
  }
  return out;
}

std::uint64_t SourceBytes(std::span<const Need> needs) {
  std::uint64_t total = 0;
  for (const Need& need : needs) {
    if (need.type == NeedType::kSource) total += need.length;
  }
  return total;
}

}  // namespace orvane::update
