/*
 * Turns a 150 x 150 face chip into a fixed-length descriptor using a residual network that is
 * assembled layer by layer in OpenCV's dnn module from a JSON manifest and one binary weight
 * shard. Load reads both files under a size limit and can compare their SHA-256 digests with
 * build-time values. FromBytes parses the manifest into tensor specs, cuts the shard into
 * dequantised float tensors in manifest order, and hands them to NetBuilder, which folds each
 * scale layer into its convolution. A grey probe chip is run once before the network is handed
 * out. Compute serialises forward passes on the one Net through a mutex, and
 * SharedEmbeddingNetwork caches one load result per model folder.
 */
#include <orvane/recognition/embedding.hpp>

#include <opencv2/dnn.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvane::recognition {
namespace fs = std::filesystem;

namespace {

// The SHA-256 values of the two files, from recognition/model/face-embedding.sha256 (the build
// passes them in, so the fetch script and the program check against the same text).
constexpr std::string_view kManifestSha256 = ORVANE_EMBEDDING_MANIFEST_SHA256;
constexpr std::string_view kShardSha256 = ORVANE_EMBEDDING_SHARD_SHA256;

// Neither file is anywhere near this size; a larger one is not read into memory.
constexpr std::uintmax_t kLargestFile = 64u << 20;

// The package's input normalisation: the mean of its training pictures per channel (R, G, B),
// then a division by 255, both in single precision as its own code does them.
constexpr float kMeanRgb[3] = {122.782f, 117.001f, 104.298f};
constexpr float kInputScale = 255.0f;

// A model file is wrong in some way; the message is shown to the administrator.
struct ModelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The size is read first so the buffer is allocated exactly once. The limit is 64u << 20 =
// 67,108,864 bytes. A file that shrinks after the size check makes the read fail and throws; a
// file that grows is read only up to the earlier size.
std::vector<unsigned char> ReadModelFile(const fs::path& file) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  // Any error from file_size is reported as a missing file, including a path that exists but
  // cannot be examined.
  if (error) throw ModelError("the model file " + file.string() + " is missing");
  if (size > kLargestFile) throw ModelError("the model file " + file.string() + " is too large");
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    throw ModelError("the model file " + file.string() + " cannot be read");
  }
  return bytes;
}

// ---- The manifest ---------------------------------------------------------------------------

struct TensorEntry {
  // Dimensions as the manifest lists them, so convolution filters are {height, width, in, out};
  // values are in row-major order over that shape.
  std::vector<int> shape;
  std::vector<float> values;
};
using Weights = std::map<std::string, TensorEntry, std::less<>>;

// One manifest weight entry. When quantised is set, each stored byte b stands for b * scale + min.
struct TensorSpec {
  std::string name;
  std::vector<int> shape;
  bool quantised = false;
  double scale = 0.0;
  double min = 0.0;
};

// The largest dimension and element count a tensor of this network may have.
constexpr int kLargestDimension = 4096;
// 1u << 22 is 4,194,304 elements, which is at most 16 MiB of float32 per tensor.
constexpr std::size_t kLargestTensor = 1u << 22;

std::string ReadString(const cv::FileNode& node, const std::string& what) {
  if (!node.isString()) throw ModelError("the manifest's " + what + " is not a text");
  return node.string();
}

double ReadNumber(const cv::FileNode& node, const std::string& what) {
  // Integer nodes are accepted too; node.real() converts them, so "scale": 1 reads as 1.0.
  if (!node.isReal() && !node.isInt()) throw ModelError("the manifest's " + what + " is not a number");
  const double value = node.real();
  if (!std::isfinite(value)) throw ModelError("the manifest's " + what + " is not finite");
  return value;
}

