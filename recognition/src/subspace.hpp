#pragma once
// Projection of a face into an Eigenfaces or Fisherfaces subspace.
#include <opencv2/core.hpp>

namespace orvane::recognition::detail {

// Exactly cv::LDA::subspaceProject(eigenvectors, mean, face.reshape(1, 1)): the same subtraction
// of the mean and, per component, the same sum of products in the same order. For an 8-bit
// one-channel face and a matrix of at least two components the products are summed row by row
// of the matrix, all components at once, which reads the matrix once instead of once per four
// components; anything else is handed to OpenCV. Throws cv::Exception where OpenCV would.
cv::Mat SubspaceProject(const cv::Mat& eigenvectors, const cv::Mat& mean, const cv::Mat& face);

}  // namespace orvane::recognition::detail
