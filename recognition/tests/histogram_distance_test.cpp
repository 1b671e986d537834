/*
 * Checks that ChiSquareAltDistances gives, with every chi-square kernel this processor can run,
 * the same bits as cv::compareHist with HISTCMP_CHISQR_ALT, and throws wherever OpenCV throws. The
 * inputs are LBPH histograms of generated pictures and of Yale faces, random histograms built from
 * edge values (tiny, subnormal, signed zero, huge, infinite, NaN), and matrices of odd shape, type
 * or layout. Every test ends in ExpectSameAsOpenCv. That function computes OpenCV's answer once
 * and then compares each kernel returned by Kernels against it.
 */
#include "../src/histogram_distance.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <opencv2/face.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "support.hpp"

namespace orvane::recognition {
namespace {

using detail::BestChiSquareKernel;
using detail::ChiSquareAltDistances;
using detail::ChiSquareKernel;

// Gives a label for failure messages only. The "?" after the switch is reached only for a value
// outside the three enumerators.
const char* KernelName(ChiSquareKernel kernel) {
  switch (kernel) {
    case ChiSquareKernel::kScalar:
      return "scalar";
    case ChiSquareKernel::kAvx2:
      return "AVX2";
    case ChiSquareKernel::kAvx512:
      return "AVX-512";
  }
  return "?";
}

// The variants this processor runs; the others are covered on machines that have them.
std::vector<ChiSquareKernel> Kernels() {
  std::vector<ChiSquareKernel> kernels;
  for (const auto kernel :
       {ChiSquareKernel::kScalar, ChiSquareKernel::kAvx2, ChiSquareKernel::kAvx512}) {
    // This relies on the enumerators being ordered scalar < AVX2 < AVX-512. For example, if
    // BestChiSquareKernel() is kAvx2, the scalar and AVX2 kernels are tested and AVX-512 is left
    // out.
    if (static_cast<int>(kernel) <= static_cast<int>(BestChiSquareKernel()))
      kernels.push_back(kernel);
  }
  return kernels;
}

// Every distance of every variant has exactly the bits of OpenCV's; when OpenCV throws for any
// sample, so does ChiSquareAltDistances.
void ExpectSameAsOpenCv(const std::vector<cv::Mat>& samples, const cv::Mat& query,
                        const std::string& what) {
  std::vector<double> expected(samples.size());
  // A single failing sample makes the whole call the expected failure, so per-sample values are
  // not compared in that case.
  bool openCvThrows = false;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    try {
      // The sample is passed first and the query second. Any entry left unset by a throw is never
      // read, because the kernels are then only checked for throwing.
      expected[i] = cv::compareHist(samples[i], query, cv::HISTCMP_CHISQR_ALT);
    } catch (const cv::Exception&) {
      openCvThrows = true;
    }
  }
  for (const ChiSquareKernel kernel : Kernels()) {
    // Each entry is preset to -1.0, so an entry the function leaves unwritten does not pass
    // silently as a zero distance.
    std::vector<double> got(samples.size(), -1.0);
    if (openCvThrows) {
      EXPECT_THROW(ChiSquareAltDistances(samples, query, got, kernel), cv::Exception)
          << what << ", " << KernelName(kernel);
      continue;
    }
    ChiSquareAltDistances(samples, query, got, kernel);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // The values are compared as raw bits rather than as doubles. This way a NaN matches only an
      // identical NaN, and 0.0 and -0.0 count as different, which a plain == on doubles would not
      // give.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(expected[i]))
          << what << ", " << KernelName(kernel) << ", sample " << i << ": " << got[i]
          << " instead of " << expected[i];
    }
  }
}

// LBPH histograms as the recogniser stores them, and the histogram of a query picture made the
// way the evaluation makes it.
std::vector<cv::Mat> TrainedHistograms(const std::vector<cv::Mat>& pictures) {
  std::vector<int> labels;
  // Labels cycle 0 to 4. The stored histograms depend only on the pictures, so the labels are only
  // there to make train() accept the set.
  for (std::size_t i = 0; i < pictures.size(); ++i) labels.push_back(static_cast<int>(i % 5));
  const auto model = cv::face::LBPHFaceRecognizer::create(1, 8, 8, 8);
  model->train(pictures, labels);
  return model->getHistograms();
}
// Training a model on one picture and taking its only histogram builds the query exactly as the
// stored histograms are built.
cv::Mat QueryHistogram(const cv::Mat& picture) { return TrainedHistograms({picture}).front(); }

