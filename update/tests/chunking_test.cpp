/*
 * Tests content-defined chunking: how signatures cut a file into chunks within the bounds of
 * ChunkParameters, and how CompareSignatures turns a local signature and a remote one into needs.
 * Rebuilt plays the receiving side. It replays a list of needs, taking seed ranges from the local
 * bytes and every other range from the remote bytes, so each test can check that the needs
 * reproduce the remote file exactly. Other tests cover cut points that follow the bytes rather
 * than the chunk start, and chunk hash length against file size. They also cover the signature
 * file format and its refusal of damaged input, and joining source ranges down to a limit.
 */
#include <orvane/update/chunking.hpp>

#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace orvane::update;
using test::ChangeInPlaces;
using test::ProgramBytes;

namespace {

// Appends each need's offset/length slice in order, so the output is exactly what a client would
// assemble from these needs.
std::vector<std::uint8_t> Rebuilt(const std::vector<Need>& needs, std::span<const std::uint8_t> local,
                                  std::span<const std::uint8_t> remote) {
  std::vector<std::uint8_t> out;
  for (const Need& n : needs) {
    // Any type other than kSeed, which here means kSource, is read from the remote bytes.
    const auto from = n.type == NeedType::kSeed ? local : remote;
    out.insert(out.end(), from.begin() + n.offset, from.begin() + n.offset + n.length);
  }
  return out;
}

}  // namespace

// Walks the chunks in order, checking that each starts where the previous one ended, from offset
// 0, and that none exceeds maximum. The mean chunk size must lie within 60% of average: for an
// average of A, anything from 0.4A to 1.6A passes.
TEST(Chunking, ChunksCoverTheFileWithinTheirBounds) {
  const auto data = ProgramBytes(400000, 1);
  const ChunkParameters p;
  const Signature s = ComputeSignature(data, p);
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < s.chunks.size(); ++i) {
    EXPECT_EQ(s.chunks[i].offset, offset);
    EXPECT_LE(s.chunks[i].length, p.maximum);
    if (i + 1 < s.chunks.size()) {
      // Only the final chunk may be short, because the file can end before minimum bytes have
      // gathered.
      EXPECT_GT(s.chunks[i].length, p.minimum);
    }
    offset += s.chunks[i].length;
  }
  EXPECT_EQ(offset, data.size());
  EXPECT_NEAR(static_cast<double>(data.size()) / s.chunks.size(), p.average, p.average * 0.6);
  // Empty input yields no chunks at all, not one chunk of length zero.
  EXPECT_TRUE(ComputeSignature({}, p).chunks.empty());
}

TEST(Chunking, CutsDependOnTheBytesBeforeThemNotOnWhereTheChunkBegan) {
  // Starting a few bytes later must find the same cut, unless the later start moves it into
  // the stricter part of the chunk or past the largest size: then an edit costs only the
  // chunks it touches, not a run of them until the cuts fall back into step.
  const auto data = ProgramBytes(2000000, 5);
  const ChunkParameters p;
  int compared = 0;
  // Starts step by 7919 bytes so they fall at unrelated offsets. Stopping 2 * maximum before the
  // end means no cut found here is forced by the data running out.
  for (std::size_t at = 0; at + 2 * p.maximum < data.size(); at += 7919) {
    const std::size_t first = NextCut(std::span(data).subspan(at), p);
    const std::size_t last = first - 1;  // the last byte of the chunk, where the cut was decided
    for (const std::size_t k : {1, 7, 16, 31, 63}) {
      // A cut is judged by one rule before average bytes into the chunk and a stricter one after.
      // sameRule holds when shifting the start by k leaves last on the same side. For example,
      // with an average of 100 and k of 16, a last of 108 becomes 92 from the later start, so that
      // pair is skipped.
      const bool sameRule = last < p.average || last >= p.average + k;
      // Also skipped: last < k + minimum would put the cut inside the later chunk's first minimum
      // bytes, where no cut is taken. first >= maximum means the size cap, not the bytes, may have
      // chosen the cut.
      if (last < k + p.minimum || first >= p.maximum || !sameRule) continue;
      // The cut from at + k, turned back into an offset from at, must land on the same byte.
      EXPECT_EQ(k + NextCut(std::span(data).subspan(at + k), p), first) << "at " << at << " + " << k;
      ++compared;
    }
  }
  // Makes sure the skips did not leave too few comparisons for the test to mean anything.
  EXPECT_GT(compared, 500);
}