TensorSpec ReadSpec(const cv::FileNode& weight) {
  if (!weight.isMap()) throw ModelError("a manifest weight entry is not an object");
  TensorSpec spec;
  spec.name = ReadString(weight["name"], "weight name");
  const cv::FileNode shape = weight["shape"];
  // One to four dimensions, each checked below to lie in 1..4096.
  if (!shape.isSeq() || shape.size() == 0 || shape.size() > 4) {
    throw ModelError("the shape of " + spec.name + " is not a list of one to four sizes");
  }
  for (const cv::FileNode& dimension : shape) {
    if (!dimension.isInt() || dimension.operator int() < 1 ||
        dimension.operator int() > kLargestDimension) {
      throw ModelError("the shape of " + spec.name + " holds an impossible size");
    }
    spec.shape.push_back(dimension);
  }
  // The dtype names the decoded type, so it must be float32 even when the bytes are stored as
  // uint8.
  if (ReadString(weight["dtype"], "dtype of " + spec.name) != "float32") {
    throw ModelError("the weights of " + spec.name + " are not float32");
  }
  const cv::FileNode quantisation = weight["quantization"];
  // An absent or null quantization entry means the tensor is stored as raw float32.
  if (!quantisation.empty() && !quantisation.isNone()) {
    if (ReadString(quantisation["dtype"], "quantisation of " + spec.name) != "uint8") {
      throw ModelError("the quantisation of " + spec.name + " is not uint8");
    }
    spec.quantised = true;
    spec.scale = ReadNumber(quantisation["scale"], "scale of " + spec.name);
    spec.min = ReadNumber(quantisation["min"], "min of " + spec.name);
  }
  return spec;
}

// The manifest: one group whose one shard is the model's shard file.
std::vector<TensorSpec> ParseManifest(std::string_view text) {
  // OpenCV's JSON reader wants an object at the top; the manifest is an array.
  const std::string wrapped = "{\"groups\":" + std::string(text) + "}";
  std::vector<TensorSpec> specs;
  try {
    // MEMORY makes FileStorage parse the wrapped string itself rather than treat it as a file
    // name.
    const cv::FileStorage storage(wrapped, cv::FileStorage::READ | cv::FileStorage::MEMORY |
                                               cv::FileStorage::FORMAT_JSON);
    const cv::FileNode groups = storage["groups"];
    if (!groups.isSeq() || groups.size() != 1) throw ModelError("the manifest must hold one group");
    const cv::FileNode group = groups[0];
    const cv::FileNode paths = group["paths"];
    // The single path must equal kEmbeddingShardName exactly; any other name or a second shard is
    // refused.
    if (!paths.isSeq() || paths.size() != 1 ||
        ReadString(paths[0], "shard path") != kEmbeddingShardName) {
      throw ModelError("the manifest must name the one shard " + std::string(kEmbeddingShardName));
    }
    const cv::FileNode weights = group["weights"];
    if (!weights.isSeq()) throw ModelError("the manifest has no weight list");
    // Specs keep manifest order, because ReadWeights takes the shard's bytes in that same order.
    for (const cv::FileNode& weight : weights) specs.push_back(ReadSpec(weight));
  } catch (const cv::Exception&) {
    // Only OpenCV's parse errors are converted here. A ModelError thrown inside the try is not a
    // cv::Exception and passes through with its own message.
    throw ModelError("the manifest is not valid JSON of the expected form");
  }
  return specs;
}