// A 100 x 100 face-sized picture: smoothed noise with a few shapes.
cv::Mat GeneratedPicture(unsigned seed) {
  // The seeded generator makes each seed give the same picture on every run.
  cv::RNG rng(seed);
  cv::Mat picture(100, 100, CV_8UC1);
  rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
  // Blurring makes neighbouring pixels related, so the LBP codes are not those of independent
  // noise.
  cv::GaussianBlur(picture, picture, cv::Size(7, 7), 2.0);
  for (int shape = 0; shape < 4; ++shape) {
    cv::circle(picture, cv::Point(rng.uniform(0, 100), rng.uniform(0, 100)), rng.uniform(5, 30),
               cv::Scalar(rng.uniform(0, 256)), cv::FILLED);
  }
  return picture;
}

TEST(ChiSquareAltDistancesTest, LbphHistogramsOfGeneratedPictures) {
  std::vector<cv::Mat> pictures;
  for (unsigned seed = 1; seed <= 21; ++seed) pictures.push_back(GeneratedPicture(seed));
  const std::vector<cv::Mat> samples = TrainedHistograms(pictures);  // 21: not a multiple of 8
  ASSERT_EQ(samples.front().cols, 16384);
  // Seed 100 is not among the trained seeds 1 to 21, so this query is a picture the model has not
  // seen.
  ExpectSameAsOpenCv(samples, QueryHistogram(GeneratedPicture(100)), "new picture");
  // The query is sample 4 itself, so one distance compares a histogram with its own copy.
  ExpectSameAsOpenCv(samples, samples[4], "trained picture");
}

TEST(ChiSquareAltDistancesTest, LbphHistogramsOfYaleFaces) {
  REQUIRE_YALE();
  std::vector<cv::Mat> pictures;
  std::vector<cv::Mat> queries;
  for (int subject = 1; subject <= 15; ++subject) {
    for (const auto& file : testing::SubjectFiles(subject)) {
      cv::Mat picture = cv::imread(file.string(), cv::IMREAD_GRAYSCALE);
      ASSERT_FALSE(picture.empty()) << file;
      // Brings each Yale picture to the 100 x 100 size used for the generated pictures.
      cv::resize(picture, picture, cv::Size(100, 100), 0, 0, cv::INTER_AREA);
      (file.stem() == "wink" ? queries : pictures).push_back(picture);
    }
  }
  const std::vector<cv::Mat> samples = TrainedHistograms(pictures);
  // Only every fourth query (0, 4, 8, …) is run, which keeps the test short.
  for (std::size_t q = 0; q < queries.size(); q += 4) {
    ExpectSameAsOpenCv(samples, QueryHistogram(queries[q]), "Yale wink " + std::to_string(q));
  }
}

// Histograms of `length` floats drawn from `values`, each value kept with probability `density`
// (zero otherwise).
std::vector<cv::Mat> RandomHistograms(std::mt19937& random, std::size_t count, int length,
                                      const std::vector<float>& values, double density) {
  // `values` must not be empty, because `values.size() - 1` would wrap around.
  std::bernoulli_distribution keep(density);
  std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
  std::vector<cv::Mat> histograms;
  for (std::size_t i = 0; i < count; ++i) {
    // A one-row CV_32FC1 matrix, the same layout as an LBPH histogram.
    cv::Mat histogram(1, length, CV_32FC1);
    for (int j = 0; j < length; ++j)
      histogram.at<float>(j) = keep(random) ? values[pick(random)] : 0.0f;
    histograms.push_back(histogram);
  }
  return histograms;
}

TEST(ChiSquareAltDistancesTest, RandomHistogramsWithZerosAndTinyValues) {
  const float eps = static_cast<float>(DBL_EPSILON);  // 2^-52, exact as a float
  // Half of 2^-52, which is 2^-53.
  const float half = eps / 2;
  // Values around the skip limit (sums just at, below and above 2^-52), subnormals, signed
  // zeros, negatives and LBPH-like bin values.
  const std::vector<float> values = {eps,
                                     -eps,
                                     half,
                                     std::nextafter(half, 1.0f),
                                     std::nextafter(half, 0.0f),
                                     std::nextafter(eps, 1.0f),
                                     std::nextafter(eps, 0.0f),
                                     3 * eps,
                                     std::numeric_limits<float>::denorm_min(),
                                     1e-40f,
                                     -0.0f,
                                     0.0f,
                                     1.0f / 144,
                                     2.0f / 144,
                                     17.0f / 144,
                                     0.5f,
                                     1.0f,
                                     -0.25f,
                                     3e-8f,
                                     1e30f,
                                     -1e30f};
  // A fixed seed, so the cases are the same on every run. Each case also draws from the generator
  // after the previous one, so changing one case changes the ones after it.
  std::mt19937 random(1234);
  const struct {
    std::size_t samples;
    int length;
    double density;
  } cases[] = {
      {1, 16384, 0.3}, {7, 16384, 0.15}, {9, 16384, 0.5}, {16, 1000, 0.9},
      {13, 19, 0.6},   {3, 5, 0.8},      {8, 8, 1.0},     {11, 1, 0.7},
  };
  for (const auto& c : cases) {
    const std::vector<cv::Mat> samples =
        RandomHistograms(random, c.samples, c.length, values, c.density);
    const cv::Mat query = RandomHistograms(random, 1, c.length, values, c.density).front();
    const std::string what = std::to_string(c.samples) + " x " + std::to_string(c.length);
    ExpectSameAsOpenCv(samples, query, what);
    // The last sample against itself makes every difference zero.
    ExpectSameAsOpenCv(samples, samples.back(), what + " against a sample");
    // Against a zero query, each bin's sum is just the sample's own value.
    ExpectSameAsOpenCv(samples, cv::Mat::zeros(1, c.length, CV_32FC1), what + " against zeros");
  }
}