// Each case builds a server version from local and derives needs from the local signature made
// with the server signature's parameters. It then checks three things: the needs rebuild the
// server bytes, they fetch at most maxSource remote bytes, and no two neighbouring needs of one
// type run straight on from each other.
TEST(Chunking, NeedsRebuildTheNewVersionAndAskOnlyForChangedPlaces) {
  const auto local = ProgramBytes(600000, 2);
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> make;
    std::uint64_t maxSource;
  };
  // Each bound allows 3 * 1024 bytes of slack beyond a change. For example, five runs of 300 bytes
  // may cost up to 5 * (300 + 3072) = 16860 remote bytes.
  const Case cases[] = {
      {"identical", [&] { return local; }, 0},
      {"a few places changed",
       [&] {
         auto v = local;
         ChangeInPlaces(v, 5, 300, 3);
         return v;
       },
       5 * (300 + 3 * 1024)},
      {"bytes inserted at the front",
       [&] {
         auto v = local;
         v.insert(v.begin(), 777, 0x90);
         return v;
       },
       777 + 3 * 1024},
      {"a chunk's worth removed",
       [&] {
         auto v = local;
         v.erase(v.begin() + 300000, v.begin() + 303000);
         return v;
       },
       3 * 1024},
      {"empty", [] { return std::vector<std::uint8_t>{}; }, 0},
  };
  for (const Case& c : cases) {
    const auto remote = c.make();
    const Signature theirs = ComputeSignature(remote);
    // The local signature must be made with theirs.parameters, including the hash length, or no
    // chunk could match.
    const auto needs = CompareSignatures(ComputeSignature(local, theirs.parameters), theirs);
    EXPECT_EQ(Rebuilt(needs, local, remote), remote) << c.name;
    // SourceBytes is the total the needs ask for from the remote side; for "identical" and "empty"
    // that must be zero.
    EXPECT_LE(SourceBytes(needs), c.maxSource) << c.name;
    for (std::size_t i = 1; i < needs.size(); ++i) {
      const bool merged = needs[i].type == needs[i - 1].type &&
                          needs[i - 1].offset + needs[i - 1].length == needs[i].offset;
      EXPECT_FALSE(merged) << c.name << ": adjacent needs left unmerged";
    }
  }
}

// For each size, n = size / average + 1 estimates the chunk count, and the hash must carry at
// least 2 * log2(n) + 12 bits. For size 0, n is 1, so 12 bits are needed and at least 2 bytes.
TEST(Chunking, ChunkNamesAreLongEnoughForTheFile) {
  // n chunks on each side: a chance match among the n * n pairs stays below 1 in 4096.
  for (const std::uint64_t size : {0ull, 5000ull, 400000ull, 50ull << 20, 1ull << 30, 1ull << 40}) {
    const ChunkParameters p;
    const std::uint32_t bytes = HashBytesFor(size, p);
    const double chunks = static_cast<double>(size) / p.average + 1;
    EXPECT_GE(bytes, kMinChunkHashBytes) << size;
    EXPECT_LE(bytes, kChunkHashBytes) << size;
    EXPECT_GE(8.0 * bytes, 2 * std::log2(chunks) + 12) << size;
  }
  // A 5000-byte file needs so few bits that the floor kMinChunkHashBytes applies.
  EXPECT_EQ(ComputeSignature(ProgramBytes(5000, 1)).parameters.hashBytes, kMinChunkHashBytes);
}