// Every tensor of the shard, in manifest order, dequantised. The shard must be consumed exactly.
Weights ReadWeights(const std::vector<TensorSpec>& specs, std::span<const unsigned char> shard) {
  Weights weights;
  std::size_t offset = 0;
  for (const TensorSpec& spec : specs) {
    std::size_t count = 1;
    for (const int dimension : spec.shape) {
      count *= static_cast<std::size_t>(dimension);
      // Checking after every multiplication keeps count below 4096 * 2^22, so the product cannot
      // overflow. For example, {7, 7, 3, 32} gives 4,704 elements.
      if (count > kLargestTensor) throw ModelError("the tensor " + spec.name + " is too large");
    }
    const std::size_t bytes = count * (spec.quantised ? 1 : sizeof(float));
    // Comparing with the remaining length instead of offset + bytes avoids overflow, since offset
    // never exceeds shard.size().
    if (bytes > shard.size() - offset) {
      throw ModelError("the shard is shorter than the manifest says (at " + spec.name + ")");
    }
    TensorEntry entry{spec.shape, std::vector<float>(count)};
    const unsigned char* data = shard.data() + offset;
    if (spec.quantised) {
      // As TensorFlow.js dequantises: in double precision, then rounded to float.
      for (std::size_t i = 0; i < count; ++i) {
        // For example, byte 200 with scale 0.01 and min -1 gives 200 * 0.01 - 1 = 1.0.
        entry.values[i] = static_cast<float>(data[i] * spec.scale + spec.min);
      }
    } else {
      // The raw copy reads the shard's bytes as host floats, so the result is correct only on a
      // little-endian machine.
      std::memcpy(entry.values.data(), data, bytes);  // little-endian float32, as on this machine
    }
    // Rejecting NaN and infinity here keeps them out of the folded kernels and biases.
    for (const float value : entry.values) {
      if (!std::isfinite(value)) throw ModelError("the tensor " + spec.name + " is not finite");
    }
    offset += bytes;
    if (!weights.emplace(spec.name, std::move(entry)).second) {
      throw ModelError("the manifest names " + spec.name + " twice");
    }
  }
  // Together with the check above, the shard must be consumed exactly: trailing bytes are an
  // error.
  if (offset != shard.size()) throw ModelError("the shard is longer than the manifest says");
  return weights;
}

// ---- The network ----------------------------------------------------------------------------

class NetBuilder {
 public:
  // Only a reference is held, so the Weights must outlive the builder.
  explicit NetBuilder(Weights& weights) : weights_(weights) {}

  // Moves the net out, so call it once, after every layer has been added.
  cv::dnn::Net Take() { return std::move(net_); }

  // The tensor `name`, which must have exactly `shape`.
  const TensorEntry& Tensor(const std::string& name, const std::vector<int>& shape) {
    // The shape must match exactly, so a filter tensor stored in any other axis order than {size,
    // size, in, out} is refused.
    const auto found = weights_.find(name);
    if (found == weights_.end()) throw ModelError("the model has no tensor " + name);
    if (found->second.shape != shape) throw ModelError("the tensor " + name + " has the wrong shape");
    return found->second;
  }

  // A convolution with its scale layer folded in: W * s and b * s + beta.
  int Convolution(int input, const std::string& prefix, int size, int in, int out, int stride,
                  int pad) {
    // Four tensors per convolution, all named under the same prefix; a missing one or a wrong
    // shape throws ModelError.
    const TensorEntry& filters = Tensor(prefix + "/conv/filters", {size, size, in, out});
    const TensorEntry& bias = Tensor(prefix + "/conv/bias", {out});
    const TensorEntry& scale = Tensor(prefix + "/scale/weights", {out});
    const TensorEntry& shift = Tensor(prefix + "/scale/biases", {out});

    const int oihw[] = {out, in, size, size};
    cv::Mat kernel(4, oihw, CV_32F);
    auto* k = kernel.ptr<float>();
    // Stored HWIO; OpenCV wants OIHW.
    for (int o = 0; o < out; ++o) {
      for (int i = 0; i < in; ++i) {
        for (int y = 0; y < size; ++y) {
          for (int x = 0; x < size; ++x) {
            // HWIO offset of (y, x, i, o). For size 3, in 3, out 32, y 1, x 2, i 0, o 5: ((1 * 3 +
            // 2) * 3 + 0) * 32 + 5 = 485.
            const std::size_t from = ((static_cast<std::size_t>(y) * size + x) * in + i) * out + o;
            *k++ = filters.values[from] * scale.values[static_cast<std::size_t>(o)];
          }
        }
      }
    }
    cv::Mat folded(1, out, CV_32F);
    for (int o = 0; o < out; ++o) {
      const auto index = static_cast<std::size_t>(o);
      // Since s * (W x + b) + beta = (W s) x + (b s + beta), bias 0.5, scale 2 and shift 0.1 give
      // a folded bias of 1.1.
      folded.at<float>(o) = bias.values[index] * scale.values[index] + shift.values[index];
    }

    cv::dnn::LayerParams params;
    params.set("kernel_size", size);
    params.set("stride", stride);
    params.set("pad", pad);
    params.set("num_output", out);
    params.set("bias_term", true);
    // OpenCV's Convolution layer takes the kernel first and the bias second; bias_term must be
    // true for the second blob to be used.
    params.blobs = {kernel, folded};
    return Add(prefix, "Convolution", params, {input});
  }

