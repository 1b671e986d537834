#pragma once
// The chi-square distances LBPH prediction compares: many stored histograms against one query,
// each distance bit for bit what cv::compareHist(sample, query, cv::HISTCMP_CHISQR_ALT) returns.
#include <opencv2/core.hpp>
#include <span>

namespace orvane::recognition::detail {

// The code that computes the distances. Every variant gives the same doubles; the vector ones
// compute several samples at once (one sample per lane), each in OpenCV's element order.
enum class ChiSquareKernel {
  kScalar,  // one sample at a time, as OpenCV does it
  kAvx2,    // 8 samples at once in two 4-lane double vectors
  kAvx512,  // 8 samples at once in one 8-lane double vector
};

// The fastest variant this processor runs.
ChiSquareKernel BestChiSquareKernel();

// out[i] = cv::compareHist(samples[i], query, cv::HISTCMP_CHISQR_ALT) for every i, bit for bit.
// Samples the fast code does not take (not a continuous single-channel float matrix of the
// query's size) go to cv::compareHist itself, so they give its result or throw its exception.
// Throws cv::Exception when out's size differs from the number of samples. `kernel` is lowered
// to BestChiSquareKernel() when the processor lacks it.
void ChiSquareAltDistances(std::span<const cv::Mat> samples, const cv::Mat& query,
                           std::span<double> out);
void ChiSquareAltDistances(std::span<const cv::Mat> samples, const cv::Mat& query,
                           std::span<double> out, ChiSquareKernel kernel);

}  // namespace orvane::recognition::detail
