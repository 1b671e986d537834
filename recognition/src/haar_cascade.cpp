#include "haar_cascade.hpp"

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVANE_HAAR_X86 1
#endif

namespace orvane::recognition::detail {

namespace {

// Stage thresholds are lowered by this much when a cascade is read, as OpenCV does.
constexpr float kStageThresholdEpsilon = 1e-5f;
// The candidates' grouping: rectangles within 20 % of each other are one face.
constexpr double kGroupEps = 0.2;
// Columns of padding right of each integral row: a block of eight windows reads up to seven
// columns beyond the last window of the row.
constexpr int kBlock = 8;

std::atomic<bool> forceScalar{false};

bool HasAvx2() {
#if defined(ORVANE_HAAR_X86)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

// --- reading -------------------------------------------------------------------------------

bool ReadFeature(const cv::FileNode& node, cv::Size window, HaarCascade::Feature& feature,
                 HaarCascade::Fit& fit) {
  const cv::FileNode rects = node["rects"];
  if (!rects.isSeq() || rects.size() < 1) return false;
  if (rects.size() > 3 || static_cast<int>(node["tilted"]) != 0) {
    fit = HaarCascade::Fit::kUnsupported;
    return false;
  }
  int index = 0;
  for (auto it = rects.begin(); it != rects.end(); ++it, ++index) {
    const cv::FileNode rect = *it;
    if (!rect.isSeq() || rect.size() != 5) return false;
    cv::Rect& r = feature.rects[index];
    auto value = rect.begin();
    r.x = static_cast<int>(*value);
    ++value;
    r.y = static_cast<int>(*value);
    ++value;
    r.width = static_cast<int>(*value);
    ++value;
    r.height = static_cast<int>(*value);
    ++value;
    feature.weights[index] = static_cast<float>(*value);
    // Every rectangle lies within the window, or the sums would be read outside the image.
    if (r.x < 0 || r.y < 0 || r.width < 0 || r.height < 0 || r.x > window.width - r.width ||
        r.y > window.height - r.height) {
      return false;
    }
  }
  return true;
}

}  // namespace

HaarCascade::Parsed HaarCascade::Read(const cv::FileNode& root) {
  Parsed parsed;
  try {
    if (root.empty() || !root.isMap()) return parsed;
    if (static_cast<std::string>(root["stageType"]) != "BOOST" ||
        static_cast<std::string>(root["featureType"]) != "HAAR") {
      return parsed;  // unsupported: OpenCV decides what to make of it
    }
    const cv::FileNode params = root["featureParams"];
    if (params.empty() || static_cast<int>(params["maxCatCount"]) != 0) return parsed;

    auto cascade = std::unique_ptr<HaarCascade>(new HaarCascade());
    cascade->window_ = {static_cast<int>(root["width"]), static_cast<int>(root["height"])};
    // Windows beyond 1024 pixels are not faces anybody trains; they also keep offsets small.
    if (cascade->window_.width < 3 || cascade->window_.height < 3 ||
        cascade->window_.width > 1024 || cascade->window_.height > 1024) {
      parsed.fit = Fit::kDamaged;
      return parsed;
    }

    parsed.fit = Fit::kDamaged;  // from here on a mistake is damage, not another kind
    const cv::FileNode stages = root["stages"];
    if (!stages.isSeq() || stages.size() == 0) return parsed;
    for (auto it = stages.begin(); it != stages.end(); ++it) {
      const cv::FileNode stageNode = *it;
      Stage stage;
      stage.threshold = static_cast<float>(stageNode["stageThreshold"]) - kStageThresholdEpsilon;
      const cv::FileNode weak = stageNode["weakClassifiers"];
      if (!weak.isSeq() || weak.size() == 0) return parsed;
      stage.first = static_cast<int>(cascade->stumps_.size());
      stage.count = static_cast<int>(weak.size());
      for (auto tree = weak.begin(); tree != weak.end(); ++tree) {
        const cv::FileNode nodes = (*tree)["internalNodes"];
        const cv::FileNode leaves = (*tree)["leafValues"];
        if (!nodes.isSeq() || !leaves.isSeq()) return parsed;
        if (nodes.size() != 4 || leaves.size() != 2) {
          // Trees of more than one node: OpenCV's general evaluator handles them.
          if (nodes.size() > 4 && nodes.size() % 4 == 0) parsed.fit = Fit::kUnsupported;
          return parsed;
        }
        Stump stump;
        stump.feature = static_cast<int>(nodes[2]);
        stump.threshold = static_cast<float>(nodes[3]);
        stump.left = static_cast<float>(leaves[0]);
        stump.right = static_cast<float>(leaves[1]);
        cascade->stumps_.push_back(stump);
      }
      cascade->stages_.push_back(stage);
    }

    const cv::FileNode features = root["features"];
    if (!features.isSeq() || features.size() == 0) return parsed;
    for (auto it = features.begin(); it != features.end(); ++it) {
      Feature feature;
      Fit fit = Fit::kDamaged;
      if (!ReadFeature(*it, cascade->window_, feature, fit)) {
        parsed.fit = fit;
        return parsed;
      }
      cascade->features_.push_back(feature);
    }
    for (const Stump& stump : cascade->stumps_) {
      if (stump.feature < 0 || static_cast<std::size_t>(stump.feature) >= cascade->features_.size()) {
        return parsed;
      }
    }
    parsed.fit = Fit::kUsable;
    parsed.cascade = std::move(cascade);
  } catch (const cv::Exception&) {
    parsed.fit = Fit::kDamaged;
    parsed.cascade.reset();
  }
  return parsed;
}

const char* HaarCascade::Engine() {
  return HasAvx2() && !forceScalar.load() ? "avx2" : "scalar";
}

void HaarCascade::ForceScalar(bool scalar) { forceScalar.store(scalar); }

// --- detection -----------------------------------------------------------------------------

namespace {

// A stump with its feature's rectangles turned into offsets from a window's top-left corner in
// the integral images (each sum is p[o0] - p[o1] - p[o2] + p[o3]), in stage order, so the
// evaluation reads one record after another.
struct PlacedStump {
  std::array<std::array<int, 4>, 3> offsets{};
  std::array<float, 3> weights{};
  float threshold = 0.f;
  float left = 0.f;
  float right = 0.f;
};

std::array<int, 4> CornerOffsets(const cv::Rect& r, int step) {
  return {r.y * step + r.x, r.y * step + r.x + r.width, (r.y + r.height) * step + r.x,
          (r.y + r.height) * step + r.x + r.width};
}

// One scale of the search: the scaled image's integral images, stacked with the other scales'
// in one buffer with a common row step.
struct Layer {
  float scale = 1.f;
  int ystep = 1;
  cv::Size integralSize;  // the scaled image's size plus one row and one column
  cv::Size working;       // window positions: x < working.width, y < working.height
  cv::Size detectedSize;  // a detection's size in the source image
  std::size_t offset = 0; // of the layer's first integral element in the buffers
};

struct Integrals {
  int step = 0;
  std::vector<int> sums;
  std::vector<int> squares;
  std::vector<Layer> layers;
};

// The sums of `offsets` at p, wrapping as the integral image's 32-bit integers do.
inline int RectSum(const int* p, const std::array<int, 4>& o) {
  return static_cast<int>(static_cast<unsigned>(p[o[0]]) - static_cast<unsigned>(p[o[1]]) -
                          static_cast<unsigned>(p[o[2]]) + static_cast<unsigned>(p[o[3]]));
}

struct Evaluator {
  const std::vector<HaarCascade::Stage>& stages;
  std::vector<PlacedStump> stumps;
  std::array<int, 4> normOffsets{};
  double normArea = 0.0;

