#include "subspace.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace orvane::recognition::detail {

namespace {

// Eight doubles; plain vector arithmetic, one rounding per operation.
typedef double Lanes __attribute__((vector_size(64), aligned(8)));
constexpr std::size_t kLanes = 8;

// accumulated[j] += a * row[j] for j < count, each element rounded as the plain expression is.
// Compiled once per instruction set; the widest the processor has is chosen when first needed
// (a plain choice, not an ifunc: those run before the sanitizers' runtimes are up).
[[gnu::always_inline]] inline void AddScaledRowBody(double* accumulated, const double* row, double a, std::size_t count) {
  std::size_t j = 0;
  for (; j + kLanes <= count; j += kLanes) {
    Lanes sum;
    Lanes value;
    __builtin_memcpy(&sum, accumulated + j, sizeof(Lanes));
    __builtin_memcpy(&value, row + j, sizeof(Lanes));
    sum += a * value;
    __builtin_memcpy(accumulated + j, &sum, sizeof(Lanes));
  }
  for (; j < count; ++j) accumulated[j] += a * row[j];
}

void AddScaledRowPlain(double* accumulated, const double* row, double a, std::size_t count) {
  AddScaledRowBody(accumulated, row, a, count);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void AddScaledRowAvx2(double* accumulated, const double* row,
                                                      double a, std::size_t count) {
  AddScaledRowBody(accumulated, row, a, count);
}
__attribute__((target("avx512f"))) void AddScaledRowAvx512(double* accumulated, const double* row,
                                                          double a, std::size_t count) {
  AddScaledRowBody(accumulated, row, a, count);
}
#endif

using AddScaledRowFunction = void (*)(double*, const double*, double, std::size_t);

AddScaledRowFunction AddScaledRow() {
  static const AddScaledRowFunction chosen = [] {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f")) return &AddScaledRowAvx512;
    if (__builtin_cpu_supports("avx2")) return &AddScaledRowAvx2;
#endif
    return &AddScaledRowPlain;
  }();
  return chosen;
}

}  // namespace

cv::Mat SubspaceProject(const cv::Mat& eigenvectors, const cv::Mat& mean, const cv::Mat& face) {
  const cv::Mat row = face.reshape(1, 1);
  const auto length = static_cast<int>(row.total());
  const bool fast = face.type() == CV_8UC1 && face.isContinuous() &&
                    eigenvectors.type() == CV_64FC1 && eigenvectors.rows == length &&
                    eigenvectors.cols >= 2 &&
                    (mean.empty() || (mean.type() == CV_64FC1 && mean.isContinuous() &&
                                      static_cast<int>(mean.total()) == length));
  // A one-component matrix takes another route through OpenCV's product (a dot product).
  if (!fast) return cv::LDA::subspaceProject(eigenvectors, mean, row);

  const auto components = static_cast<std::size_t>(eigenvectors.cols);
  std::vector<double> centred(static_cast<std::size_t>(length));
  const uchar* pixels = row.ptr<uchar>();
  const double* average = mean.empty() ? nullptr : mean.ptr<double>();
  for (std::size_t k = 0; k < centred.size(); ++k) {
    centred[k] = average == nullptr ? static_cast<double>(pixels[k]) : static_cast<double>(pixels[k]) - average[k];
  }

  cv::Mat projection(1, eigenvectors.cols, CV_64FC1, cv::Scalar(0.0));
  double* sums = projection.ptr<double>();
  const AddScaledRowFunction addScaledRow = AddScaledRow();
  for (int k = 0; k < length; ++k) {
    addScaledRow(sums, eigenvectors.ptr<double>(k), centred[static_cast<std::size_t>(k)], components);
  }
  // OpenCV scales the sums by the product's factor, 1.0: a multiplication that changes nothing.
  return projection;
}

}  // namespace orvane::recognition::detail
