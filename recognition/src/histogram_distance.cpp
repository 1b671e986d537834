#include "histogram_distance.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <vector>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define ORVANE_CHI_X86 1
#else
#define ORVANE_CHI_X86 0
#endif

// OpenCV 4.6 computes HISTCMP_CHISQR_ALT for float histograms h1 (the sample) and h2 (the query)
// with one scalar loop:
//
//   for j in order: double a = h1[j] - h2[j]; double b = h1[j] + h2[j];   (float sums, widened)
//                   if (fabs(b) > DBL_EPSILON) result += a*a/b;
//   result *= 2;
//
// The vector code here keeps that loop for every sample: a lane holds one sample, its terms are
// the same IEEE operations (float sum and difference, exact widening, double product and
// correctly rounded division) and they are added in the same element order. Nothing is
// reassociated, and this file is compiled without floating-point contraction. The only
// difference is how a term is found where the query element is zero (below).

namespace orvane::recognition::detail {

namespace {

constexpr int kLanes = 8;  // samples per group
constexpr int kBlock = 8;  // elements per block: a block of 8 samples x 8 elements is transposed

// OpenCV's loop for one sample from element `from` on, continuing the sum `result`.
double ScalarSum(const float* h1, const float* h2, int from, int n, double result) {
  for (int j = from; j < n; ++j) {
    const double a = h1[j] - h2[j];
    const double b = h1[j] + h2[j];
    if (std::fabs(b) > DBL_EPSILON) result += a * a / b;
  }
  return result;
}

// Where the query element q is +0 or -0, a = b = the sample element c widened (c - q and c + q
// are exactly c for any c that is not zero, and a zero c is skipped either way). For a finite c
// the term a*a/b is then c itself: c*c is exact in double (a float has 24 significant bits, the
// square at most 48, and its exponent stays in double's normal range), and dividing the exact
// c*c by c gives exactly c. So those elements add c without a division. A NaN c is skipped in
// both, as its b is NaN. Only an infinite c differs: OpenCV adds inf*inf/inf, a NaN, where c is
// added here. Either way the sum is then infinite or NaN for good, so a sample whose vector sum
// is not finite is computed again by OpenCV's loop.
//
// The AVX2 code adds a zeroed term instead of skipping a lane: the sum starts at +0 and can
// never become -0 (in round-to-nearest x + y is -0 only when both are -0), and adding +0 to
// anything else, NaN and infinities included, leaves it unchanged.

#if ORVANE_CHI_X86

// r[0..7] hold 8 elements of 8 samples; afterwards r[k] holds element k of the 8 samples.
__attribute__((target("avx2"))) inline void Transpose8x8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
  const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
  const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
  const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
  const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The 8 floats widened to doubles. (_mm512_cvtps_pd itself trips GCC 12's uninitialised-value
// warning.)
__attribute__((target("avx512f"))) inline __m512d Widen(__m256 x) {
  return _mm512_maskz_cvtps_pd(0xff, x);
}

// The sums of `blocks` blocks for 8 samples. `divide[b]` has bit k set when the query element
// 8b + k is not zero: only those elements need a division.
__attribute__((target("avx512f"))) void SumBlocksAvx512(const float* const rows[kLanes],
                                                        const float* query,
                                                        const std::uint8_t* divide, int blocks,
                                                        double sums[kLanes]) {
  const __m512d epsilon = _mm512_set1_pd(DBL_EPSILON);
  __m512d sum = _mm512_setzero_pd();
  for (int block = 0; block < blocks; ++block) {
    const int j0 = block * kBlock;
    __m256 column[kBlock];
#pragma GCC unroll 8
    for (int l = 0; l < kLanes; ++l) column[l] = _mm256_loadu_ps(rows[l] + j0);
    Transpose8x8(column);
    const unsigned divisions = divide[block];
    if (divisions == 0) {
#pragma GCC unroll 8
      for (int k = 0; k < kBlock; ++k) {
        const __m512d c = Widen(column[k]);
        const __mmask8 keep = _mm512_cmp_pd_mask(_mm512_abs_pd(c), epsilon, _CMP_GT_OQ);
        sum = _mm512_mask_add_pd(sum, keep, sum, c);
      }
      continue;
    }
    __m512d term[kBlock];
    __mmask8 keep[kBlock];
#pragma GCC unroll 8
    for (int k = 0; k < kBlock; ++k) {
      const __m512d c = Widen(column[k]);
      keep[k] = _mm512_cmp_pd_mask(_mm512_abs_pd(c), epsilon, _CMP_GT_OQ);
      term[k] = c;
    }
    for (unsigned bits = divisions; bits != 0; bits &= bits - 1) {
      const int k = __builtin_ctz(bits);
      const __m256 q = _mm256_set1_ps(query[j0 + k]);
      const __m512d a = Widen(_mm256_sub_ps(column[k], q));
      const __m512d b = Widen(_mm256_add_ps(column[k], q));
      keep[k] = _mm512_cmp_pd_mask(_mm512_abs_pd(b), epsilon, _CMP_GT_OQ);
      term[k] = _mm512_maskz_div_pd(keep[k], _mm512_mul_pd(a, a), b);
    }
#pragma GCC unroll 8
    for (int k = 0; k < kBlock; ++k) sum = _mm512_mask_add_pd(sum, keep[k], sum, term[k]);
  }
  _mm512_storeu_pd(sums, sum);
}

// Four lanes of a term, zeroed where OpenCV skips it.
__attribute__((target("avx2"))) inline __m256d KeptTerms(__m256d b, __m256d terms) {
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
  const __m256d keep =
      _mm256_cmp_pd(_mm256_and_pd(b, magnitude), _mm256_set1_pd(DBL_EPSILON), _CMP_GT_OQ);
  return _mm256_and_pd(keep, terms);
}
__attribute__((target("avx2"))) inline __m256d ZeroQueryTerms(__m128 c4) {
  const __m256d c = _mm256_cvtps_pd(c4);
  return KeptTerms(c, c);
}
__attribute__((target("avx2"))) inline __m256d DivisionTerms(__m128 a4, __m128 b4) {
  const __m256d a = _mm256_cvtps_pd(a4);
  const __m256d b = _mm256_cvtps_pd(b4);
  return KeptTerms(b, _mm256_div_pd(_mm256_mul_pd(a, a), b));
}

// The same with two 4-lane halves and masks made by comparisons.
__attribute__((target("avx2"))) void SumBlocksAvx2(const float* const rows[kLanes],
                                                   const float* query, const std::uint8_t* divide,
                                                   int blocks, double sums[kLanes]) {
  __m256d low = _mm256_setzero_pd();
  __m256d high = _mm256_setzero_pd();
  for (int block = 0; block < blocks; ++block) {
    const int j0 = block * kBlock;
    __m256 column[kBlock];
#pragma GCC unroll 8
    for (int l = 0; l < kLanes; ++l) column[l] = _mm256_loadu_ps(rows[l] + j0);
    Transpose8x8(column);
    const unsigned divisions = divide[block];
    if (divisions == 0) {
#pragma GCC unroll 8
      for (int k = 0; k < kBlock; ++k) {
        low = _mm256_add_pd(low, ZeroQueryTerms(_mm256_castps256_ps128(column[k])));
        high = _mm256_add_pd(high, ZeroQueryTerms(_mm256_extractf128_ps(column[k], 1)));
      }
      continue;
    }
    __m256d termLow[kBlock];
    __m256d termHigh[kBlock];
#pragma GCC unroll 8
    for (int k = 0; k < kBlock; ++k) {
      termLow[k] = ZeroQueryTerms(_mm256_castps256_ps128(column[k]));
      termHigh[k] = ZeroQueryTerms(_mm256_extractf128_ps(column[k], 1));
    }
    for (unsigned bits = divisions; bits != 0; bits &= bits - 1) {
      const int k = __builtin_ctz(bits);
      const __m256 q = _mm256_set1_ps(query[j0 + k]);
      const __m256 a = _mm256_sub_ps(column[k], q);
      const __m256 b = _mm256_add_ps(column[k], q);
      termLow[k] = DivisionTerms(_mm256_castps256_ps128(a), _mm256_castps256_ps128(b));
      termHigh[k] = DivisionTerms(_mm256_extractf128_ps(a, 1), _mm256_extractf128_ps(b, 1));
    }
#pragma GCC unroll 8
    for (int k = 0; k < kBlock; ++k) {
      low = _mm256_add_pd(low, termLow[k]);
      high = _mm256_add_pd(high, termHigh[k]);
    }
  }
  _mm256_storeu_pd(sums, low);
  _mm256_storeu_pd(sums + 4, high);
}

#endif  // ORVANE_CHI_X86

using SumBlocks = void (*)(const float* const[kLanes], const float*, const std::uint8_t*, int,
                           double[kLanes]);

SumBlocks BlockFunction(ChiSquareKernel kernel) {
#if ORVANE_CHI_X86
  if (kernel == ChiSquareKernel::kAvx512) return SumBlocksAvx512;
  if (kernel == ChiSquareKernel::kAvx2) return SumBlocksAvx2;
#else
  (void)kernel;
#endif
  return nullptr;
}

ChiSquareKernel DetectKernel() {
#if ORVANE_CHI_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return ChiSquareKernel::kAvx512;
  if (__builtin_cpu_supports("avx2")) return ChiSquareKernel::kAvx2;
#endif
  return ChiSquareKernel::kScalar;
}

// A matrix the loops here read as compareHist does: one run of floats in memory order.
bool FastQuery(const cv::Mat& query) {
  return query.type() == CV_32FC1 && query.isContinuous() && !query.empty() &&
         query.total() <= static_cast<std::size_t>(INT_MAX);
}
bool FastSample(const cv::Mat& sample, const cv::Mat& query) {
  return sample.type() == CV_32FC1 && sample.isContinuous() && sample.size == query.size;
}

}  // namespace

ChiSquareKernel BestChiSquareKernel() {
  static const ChiSquareKernel best = DetectKernel();
  return best;
}

void ChiSquareAltDistances(std::span<const cv::Mat> samples, const cv::Mat& query,
                           std::span<double> out) {
  ChiSquareAltDistances(samples, query, out, BestChiSquareKernel());
}

void ChiSquareAltDistances(std::span<const cv::Mat> samples, const cv::Mat& query,
                           std::span<double> out, ChiSquareKernel kernel) {
  if (out.size() != samples.size()) {
    CV_Error(cv::Error::StsBadSize, "one distance per histogram is needed");
  }
  const ChiSquareKernel best = BestChiSquareKernel();
  if (static_cast<int>(kernel) > static_cast<int>(best)) kernel = best;

  // Everything the loops here do not take goes to OpenCV, which computes it or throws.
  const bool fastQuery = FastQuery(query);
  std::vector<std::size_t> fast;
  fast.reserve(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (fastQuery && FastSample(samples[i], query)) {
      fast.push_back(i);
    } else {
      out[i] = cv::compareHist(samples[i], query, cv::HISTCMP_CHISQR_ALT);
    }
  }
  if (fast.empty()) return;

  const float* q = query.ptr<float>();
  const int n = static_cast<int>(query.total());
  const SumBlocks sumBlocks = BlockFunction(kernel);
  if (sumBlocks == nullptr) {
    for (const std::size_t i : fast) {
      const double sum = ScalarSum(samples[i].ptr<float>(), q, 0, n, 0.0);
      out[i] = sum + sum;  // OpenCV's result *= 2
    }
    return;
  }

  const int blocks = n / kBlock;
  std::vector<std::uint8_t> divide(static_cast<std::size_t>(blocks));
  for (int block = 0; block < blocks; ++block) {
    unsigned bits = 0;
    for (int k = 0; k < kBlock; ++k) {
      if (q[block * kBlock + k] != 0.0f) bits |= 1u << k;  // NaN counts as not zero
    }
    divide[static_cast<std::size_t>(block)] = static_cast<std::uint8_t>(bits);
  }
  for (std::size_t first = 0; first < fast.size(); first += kLanes) {
    const std::size_t used = std::min<std::size_t>(kLanes, fast.size() - first);
    // Lanes past the last sample repeat the first one; their sums are dropped.
    const float* rows[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
      rows[l] = samples[fast[first + (l < used ? l : 0)]].ptr<float>();
    }
    double sums[kLanes];
    sumBlocks(rows, q, divide.data(), blocks, sums);
    for (std::size_t l = 0; l < used; ++l) {
      double sum = ScalarSum(rows[l], q, blocks * kBlock, n, sums[l]);
      // An infinite element met a zero query element (see the note at the top): redo it.
      if (!std::isfinite(sum)) sum = ScalarSum(rows[l], q, 0, n, 0.0);
      out[fast[first + l]] = sum + sum;
    }
  }
}

}  // namespace orvane::recognition::detail