  // One window: 1 when every stage passes, -k when stage k rejects it, -1 when the window's
  // variance is too small to normalise.
  int Window(const int* p, const int* q) const {
    const int valsum = RectSum(p, normOffsets);
    const auto valsqsum = static_cast<unsigned>(RectSum(q, normOffsets));
    double nf = normArea * valsqsum - static_cast<double>(valsum) * valsum;
    float norm = 1.f;
    if (nf > 0.) {
      nf = std::sqrt(nf);
      norm = static_cast<float>(1. / nf);
      if (!(normArea * norm < 1e-1)) return -1;
    } else {
      return -1;
    }
    double sum = 0;
    for (std::size_t s = 0; s < stages.size(); ++s) {
      const HaarCascade::Stage& stage = stages[s];
      sum = 0;
      for (int i = 0; i < stage.count; ++i) {
        const PlacedStump& f = stumps[static_cast<std::size_t>(stage.first + i)];
        float value = f.weights[0] * static_cast<float>(RectSum(p, f.offsets[0])) +
                      f.weights[1] * static_cast<float>(RectSum(p, f.offsets[1]));
        if (f.weights[2] != 0.0f) value += f.weights[2] * static_cast<float>(RectSum(p, f.offsets[2]));
        value *= norm;
        sum += value < f.threshold ? f.left : f.right;
      }
      if (sum < stage.threshold) return -static_cast<int>(s);
    }
    return 1;
  }