TEST(ChiSquareAltDistancesTest, InfinitiesAndNaNsGiveOpenCvsResult) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 random(99);
  const std::vector<float> values = {0.25f, 1.0f / 144, 5.0f / 144};
  // Where the query is zero an infinite sample element makes inf*inf/inf, a NaN; elsewhere the
  // specials meet a non-zero query element. A NaN sum element is skipped.
  for (const float special : {inf, -inf, nan, 3e38f}) {
    for (const int at : {0, 5, 8, 21, 40}) {
      std::vector<cv::Mat> samples = RandomHistograms(random, 10, 48, values, 0.5);
      cv::Mat query = RandomHistograms(random, 1, 48, values, 0.5).front();
      // Even positions (0, 8, 40) put a zero in the query, and odd positions (5, 21) put 0.5.
      query.at<float>(at) = at % 2 == 0 ? 0.0f : 0.5f;
      // Sample 3 takes the special value and sample 9 its negation. 3e38f is finite but close to
      // the largest float.
      samples[3].at<float>(at) = special;
      samples[9].at<float>(at) = -special;
      ExpectSameAsOpenCv(samples, query,
                         "special " + std::to_string(special) + " at " + std::to_string(at));
      // The same position is then made special in the query too, so both sides hold it at once.
      query.at<float>(at) = special;
      ExpectSameAsOpenCv(samples, query, "special in both at " + std::to_string(at));
    }
  }
}

TEST(ChiSquareAltDistancesTest, MatricesTheFastCodeDoesNotTakeGoToOpenCv) {
  std::mt19937 random(7);
  const std::vector<float> values = {0.125f, 1.0f / 144, 0.75f};
  const cv::Mat query = RandomHistograms(random, 1, 64, values, 0.5).front();
  // Each call draws a fresh 64-bin histogram from the shared generator.
  const auto good = [&] { return RandomHistograms(random, 1, 64, values, 0.5).front(); };
  // Regions cut from this 3 x 80 matrix share its rows, so a region narrower than 80 columns is
  // not stored as one run of memory.
  cv::Mat wide(3, 80, CV_32FC1, cv::Scalar(0.0625));
  const struct {
    const char* what;
    cv::Mat sample;
    cv::Mat query;
  } cases[] = {
      {"shorter sample", good().colRange(0, 63).clone(), query},
      {"longer sample", cv::Mat(1, 65, CV_32FC1, cv::Scalar(0.5)), query},
      {"column sample", good().reshape(1, 64), query},
      {"double sample",
       [&] {
         cv::Mat d;
         good().convertTo(d, CV_64F);
         return d;
       }(),
       query},
      {"empty sample", cv::Mat(), query},
      {"empty query", good(), cv::Mat()},
      {"two-channel pair", good().reshape(2, 1), query.reshape(2, 1)},
      {"rows of a wider matrix", wide(cv::Rect(2, 0, 32, 2)), wide(cv::Rect(40, 1, 32, 2)).clone()},
      {"row inside a wider matrix", wide(cv::Rect(7, 1, 64, 1)), query},
  };
  for (const auto& c : cases) {
    std::vector<cv::Mat> samples;
    // The case under test sits at index 5 of 11, with ordinary samples on both sides of it.
    for (int i = 0; i < 11; ++i) samples.push_back(i == 5 ? c.sample : good());
    ExpectSameAsOpenCv(samples, c.query, c.what);
  }
}

TEST(ChiSquareAltDistancesTest, OneDistancePerSampleIsRequired) {
  const std::vector<cv::Mat> samples(3, cv::Mat(1, 16, CV_32FC1, cv::Scalar(0.5)));
  std::vector<double> out(2);
  // Three samples but only two result slots, which must throw cv::Exception.
  EXPECT_THROW(ChiSquareAltDistances(samples, samples[0], out), cv::Exception);
  std::vector<double> none;
  // No samples and an empty output is accepted. This call and the one before use the default
  // kernel argument.
  EXPECT_NO_THROW(ChiSquareAltDistances({}, samples[0], none));
}

}  // namespace
}  // namespace orvane::recognition