  // The suffix keeps the name distinct from the convolution that feeds it, because both get the
  // same name argument.
  int Relu(int input, const std::string& name) {
    cv::dnn::LayerParams params;
    return Add(name + "/relu", "ReLU", params, {input});
  }

  int Pool(int input, const std::string& name, const char* kind, int size, int stride) {
    cv::dnn::LayerParams params;
    params.set("pool", kind);
    params.set("kernel_size", size);
    params.set("stride", stride);
    params.set("pad", 0);
    // For example, a 3 x 3 window at stride 2 over 72 gives (72 - 3) / 2 + 1 = 35.
    params.set("ceil_mode", false);  // TensorFlow's "valid": partial windows are dropped
    return Add(name, "Pooling", params, {input});
  }

  // Eltwise sum needs both inputs to have the same shape, which Residual and ResidualDown arrange.
  int Sum(int a, int b, const std::string& name) {
    cv::dnn::LayerParams params;
    params.set("operation", "sum");
    return Add(name, "Eltwise", params, {a, b});
  }

  // Zeros after the end of each axis of an NCHW blob.
  int PadAfter(int input, const std::string& name, int channels, int rows, int columns) {
    // Before and after amounts for N, C, H and W in turn. Only the "after" entries are set, so
    // zeros are added at the end of each axis.
    const int paddings[] = {0, 0, 0, channels, 0, rows, 0, columns};
    cv::dnn::LayerParams params;
    params.set("paddings", cv::dnn::DictValue::arrayInt(paddings, 8));
    params.set("value", 0.0f);
    return Add(name, "Padding", params, {input});
  }

  // conv (3 x 3 same) + ReLU, conv (3 x 3 same), plus the input, ReLU.
  int Residual(int input, const std::string& prefix, int channels) {
    // Input and output have the same channel count and size, so the sum needs no adjustment.
    int out = Relu(Convolution(input, prefix + "/conv1", 3, channels, channels, 1, 1), prefix + "/conv1");
    out = Convolution(out, prefix + "/conv2", 3, channels, channels, 1, 1);
    return Relu(Sum(out, input, prefix + "/sum"), prefix);
  }

  // conv (3 x 3, stride 2, valid) + ReLU, conv (3 x 3 same); the shortcut is a 2 x 2 average
  // pool of the input. Where the convolutions' output is one row and column smaller than the
  // pooled input it gets zeros after; where the channel count grows the shortcut gets zero
  // channels. Sizes are known from the fixed input size.
  int ResidualDown(int input, const std::string& prefix, int in, int out, int size) {
    // Size 35 gives conv 17 and pool 17, so no padding. Size 8 gives conv (8 - 3) / 2 + 1 = 3
    // against pool 4, so one row and one column of zeros are added. Size 4 gives conv 1 against
    // pool 2.
    const int convSize = (size - 3) / 2 + 1;
    const int poolSize = size / 2;
    int path = Relu(Convolution(input, prefix + "/conv1", 3, in, out, 2, 0), prefix + "/conv1");
    path = Convolution(path, prefix + "/conv2", 3, out, out, 1, 1);
    if (convSize != poolSize) {
      path = PadAfter(path, prefix + "/pad", 0, poolSize - convSize, poolSize - convSize);
    }
    int shortcut = Pool(input, prefix + "/pool", "ave", 2, 2);
    // For example, going from 32 to 64 channels appends 32 zero channels to the pooled shortcut.
    if (out != in) shortcut = PadAfter(shortcut, prefix + "/widen", out - in, 0, 0);
    return Relu(Sum(path, shortcut, prefix + "/sum"), prefix);
  }

