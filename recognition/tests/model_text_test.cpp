// Our writer of model documents against OpenCV's own, character for character.
#include "../src/model_text.hpp"
#include "support.hpp"

#include <orvane/recognition/models.hpp>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orvane::recognition {
namespace {

using testing::SavedText;

// A model read from a document OpenCV writes: any numbers can go in.
void ReadInto(cv::face::FaceRecognizer& recognizer, const std::function<void(cv::FileStorage&)>& fields) {
  // Writes the fields into an in-memory XML storage under a "model" map, reads that text back, and
  // hands the map to read(). This lets any values, including NaN and the infinities, reach the
  // recogniser without training.
  cv::FileStorage storage(".xml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  storage << "model" << "{";
  fields(storage);
  storage << "}";
  const cv::FileStorage reader(storage.releaseAndGetString(),
                               cv::FileStorage::READ | cv::FileStorage::MEMORY);
  recognizer.read(reader["model"]);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Numbers that take each of the writer's forms: integral ones ("%d."), the largest and smallest
// integers and their neighbours, ties of rounding, tiny and huge ones, NaN and the infinities.
const std::vector<double> kDoubles = {
    0.0,  -0.0, 1.0,          -1.0,          0.5,          1.5,     2.5,         -2.5,
    88.0, 1e6,  2147483647.0, 2147483648.0,  -2147483648.0, -2147483649.0, 4294967296.5, 1e300,
    -1e-300, DBL_MAX, std::numeric_limits<double>::denorm_min(), 1.0 / 3.0, -123456.789,
    1.7976931348623157e308, kNan, -kNan, kInf, -kInf, 0.1, 9.999999999999999e22,
    // Exactly halfway between two 17-digit numbers, and its neighbours.
    1234567890123456.75, 1234567890123456.5, 1234567890123457.25, 0.30000000000000004};

TEST(SavedModelText, WritesEveryKindOfNumberAsOpenCv) {
  // A 1 x 4 row of labels, made by transposing the column that the vector gives.
  const cv::Mat kLabelRow = cv::Mat(std::vector<int>{1, -3, 0, 2147483647}, true).t();
  const cv::Mat kLabelColumn(std::vector<int>{4, 9}, true);
  const cv::Mat doubles(kDoubles, true);  // one column
  std::vector<float> floatValues;
  for (const double value : kDoubles) floatValues.push_back(static_cast<float>(value));
  // These are 2^24 and 2^24 + 2; above 2^24 not every integer is a float.
  floatValues.push_back(16777216.0f);
  floatValues.push_back(16777218.0f);
  floatValues.push_back(0.1f);
  floatValues.push_back(1.0f / 3.0f);
  const cv::Mat floats(floatValues, true);

  for (const double threshold : {10.0, 1000000.0, DBL_MAX, 0.25}) {
    SCOPED_TRACE(threshold);
    const cv::Ptr<cv::face::FaceRecognizer> eigenfaces = CreateRecognizer(Method::kEigenfaces, threshold);
    ReadInto(*eigenfaces, [&](cv::FileStorage& fs) {
      // Projections are a list of two rows of different lengths. Eigenvectors repeat the column
      // three times side by side.
      fs << "num_components" << 7 << "mean" << doubles.t() << "eigenvalues" << doubles
         << "eigenvectors" << cv::repeat(doubles, 1, 3) << "projections" << "[" << doubles.t()
         << doubles.rowRange(0, 5).t() << "]" << "labels" << kLabelRow;
    });
    // SavedModelText must give a result, and that result must equal SavedText's text exactly.
    EXPECT_TRUE(detail::SavedModelText(*eigenfaces) == SavedText(*eigenfaces)) << SavedText(*eigenfaces);

    const cv::Ptr<cv::face::FaceRecognizer> lbph = CreateRecognizer(Method::kLbph, threshold);
    ReadInto(*lbph, [&](cv::FileStorage& fs) {
      fs << "radius" << 1 << "neighbors" << 8 << "grid_x" << 8 << "grid_y" << 8 << "histograms" << "["
         << floats.t() << cv::repeat(floats.t(), 1, 40) << "]" << "labels" << kLabelColumn;
    });
    EXPECT_TRUE(detail::SavedModelText(*lbph) == SavedText(*lbph)) << SavedText(*lbph);
  }
}

TEST(SavedModelText, LeavesToOpenCvWhatItDoesNotTake) {
  const cv::Ptr<cv::face::FaceRecognizer> untrained = CreateRecognizer(Method::kEigenfaces, 10.0);
  // An untrained recogniser has empty matrices, so SavedModelText gives nothing.
  EXPECT_FALSE(detail::SavedModelText(*untrained)) << "empty matrices";

  const cv::Ptr<cv::face::FaceRecognizer> labelled = CreateRecognizer(Method::kLbph, 10.0);
  std::vector<cv::Mat> photos(2, cv::Mat(20, 20, CV_8UC1, cv::Scalar(7)));
  // Two uniform 20 x 20 photographs with labels 1 and 2 train a model whose text is produced.
  labelled->train(photos, std::vector<int>{1, 2});
  ASSERT_TRUE(detail::SavedModelText(*labelled));
  // Setting label text is enough to make SavedModelText give nothing.
  labelled->setLabelInfo(1, "alice");
  EXPECT_FALSE(detail::SavedModelText(*labelled)) << "label texts";
}

}  // namespace
}  // namespace orvane::recognition