  void RowScalar(const int* p, const int* q, int count, int* results) const {
    for (int x = 0; x < count; ++x) results[x] = Window(p + x, q + x);
  }

#if defined(ORVANE_HAAR_X86)
  __attribute__((target("avx2"))) void RowAvx2(const int* p, const int* q, int count,
                                               int* results) const;
#endif

  void Row(const int* p, const int* q, int count, int* results) const {
#if defined(ORVANE_HAAR_X86)
    if (HasAvx2() && !forceScalar.load(std::memory_order_relaxed)) {
      RowAvx2(p, q, count, results);
      return;
    }
#endif
    RowScalar(p, q, count, results);
  }
};

#if defined(ORVANE_HAAR_X86)

__attribute__((target("avx2"))) inline __m256i Load8(const int* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline __m256i Sum8(const int* p, const std::array<int, 4>& o) {
  return _mm256_add_epi32(
      _mm256_sub_epi32(_mm256_sub_epi32(Load8(p + o[0]), Load8(p + o[1])), Load8(p + o[2])),
      Load8(p + o[3]));
}

// Unsigned 32-bit lanes to double, exactly.
__attribute__((target("avx2"))) inline __m256d UnsignedToDouble(__m128i v) {
  const __m256d asSigned = _mm256_cvtepi32_pd(v);
  const __m256d negative = _mm256_cmp_pd(asSigned, _mm256_setzero_pd(), _CMP_LT_OQ);
  return _mm256_add_pd(asSigned, _mm256_and_pd(negative, _mm256_set1_pd(4294967296.0)));
}

// One stage's stumps for N blocks of eight windows: the stage sums, lane by lane, in the order
// Window adds them. Two blocks at a time keep four independent chains of additions going.
template <int N>
__attribute__((target("avx2"))) inline void StageSums(const PlacedStump* stump, int count,
                                                      const int* const* windows, const __m256* norm,
                                                      __m256d* lowOut, __m256d* highOut) {
  // Local sums stay in registers; the caller's arrays are written once at the end.
  __m256d low[N];
  __m256d high[N];
  for (int b = 0; b < N; ++b) low[b] = high[b] = _mm256_setzero_pd();
  for (int i = 0; i < count; ++i, ++stump) {
    const __m256 w0 = _mm256_set1_ps(stump->weights[0]);
    const __m256 w1 = _mm256_set1_ps(stump->weights[1]);
    const __m256 threshold = _mm256_set1_ps(stump->threshold);
    const __m256 left = _mm256_set1_ps(stump->left);
    const __m256 right = _mm256_set1_ps(stump->right);
    const bool third = stump->weights[2] != 0.0f;
    for (int b = 0; b < N; ++b) {
      const int* pw = windows[b];
      __m256 value = _mm256_add_ps(_mm256_mul_ps(w0, _mm256_cvtepi32_ps(Sum8(pw, stump->offsets[0]))),
                                   _mm256_mul_ps(w1, _mm256_cvtepi32_ps(Sum8(pw, stump->offsets[1]))));
      if (third) {
        value = _mm256_add_ps(value, _mm256_mul_ps(_mm256_set1_ps(stump->weights[2]),
                                                   _mm256_cvtepi32_ps(Sum8(pw, stump->offsets[2]))));
      }
      value = _mm256_mul_ps(value, norm[b]);
      const __m256 leaf = _mm256_blendv_ps(right, left, _mm256_cmp_ps(value, threshold, _CMP_LT_OQ));
      low[b] = _mm256_add_pd(low[b], _mm256_cvtps_pd(_mm256_castps256_ps128(leaf)));
      high[b] = _mm256_add_pd(high[b], _mm256_cvtps_pd(_mm256_extractf128_ps(leaf, 1)));
    }
  }
  for (int b = 0; b < N; ++b) {
    lowOut[b] = low[b];
    highOut[b] = high[b];
  }
}

// Variance normalisation of eight windows in double, four lanes at a time: the factors, and a
// bit per window whose variance allows evaluation.
__attribute__((target("avx2"))) inline int Normalise(const int* p, const int* q,
                                                     const std::array<int, 4>& normOffsets,
                                                     double normArea, __m256& norm) {
  const __m256d area = _mm256_set1_pd(normArea);
  const __m256i valsum = Sum8(p, normOffsets);
  const __m256i valsqsum = Sum8(q, normOffsets);
  __m128 halves[2];
  int valid = 0;
  for (int half = 0; half < 2; ++half) {
    const __m128i s32 = half == 0 ? _mm256_castsi256_si128(valsum) : _mm256_extracti128_si256(valsum, 1);
    const __m128i q32 =
        half == 0 ? _mm256_castsi256_si128(valsqsum) : _mm256_extracti128_si256(valsqsum, 1);
    const __m256d s = _mm256_cvtepi32_pd(s32);
    const __m256d nf = _mm256_sub_pd(_mm256_mul_pd(area, UnsignedToDouble(q32)), _mm256_mul_pd(s, s));
    const __m256d positive = _mm256_cmp_pd(nf, _mm256_setzero_pd(), _CMP_GT_OQ);
    const __m128 factor = _mm256_cvtpd_ps(_mm256_div_pd(_mm256_set1_pd(1.0), _mm256_sqrt_pd(nf)));
    const __m256d small =
        _mm256_cmp_pd(_mm256_mul_pd(area, _mm256_cvtps_pd(factor)), _mm256_set1_pd(1e-1), _CMP_LT_OQ);
    valid |= _mm256_movemask_pd(_mm256_and_pd(positive, small)) << (4 * half);
    halves[half] = factor;
  }
  norm = _mm256_set_m128(halves[1], halves[0]);
  return valid;
}

// Windows side by side, two blocks of eight at a time: the same operations as Window, lane by
// lane.
__attribute__((target("avx2"))) void Evaluator::RowAvx2(const int* p, const int* q, int count,
                                                         int* results) const {
  constexpr int kBlocks = 2;
  for (int x0 = 0; x0 < count; x0 += kBlock * kBlocks) {
    const int* windows[kBlocks];
    __m256 norm[kBlocks];
    int alive[kBlocks];
    int lanes[kBlocks][kBlock];
    for (int b = 0; b < kBlocks; ++b) {
      const int start = x0 + b * kBlock;
      for (int lane = 0; lane < kBlock; ++lane) lanes[b][lane] = -1;
      if (start >= count) {
        windows[b] = p + x0;  // nothing to evaluate; a pointer that stays within the row
        norm[b] = _mm256_set1_ps(1.f);
        alive[b] = 0;
        continue;
      }
      windows[b] = p + start;
      alive[b] = Normalise(p + start, q + start, normOffsets, normArea, norm[b]);
      if (count - start < kBlock) alive[b] &= (1 << (count - start)) - 1;
    }

    for (std::size_t s = 0; s < stages.size() && (alive[0] | alive[1]) != 0; ++s) {
      const HaarCascade::Stage& stage = stages[s];
      const PlacedStump* first = stumps.data() + stage.first;
      __m256d low[kBlocks];
      __m256d high[kBlocks];
      if (alive[0] != 0 && alive[1] != 0) {
        StageSums<2>(first, stage.count, windows, norm, low, high);
      } else {
        // One block left: evaluate it alone.
        const int b = alive[0] != 0 ? 0 : 1;
        StageSums<1>(first, stage.count, windows + b, norm + b, low + b, high + b);
        low[1 - b] = high[1 - b] = _mm256_setzero_pd();
      }
      const __m256d threshold = _mm256_set1_pd(static_cast<double>(stage.threshold));
      for (int b = 0; b < kBlocks; ++b) {
        if (alive[b] == 0) continue;
        const int rejected = _mm256_movemask_pd(_mm256_cmp_pd(low[b], threshold, _CMP_LT_OQ)) |
                             (_mm256_movemask_pd(_mm256_cmp_pd(high[b], threshold, _CMP_LT_OQ)) << 4);
        const int now = alive[b] & rejected;
        for (int lane = 0; lane < kBlock; ++lane) {
          if ((now >> lane) & 1) lanes[b][lane] = -static_cast<int>(s);
        }
        alive[b] &= ~rejected;
      }
    }
    for (int b = 0; b < kBlocks; ++b) {
      const int start = x0 + b * kBlock;
      if (start >= count) break;
      for (int lane = 0; lane < kBlock; ++lane) {
        if ((alive[b] >> lane) & 1) lanes[b][lane] = 1;
      }
      const int n = std::min(kBlock, count - start);
      std::copy(lanes[b], lanes[b] + n, results + start);
    }
  }
}

#endif  // ORVANE_HAAR_X86

// The scales OpenCV searches for this image size and these limits.
std::vector<float> SearchScales(cv::Size image, cv::Size window, double scaleFactor,
                                cv::Size minSize, cv::Size maxSize) {
  std::vector<float> all;
  for (double factor = 1;; factor *= scaleFactor) {
    const cv::Size size(cvRound(window.width * factor), cvRound(window.height * factor));
    if (size.width > image.width || size.height > image.height) break;
    all.push_back(static_cast<float>(factor));
  }
  std::vector<float> scales;
  for (const float scale : all) {
    const cv::Size size(cvRound(window.width * scale), cvRound(window.height * scale));
    if (size.width > maxSize.width || size.height > maxSize.height) break;
    if (size.width < minSize.width || size.height < minSize.height) continue;
    scales.push_back(scale);
  }
  // No scale within the limits: the one nearest the smallest size, as OpenCV picks it.
  if (scales.empty() && !all.empty()) {
    std::size_t best = 0;
    double bestDistance = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const cv::Size size(cvRound(window.width * all[i]), cvRound(window.height * all[i]));
      const double d = (minSize.width - size.width) * (minSize.width - size.width) +
                       (minSize.height - size.height) * (minSize.height - size.height);
      if (i == 0 || bestDistance > d) {
        best = i;
        bestDistance = d;
      }
    }
    scales.push_back(all[best]);
  }
  return scales;
}

// The scaled images and their integral images, made by the same calls OpenCV's evaluator makes.
Integrals BuildIntegrals(const cv::Mat& gray, const std::vector<float>& scales, cv::Size window) {
  Integrals integrals;
  std::vector<cv::Size> sizes;
  for (const float scale : scales) {
    sizes.emplace_back(cvRound(gray.cols / scale), cvRound(gray.rows / scale));
  }
  int widest = 0;
  for (const cv::Size& size : sizes) widest = std::max(widest, size.width + 1);
  integrals.step = widest + kBlock;

  std::size_t rows = 0;
  for (const cv::Size& size : sizes) rows += static_cast<std::size_t>(size.height) + 1;
  rows += 1;  // a spare row for the reads beyond the last row's end
  const std::size_t elements = rows * static_cast<std::size_t>(integrals.step);
  integrals.sums.assign(elements, 0);
  integrals.squares.assign(elements, 0);

  std::size_t offset = 0;
  cv::Mat scaled;
  for (std::size_t i = 0; i < scales.size(); ++i) {
    Layer layer;
    layer.scale = scales[i];
    layer.ystep = scales[i] >= 2 ? 1 : 2;
    layer.integralSize = {sizes[i].width + 1, sizes[i].height + 1};
    layer.working = {std::max(layer.integralSize.width - window.width, 0),
                     std::max(layer.integralSize.height - window.height, 0)};
    layer.detectedSize = {cvRound(window.width * layer.scale), cvRound(window.height * layer.scale)};
    layer.offset = offset;

    scaled.create(sizes[i], CV_8U);
    cv::resize(gray, scaled, sizes[i], 1. / layer.scale, 1. / layer.scale, cv::INTER_LINEAR_EXACT);
    const auto stepBytes = static_cast<std::size_t>(integrals.step) * sizeof(int);
    cv::Mat sum(layer.integralSize, CV_32S, integrals.sums.data() + offset, stepBytes);
    cv::Mat squares(layer.integralSize, CV_32S, integrals.squares.data() + offset, stepBytes);
    cv::integral(scaled, sum, squares, cv::noArray(), CV_32S, CV_32S);
    // The views must still be ours: a reallocation would leave the buffers empty.
    CV_Assert(sum.ptr<int>() == integrals.sums.data() + offset &&
              squares.ptr<int>() == integrals.squares.data() + offset);

    integrals.layers.push_back(layer);
    offset += static_cast<std::size_t>(layer.integralSize.height) * static_cast<std::size_t>(integrals.step);
  }
  return integrals;
}

struct RowJob {
  std::size_t layer;
  int y;
};

}  // namespace

std::vector<cv::Rect> HaarCascade::DetectMultiScale(const cv::Mat& image, double scaleFactor,
                                                    int minNeighbours, cv::Size minSize,
                                                    cv::Size maxSize) const {
  CV_Assert(scaleFactor > 1 && image.depth() == CV_8U);
  std::vector<cv::Rect> candidates;
  const cv::Size imageSize = image.size();
  if (maxSize.height == 0 || maxSize.width == 0) maxSize = imageSize;
  if (imageSize.height < window_.height || imageSize.width < window_.width) return candidates;

  const std::vector<float> scales = SearchScales(imageSize, window_, scaleFactor, minSize, maxSize);
  if (scales.empty()) return candidates;

  cv::Mat gray;
  if (image.channels() > 1) {
    cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
  } else {
    gray = image;
  }
  const Integrals integrals = BuildIntegrals(gray, scales, window_);

  Evaluator evaluator{stages_, {}, {}, 0.0};
  evaluator.stumps.reserve(stumps_.size());
  for (const Stump& stump : stumps_) {
    const Feature& feature = features_[static_cast<std::size_t>(stump.feature)];
    PlacedStump placed;
    for (int r = 0; r < 3; ++r) {
      placed.offsets[static_cast<std::size_t>(r)] = CornerOffsets(feature.rects[r], integrals.step);
      placed.weights[static_cast<std::size_t>(r)] = feature.weights[r];
    }
    placed.threshold = stump.threshold;
    placed.left = stump.left;
    placed.right = stump.right;
    evaluator.stumps.push_back(placed);
  }
  const cv::Rect normRect(1, 1, window_.width - 2, window_.height - 2);
  evaluator.normOffsets = CornerOffsets(normRect, integrals.step);
  evaluator.normArea = normRect.area();

  std::vector<RowJob> jobs;
  for (std::size_t l = 0; l < integrals.layers.size(); ++l) {
    const Layer& layer = integrals.layers[l];
    if (layer.working.width == 0) continue;
    for (int y = 0; y < layer.working.height; y += layer.ystep) jobs.push_back({l, y});
  }

  // Each row's detections, kept apart so they can be joined in row order afterwards.
  std::vector<std::vector<cv::Rect>> found(jobs.size());
  auto runRows = [&](const cv::Range& range) {
    std::vector<int> results;
    for (int j = range.start; j < range.end; ++j) {
      const RowJob& job = jobs[static_cast<std::size_t>(j)];
      const Layer& layer = integrals.layers[job.layer];
      const std::size_t rowStart = layer.offset + static_cast<std::size_t>(job.y) * static_cast<std::size_t>(integrals.step);
      results.resize(static_cast<std::size_t>(layer.working.width));
      evaluator.Row(integrals.sums.data() + rowStart, integrals.squares.data() + rowStart,
                    layer.working.width, results.data());
      std::vector<cv::Rect>& out = found[static_cast<std::size_t>(j)];
      for (int x = 0; x < layer.working.width; x += layer.ystep) {
        const int result = results[static_cast<std::size_t>(x)];
        if (result > 0) {
          out.emplace_back(cvRound(x * layer.scale), cvRound(job.y * layer.scale),
                           layer.detectedSize.width, layer.detectedSize.height);
        }
        // A window that fails the first stage makes its neighbour not worth a look.
        if (result == 0) x += layer.ystep;
      }
    }
  };
  const cv::Range allRows(0, static_cast<int>(jobs.size()));
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot see how OpenCV's thread pool (TBB, not instrumented) hands work to
  // its threads and joins them, and reports the rows' reads of this frame as races. The rows
  // share only read-only data and write their own output, so here they run on this thread.
  runRows(allRows);
#else
  cv::parallel_for_(allRows, runRows, std::max(1.0, static_cast<double>(jobs.size()) / 16.0));
#endif

  for (const auto& row : found) candidates.insert(candidates.end(), row.begin(), row.end());
  cv::groupRectangles(candidates, minNeighbours, kGroupEps);

  // Rectangles are clipped to the image; nothing of zero area remains.
  const cv::Rect whole(0, 0, imageSize.width, imageSize.height);
  std::vector<cv::Rect> result;
  for (const cv::Rect& r : candidates) {
    const cv::Rect clipped = whole & r;
    if (clipped.area() > 0) result.push_back(clipped);
  }
  return result;
}

}  // namespace orvane::recognition::detail
