#pragma once
// Differential transfer by content-defined chunking.
//
// A file is cut where a rolling gear hash of its last 32 bytes hits a mask, so an edit moves
// only the cuts next to it; each chunk is named by a truncated 128-bit XXH3 hash. The server
// offers the list of its version's chunks (the signature file); the client compares it with
// the chunks of its own copy and gets a needs list: which pieces of the new version it already
// has (seed needs, offsets in the local file) and which it must download (source needs,
// offsets in the server's version). Adjacent needs of one kind are merged, so a changed region
// costs one range.
//
// The chunk names are short (a few bytes, more for larger files): a chance match of two
// different chunks only spoils the rebuilt file, which the whole-file SHA-1 and the code
// signature refuse, and the update then downloads the file whole.
//
// Signature file layout (little-endian): the 8-byte magic "ORVSIG02", the chunk sizes (u32
// minimum, average, maximum), the u32 hash length (4 to 16), the u64 file size, the u64 chunk
// count, then the u32 length of every chunk, then the hash of every chunk. Lengths and hashes
// stand in separate columns so that the lengths compress well in the zip reply.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane::update {

struct ChunkParameters {
  std::uint32_t minimum = 64;
  std::uint32_t average = 256;
  std::uint32_t maximum = 1024;
  // Bytes of each chunk's hash kept in the signature; 0 lets ComputeSignature choose from the
  // file's size.
  std::uint32_t hashBytes = 0;
  friend bool operator==(const ChunkParameters&, const ChunkParameters&) = default;
};

inline constexpr std::size_t kMinChunkHashBytes = 4;
inline constexpr std::size_t kChunkHashBytes = 16;  // the most a signature keeps
using ChunkHash = std::array<std::uint8_t, kChunkHashBytes>;

struct Chunk {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  ChunkHash hash{};  // bytes past the signature's hash length are zero
};

struct Signature {
  ChunkParameters parameters;  // with the hash length it was made with
  std::uint64_t fileSize = 0;
  std::vector<Chunk> chunks;  // in file order, covering it without gaps
};

// The length of the next chunk of `data` (all of it when it is shorter than the minimum).
std::size_t NextCut(std::span<const std::uint8_t> data, const ChunkParameters& parameters);

// The hash length ComputeSignature chooses for a file of `fileSize` bytes: long enough that a
// chance match between its chunks and another version's is unlikely (about 1 in 4000).
std::uint32_t HashBytesFor(std::uint64_t fileSize, const ChunkParameters& parameters);

// Builds the signature of a byte buffer; an empty buffer has no chunks.
Signature ComputeSignature(std::span<const std::uint8_t> data, const ChunkParameters& parameters = {});

std::vector<std::uint8_t> SerializeSignature(const Signature& signature);
// Nothing for anything but a well-formed signature file: the magic, consistent counts, chunk
// lengths within the parameters' bounds and summing to the file size.
std::optional<Signature> ParseSignature(std::span<const std::uint8_t> bytes);
// The largest signature file that describes a file of `fileSize` bytes.
std::uint64_t MaxSignatureBytes(std::uint64_t fileSize, const ChunkParameters& parameters);

enum class NeedType : std::uint32_t { kSource = 0, kSeed = 2 };
struct Need {
  NeedType type = NeedType::kSource;
  std::uint64_t offset = 0;  // in the server's version (source) or the local file (seed)
  std::uint64_t length = 0;
  friend bool operator==(const Need&, const Need&) = default;
};

// The needs that rebuild `remote` from `local`, in the remote file's order.
std::vector<Need> CompareSignatures(const Signature& local, const Signature& remote);

// Joins source needs across the shortest runs of seed needs between them (those bytes then
// come from the server too) until at most `maxRanges` source needs remain (at least one). The
// needs still rebuild the same file.
std::vector<Need> LimitSourceRanges(std::vector<Need> needs, std::size_t maxRanges);

// The bytes the needs ask of the server.
std::uint64_t SourceBytes(std::span<const Need> needs);

}  // namespace orvane::update
