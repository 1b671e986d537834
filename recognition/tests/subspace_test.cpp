// The subspace projection must give OpenCV's numbers bit for bit.
#include "../src/subspace.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/face.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace orvane::recognition {
namespace {

using detail::SubspaceProject;

// Byte equality of two matrices: same size and type, both continuous, and identical memory. A
// non-continuous matrix counts as different even when its values match.
bool SameBits(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// A 100 x 100 image of uniform random values; the upper bound of 256 is exclusive, so 8-bit pixels
// cover 0 to 255.
cv::Mat RandomFace(cv::RNG& rng, int type = CV_8UC1) {
  cv::Mat face(100, 100, type);
  rng.fill(face, cv::RNG::UNIFORM, 0, 256);
  return face;
}

TEST(SubspaceProjection, EqualsOpenCvForEveryComponentCount) {
  // The fixed seed makes every run repeat the same matrices.
  cv::RNG rng(7);
  for (const int components : {2, 3, 14, 164, 171, 600}) {
    // The matrix has one row per pixel of a 100 x 100 face, tried with several column counts.
    cv::Mat eigenvectors(10000, components, CV_64FC1);
    rng.fill(eigenvectors, cv::RNG::NORMAL, 0, 0.02);
    cv::Mat mean(1, 10000, CV_64FC1);
    rng.fill(mean, cv::RNG::UNIFORM, 0, 255);
    for (int probe = 0; probe < 4; ++probe) {
      const cv::Mat face = RandomFace(rng);
      // SubspaceProject takes the face as it is, while OpenCV is given it flattened to one row.
      // Each probe is checked with and without a mean.
      EXPECT_TRUE(SameBits(SubspaceProject(eigenvectors, mean, face),
                           cv::LDA::subspaceProject(eigenvectors, mean, face.reshape(1, 1))))
          << components << " components";
      EXPECT_TRUE(SameBits(SubspaceProject(eigenvectors, cv::Mat(), face),
                           cv::LDA::subspaceProject(eigenvectors, cv::Mat(), face.reshape(1, 1))))
          << components << " components, no mean";
    }
  }
}

TEST(SubspaceProjection, EqualsOpenCvForTrainedModels) {
  REQUIRE_YALE();
  testing::TempSystemRoot root;  // DetectFace writes its cascade file into the system root
  // Real Eigenfaces and Fisherfaces models, trained on up to five detected faces of each of
  // subjects 1 to 6, provide the eigenvectors and means.
  std::vector<cv::Mat> faces;
  std::vector<int> labels;
  for (int subject = 1; subject <= 6; ++subject) {
    const auto files = testing::SubjectFiles(subject);
    for (std::size_t i = 0; i < 5 && i < files.size(); ++i) {
      if (auto face = DetectFace(LoadGrayscaleImage(files[i]))) {
        faces.push_back(*face);
        labels.push_back(subject);
      }
    }
  }
  const std::vector<cv::Ptr<cv::face::BasicFaceRecognizer>> models = {
      cv::face::EigenFaceRecognizer::create(), cv::face::FisherFaceRecognizer::create()};
  for (const auto& model : models) {
    model->train(faces, labels);
    for (int subject = 7; subject <= 9; ++subject) {
      // The probes are the last picture of subjects 7 to 9.
      const auto face = DetectFace(LoadGrayscaleImage(testing::SubjectFiles(subject).back()));
      ASSERT_TRUE(face.has_value());
      EXPECT_TRUE(SameBits(SubspaceProject(model->getEigenVectors(), model->getMean(), *face),
                           cv::LDA::subspaceProject(model->getEigenVectors(), model->getMean(),
                                                    face->reshape(1, 1))));
    }
  }
}

// Shapes the fast route does not take go to OpenCV, with its answers and its errors.
TEST(SubspaceProjection, OtherShapesAreOpenCvs) {
  cv::RNG rng(11);
  // A single-column eigenvector matrix is not taken by the fast route.
  cv::Mat one(10000, 1, CV_64FC1);
  rng.fill(one, cv::RNG::NORMAL, 0, 0.02);
  const cv::Mat mean(1, 10000, CV_64FC1, cv::Scalar(100));
  const cv::Mat face = RandomFace(rng);
  EXPECT_TRUE(SameBits(SubspaceProject(one, mean, face),
                       cv::LDA::subspaceProject(one, mean, face.reshape(1, 1))));
  cv::Mat floatFace;
  // A float face also goes through OpenCV's path and must match it.
  face.convertTo(floatFace, CV_32F);
  cv::Mat two(10000, 2, CV_64FC1);
  rng.fill(two, cv::RNG::NORMAL, 0, 0.02);
  EXPECT_TRUE(SameBits(SubspaceProject(two, mean, floatFace),
                       cv::LDA::subspaceProject(two, mean, floatFace.reshape(1, 1))));
  // A three-channel face and a 50 x 50 face both throw cv::Exception.
  EXPECT_THROW(SubspaceProject(two, mean, RandomFace(rng, CV_8UC3)), cv::Exception);
  EXPECT_THROW(SubspaceProject(two, mean, cv::Mat(50, 50, CV_8UC1, cv::Scalar(1))), cv::Exception);
}

}  // namespace
}  // namespace orvane::recognition