  int GlobalAverage(int input) {
    cv::dnn::LayerParams params;
    params.set("pool", "ave");
    params.set("global_pooling", true);
    return Add("global_average", "Pooling", params, {input});
  }

  // The final 256 -> 128 layer, stored (in, out); OpenCV wants (out, in).
  int FullyConnected(int input) {
    // The pooled 256-channel blob feeds this layer; the tensor is stored as {256,
    // kDescriptorSize}.
    const TensorEntry& fc = Tensor("fc", {256, kDescriptorSize});
    cv::Mat weights(kDescriptorSize, 256, CV_32F);
    for (int o = 0; o < kDescriptorSize; ++o) {
      for (int i = 0; i < 256; ++i) {
        // Transposes: element (o, i) comes from row i, column o of the stored matrix.
        weights.at<float>(o, i) = fc.values[static_cast<std::size_t>(i) * kDescriptorSize + o];
      }
    }
    cv::dnn::LayerParams params;
    params.set("num_output", kDescriptorSize);
    params.set("bias_term", false);
    // Axis 1 flattens everything from the channel axis on, so the 1 x 256 x 1 x 1 pooled blob
    // becomes 256 inputs.
    params.set("axis", 1);
    params.blobs = {weights};
    return Add("fc", "InnerProduct", params, {input});
  }

 private:
  // Each listed input's output 0 is connected to the next input slot of the new layer, in list
  // order; id 0 is the network's input layer.
  int Add(const std::string& name, const std::string& type, cv::dnn::LayerParams& params,
          std::initializer_list<int> inputs) {
    params.name = name;
    params.type = type;
    const int id = net_.addLayer(name, type, params);
    if (id < 0) throw ModelError("cannot build the layer " + name);
    int slot = 0;
    for (const int from : inputs) net_.connect(from, 0, id, slot++);
    return id;
  }

  Weights& weights_;
  cv::dnn::Net net_;
};

cv::dnn::Net BuildNetwork(Weights& weights) {
  NetBuilder b(weights);
  constexpr int kInput = 0;  // the network's input layer
  // A 7 x 7 window at stride 2 without padding gives (150 - 7) / 2 + 1 = 72.
  int x = b.Relu(b.Convolution(kInput, "conv32_down", 7, 3, 32, 2, 0), "conv32_down");  // 150 -> 72
  x = b.Pool(x, "conv32_down/max", "max", 3, 2);  // 72 -> 35
  for (const char* block : {"conv32_1", "conv32_2", "conv32_3"}) x = b.Residual(x, block, 32);
  x = b.ResidualDown(x, "conv64_down", 32, 64, 35);  // 35 -> 17
  for (const char* block : {"conv64_1", "conv64_2", "conv64_3"}) x = b.Residual(x, block, 64);
  x = b.ResidualDown(x, "conv128_down", 64, 128, 17);  // 17 -> 8
  for (const char* block : {"conv128_1", "conv128_2"}) x = b.Residual(x, block, 128);
  x = b.ResidualDown(x, "conv256_down", 128, 256, 8);  // 8 -> 4
  for (const char* block : {"conv256_1", "conv256_2"}) x = b.Residual(x, block, 256);
  x = b.ResidualDown(x, "conv256_down_out", 256, 256, 4);  // 4 -> 2
  // The id is not needed, because forward() without a name returns the last layer added.
  b.FullyConnected(b.GlobalAverage(x));
  cv::dnn::Net net = b.Take();
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  return net;
}

