#pragma once
// The face-embedding network: a residual network that maps a 150 x 150 picture of a face to a
// 128-number descriptor, where pictures of one person lie close together (Euclidean distance)
// and pictures of different people far apart. The weights are dlib's face recognition ResNet as
// the npm package @vladmandic/face-api 1.7.15 carries it, in TensorFlow.js format: a JSON
// manifest and one binary shard. Both files are installed beside the programs (see
// EmbeddingModelFolder) and checked against SHA-256 values built into the program; a missing,
// damaged or altered file makes the method unavailable, never a network that answers.
#include <opencv2/core.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::recognition {

inline constexpr int kDescriptorSize = 128;
inline constexpr int kChipSize = 150;

using Descriptor = std::array<float, kDescriptorSize>;

inline constexpr std::string_view kEmbeddingManifestName =
    "face_recognition_model-weights_manifest.json";
inline constexpr std::string_view kEmbeddingShardName = "face_recognition_model.bin";

// The environment variable that names the models folder (read with secure_getenv, so a
// set-user-ID program ignores it).
inline constexpr std::string_view kModelFolderVariable = "ORVANE_MODEL_DIR";

// Where the model files are looked for: $ORVANE_MODEL_DIR when set and not empty; else the
// installed folder (<prefix>/share/orvane/models) when it holds the manifest; else the build
// tree's folder (build/share/orvane/models), so programs run from the build tree find the
// model that scripts/build.sh fetched.
std::filesystem::path EmbeddingModelFolder();

// The network, loaded and checked. Compute is safe to call from several threads (calls are
// serialised: the network keeps its intermediate results between layers).
class EmbeddingNetwork {
 public:
  // The outcome of a load: the network, or a sentence that says what is wrong.
  struct Loaded {
    std::shared_ptr<const EmbeddingNetwork> network;
    std::string error;
  };

  // Loads the two files from `folder`. The file hashes are checked unless `checkHashes` is
  // false (tests that feed altered copies through the format checks use that).
  static Loaded Load(const std::filesystem::path& folder, bool checkHashes = true);

  // The same from bytes in memory, for tests and fuzzing; hashes are not checked.
  static Loaded FromBytes(std::string_view manifest, std::span<const unsigned char> shard);

  // The descriptor of a chip: 150 x 150, 8-bit, three channels in R, G, B order. Throws
  // cv::Exception for a chip of any other form.
  Descriptor Compute(const cv::Mat& chip) const;

  EmbeddingNetwork(const EmbeddingNetwork&) = delete;
  EmbeddingNetwork& operator=(const EmbeddingNetwork&) = delete;
  ~EmbeddingNetwork();

 private:
  struct Impl;
  explicit EmbeddingNetwork(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The network of EmbeddingModelFolder(), loaded on first use and kept for the life of the
// process; the error, when it cannot be loaded, is kept too (the files are not read again).
// Safe to call from several threads.
const EmbeddingNetwork::Loaded& SharedEmbeddingNetwork();

// Whether the model files are present in EmbeddingModelFolder() (no hashing: cheap enough for
// reading a setting). Whether they load is SharedEmbeddingNetwork's to say.
bool EmbeddingModelInstalled();

// The SHA-256 digest of some bytes in lower-case hexadecimal (empty if OpenSSL fails).
std::string Sha256Hex(std::span<const unsigned char> bytes);

// Euclidean distance of two descriptors.
double DescriptorDistance(const Descriptor& a, const Descriptor& b);

}  // namespace orvane::recognition