TEST(Chunking, SignatureFileRoundTripsAndRefusesMalformedOnes) {
  const auto data = ProgramBytes(100000, 4);
  const Signature s = ComputeSignature(data);
  const auto bytes = SerializeSignature(s);
  // MaxSignatureBytes bounds the serialized size from the file size and parameters alone, here
  // default ones.
  EXPECT_LE(bytes.size(), MaxSignatureBytes(data.size(), {}));
  const auto parsed = ParseSignature(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->parameters, s.parameters);
  EXPECT_EQ(parsed->fileSize, s.fileSize);
  ASSERT_EQ(parsed->chunks.size(), s.chunks.size());
  for (std::size_t i = 0; i < s.chunks.size(); ++i) {
    EXPECT_EQ(parsed->chunks[i].hash, s.chunks[i].hash);
    EXPECT_EQ(parsed->chunks[i].offset, s.chunks[i].offset);
  }
  // A signature made with a given hash length compares only with one made alike.
  ChunkParameters longer = s.parameters;
  longer.hashBytes = kChunkHashBytes;
  const auto needs = CompareSignatures(ComputeSignature(data, s.parameters), s);
  EXPECT_EQ(SourceBytes(needs), 0u);
  // With the longer hash no local chunk name can match, so every byte of data becomes a source
  // need.
  EXPECT_EQ(SourceBytes(CompareSignatures(ComputeSignature(data, longer), s)), data.size());

  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  // The offsets are tied to the byte layout SerializeSignature writes; moving a field there means
  // updating them here.
  const Case cases[] = {
      {"empty", [](auto& b) { b.clear(); }},
      {"bad magic", [](auto& b) { b[0] = 'X'; }},
      {"truncated", [](auto& b) { b.pop_back(); }},
      {"trailing byte", [](auto& b) { b.push_back(0); }},
      {"huge count", [](auto& b) { b[39] = 0x7f; }},
      {"wrong file size", [](auto& b) { b[24] ^= 1; }},
      {"zero-length chunk", [](auto& b) { std::fill(b.begin() + 40, b.begin() + 44, 0); }},
      {"average not a power of two", [](auto& b) { b[12] = 0x01; }},
      {"minimum below 64", [](auto& b) { std::fill(b.begin() + 8, b.begin() + 12, 0); }},
      {"hash length 3", [](auto& b) { b[20] = 3; }},
      {"hash length 17", [](auto& b) { b[20] = 17; }},
      {"the earlier format", [](auto& b) { b[7] = '1'; }},
  };
  for (const Case& c : cases) {
    // Each case damages a fresh copy, so one damage cannot mask another.
    auto damaged = bytes;
    c.damage(damaged);
    EXPECT_FALSE(ParseSignature(damaged)) << c.name;
  }
}

TEST(Chunking, TooManyRangesAreJoinedAcrossTheShortestUnchangedStretches) {
  using enum NeedType;
  // Source bytes at 0, 150 and 210 of the server's version, with 50 and 10 unchanged bytes
  // between them.
  const std::vector<Need> needs = {{kSource, 0, 100}, {kSeed, 7000, 50}, {kSource, 150, 50},
                                   {kSeed, 9000, 10}, {kSource, 210, 90},  {kSeed, 0, 500}};
  // With a limit of 3, the three source ranges already fit, so the needs come back unchanged.
  EXPECT_EQ(LimitSourceRanges(needs, 3), needs);
  // With a limit of 2, the shortest gap, the 10 seed bytes at 9000, becomes source. This joins
  // 150+50 and 210+90 into one range of 150 from offset 150.
  EXPECT_EQ(LimitSourceRanges(needs, 2),
            (std::vector<Need>{{kSource, 0, 100}, {kSeed, 7000, 50}, {kSource, 150, 150}, {kSeed, 0, 500}}));
  // Even a limit of 0 leaves one source range: both gaps are absorbed into 0..300, and the
  // trailing seed need stays as it is.
  EXPECT_EQ(LimitSourceRanges(needs, 0), (std::vector<Need>{{kSource, 0, 300}, {kSeed, 0, 500}}));

  // On real needs the joined ones still rebuild the new version.
  const auto local = ProgramBytes(300000, 6);
  auto remote = local;
  ChangeInPlaces(remote, 40, 100, 9);
  const Signature theirs = ComputeSignature(remote);
  const auto all = CompareSignatures(ComputeSignature(local, theirs.parameters), theirs);
  const auto limited = LimitSourceRanges(all, 5);
  // Forty changed places make more than five ranges, so exactly five after limiting shows the join
  // took place.
  EXPECT_EQ(std::count_if(limited.begin(), limited.end(), [](const Need& n) { return n.type == kSource; }),
            5);
  EXPECT_EQ(Rebuilt(limited, local, remote), remote);
  // Joining turns seed bytes into fetched ones, so the limited needs must cost strictly more
  // source bytes.
  EXPECT_GT(SourceBytes(limited), SourceBytes(all));
}