// Channel c of each pixel is normalised with kMeanRgb[c], so the chip's channels are taken in R,
// G, B order. For example, 128 in channel 0 becomes (128 - 122.782) / 255, about 0.0205.
cv::Mat InputBlob(const cv::Mat& chip) {
  if (chip.rows != kChipSize || chip.cols != kChipSize || chip.type() != CV_8UC3) {
    CV_Error(cv::Error::StsBadArg, "an embedding chip is 150 x 150 pixels, 8-bit, three channels");
  }
  const int shape[] = {1, 3, kChipSize, kChipSize};
  cv::Mat blob(4, shape, CV_32F);
  float* planes[3];
  // One write pointer per channel plane of the NCHW blob. Each is advanced once per pixel, turning
  // the interleaved chip into planar layout.
  for (int c = 0; c < 3; ++c) planes[c] = blob.ptr<float>(0, c);
  for (int y = 0; y < kChipSize; ++y) {
    const auto* row = chip.ptr<cv::Vec3b>(y);
    for (int x = 0; x < kChipSize; ++x) {
      for (int c = 0; c < 3; ++c) {
        *planes[c]++ = (static_cast<float>(row[x][c]) - kMeanRgb[c]) / kInputScale;
      }
    }
  }
  return blob;
}

}  // namespace

// Compute is const but forward() changes the Net, so the mutex lets only one pass run at a time on
// the shared network.
struct EmbeddingNetwork::Impl {
  cv::dnn::Net net;
  std::mutex mutex;
};

EmbeddingNetwork::EmbeddingNetwork(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EmbeddingNetwork::~EmbeddingNetwork() = default;

// Returns either a network with an empty message, or nullptr with a message that begins with
// "face-embedding model: ". Model, OpenCV and allocation failures are all turned into that
// message.
EmbeddingNetwork::Loaded EmbeddingNetwork::FromBytes(std::string_view manifest,
                                                     std::span<const unsigned char> shard) {
  try {
    std::vector<TensorSpec> specs = ParseManifest(manifest);
    Weights weights = ReadWeights(specs, shard);
    auto impl = std::make_unique<Impl>();
    impl->net = BuildNetwork(weights);
    std::shared_ptr<const EmbeddingNetwork> network(new EmbeddingNetwork(std::move(impl)));
    // One run now: OpenCV sets the layers up on the first forward pass, and a network that
    // cannot run is found here rather than at the logon screen.
    const Descriptor probe = network->Compute(cv::Mat(kChipSize, kChipSize, CV_8UC3, cv::Scalar::all(128)));
    // The probe also triggers OpenCV's layer setup on the first forward pass, so later calls do
    // not pay for it.
    for (const float value : probe) {
      if (!std::isfinite(value)) throw ModelError("the network gives numbers that are not finite");
    }
    return {std::move(network), {}};
  } catch (const ModelError& error) {
    return {nullptr, std::string("face-embedding model: ") + error.what()};
  } catch (const cv::Exception& error) {
    return {nullptr, "face-embedding model: OpenCV cannot build the network: " + error.msg};
  } catch (const std::bad_alloc&) {
    return {nullptr, "face-embedding model: not enough memory to load the network"};
  }
}

EmbeddingNetwork::Loaded EmbeddingNetwork::Load(const fs::path& folder, bool checkHashes) {
  try {
    const std::vector<unsigned char> manifest = ReadModelFile(folder / kEmbeddingManifestName);
    const std::vector<unsigned char> shard = ReadModelFile(folder / kEmbeddingShardName);
    if (checkHashes) {
      // Sha256Hex returns an empty string when OpenSSL fails, which the next check turns into an
      // error rather than a digest mismatch.
      const std::string manifestSum = Sha256Hex(manifest);
      const std::string shardSum = Sha256Hex(shard);
      if (manifestSum.empty() || shardSum.empty()) throw ModelError("cannot compute a SHA-256 digest");
      if (manifestSum != kManifestSha256) {
        throw ModelError("the file " + (folder / kEmbeddingManifestName).string() +
                         " is not the expected one (SHA-256 differs)");
      }
      if (shardSum != kShardSha256) {
        throw ModelError("the file " + (folder / kEmbeddingShardName).string() +
                         " is not the expected one (SHA-256 differs)");
      }
    }
    // FromBytes catches its own errors. The handlers below cover reading the files and checking
    // the digests.
    return FromBytes(std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()),
                     shard);
  } catch (const ModelError& error) {
    return {nullptr, std::string("face-embedding model: ") + error.what()};
  } catch (const std::bad_alloc&) {
    return {nullptr, "face-embedding model: not enough memory to load the network"};
  }
}

