// A signature file from the update server, as hostile as it likes: it parses or is refused,
// and when it parses, the needs against a local copy rebuild exactly its file size from places
// that lie inside the local copy.
#include <orvane/update/chunking.hpp>

#include <cstdint>
#include <cstdlib>
#include <span>

using namespace orvane::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto remote = ParseSignature(bytes);
  if (!remote) return 0;
  if (SerializeSignature(*remote) != std::vector<std::uint8_t>(bytes.begin(), bytes.end())) std::abort();
  // The input itself stands for the local copy.
  const auto needs = CompareSignatures(ComputeSignature(bytes, remote->parameters), *remote);
  std::uint64_t rebuilt = 0;
  for (const Need& need : needs) {
    if (need.type == NeedType::kSeed && (need.offset > size || need.length > size - need.offset))
      std::abort();
    if (need.type == NeedType::kSource && need.offset != rebuilt) std::abort();
    rebuilt += need.length;
  }
  if (rebuilt != remote->fileSize) std::abort();
  return 0;
}