// InputBlob rejects a chip of the wrong size or type before the lock is taken. A wrong chip raises
// cv::Exception rather than returning a value.
Descriptor EmbeddingNetwork::Compute(const cv::Mat& chip) const {
  const cv::Mat blob = InputBlob(chip);
  cv::Mat out;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->net.setInput(blob);
    out = impl_->net.forward();
  }
  // The size check guards the memcpy, which copies exactly sizeof descriptor bytes from the
  // output.
  if (out.total() != kDescriptorSize || out.type() != CV_32F) {
    CV_Error(cv::Error::StsError, "the network's output is not a descriptor");
  }
  Descriptor descriptor;
  std::memcpy(descriptor.data(), out.ptr<float>(), sizeof descriptor);
  return descriptor;
}

fs::path EmbeddingModelFolder() {
  // A non-empty variable wins. secure_getenv returns null in secure-execution processes, so they
  // use the fallbacks.
  if (const char* set = secure_getenv(std::string(kModelFolderVariable).c_str())) {
    if (*set != '\0') return set;
  }
  const fs::path installed = ORVANE_INSTALLED_MODEL_DIR;
  std::error_code ignored;
  // An error while checking counts as "not there", and the build folder is used.
  if (fs::exists(installed / kEmbeddingManifestName, ignored)) return installed;
  return ORVANE_BUILD_MODEL_DIR;
}

// Both files must be regular files; nothing is opened or verified here.
bool EmbeddingModelInstalled() {
  const fs::path folder = EmbeddingModelFolder();
  std::error_code ignored;
  return fs::is_regular_file(folder / kEmbeddingManifestName, ignored) &&
         fs::is_regular_file(folder / kEmbeddingShardName, ignored);
}

// Entries are never removed, so a failed load stays cached for that folder until the process ends.
// The returned reference stays valid because map nodes do not move.
const EmbeddingNetwork::Loaded& SharedEmbeddingNetwork() {
  // Kept per folder, so that a process which changes $ORVANE_MODEL_DIR (tests do) gets the
  // network of the folder now in effect; a program normally only ever sees one.
  static std::mutex mutex;
  static std::map<fs::path, std::unique_ptr<const EmbeddingNetwork::Loaded>> loaded;
  const fs::path folder = EmbeddingModelFolder();
  std::lock_guard lock(mutex);
  auto& entry = loaded[folder];
  // The load runs under the lock, so concurrent first callers wait and only one load happens per
  // folder.
  if (!entry) entry = std::make_unique<const EmbeddingNetwork::Loaded>(EmbeddingNetwork::Load(folder));
  return *entry;
}

// Lowercase hex, high nibble first, so SHA-256 gives 64 characters and the byte 0xA7 becomes "a7".
// It can be compared directly with the build-time strings.
std::string Sha256Hex(std::span<const unsigned char> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// Euclidean distance, with each difference and the running sum kept in double.
double DescriptorDistance(const Descriptor& a, const Descriptor& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double difference = static_cast<double>(a[i]) - b[i];
    sum += difference * difference;
  }
  return std::sqrt(sum);
}

}  // namespace orvane::recognition
