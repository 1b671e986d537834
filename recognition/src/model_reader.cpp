#include "model_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane::recognition::detail {
namespace {

using cv::face::BasicFaceRecognizer;
using cv::face::FaceRecognizer;
using cv::face::LBPHFaceRecognizer;

// OpenCV's Eigenfaces and Fisherfaces keep their state in protected members of their public
// base and offer no setters for the matrices; read() fills them. Pointers to those members,
// formed in a derived class as the language allows, let this reader fill them the same way.
struct BasicMembers : BasicFaceRecognizer {
  static constexpr auto kProjections = &BasicMembers::_projections;
  static constexpr auto kLabels = &BasicMembers::_labels;
  static constexpr auto kEigenvectors = &BasicMembers::_eigenvectors;
  static constexpr auto kEigenvalues = &BasicMembers::_eigenvalues;
  static constexpr auto kMean = &BasicMembers::_mean;
};

constexpr std::string_view kMatrixType = "opencv-matrix";
constexpr std::string_view kStorageName = "opencv_storage";
constexpr std::string_view kSequenceItem = "_";

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Reads the number token at `p` (which is not white space) as OpenCV stores it in an element
// of type T, and returns the position after it; null when the token is not a form this reader
// takes. OpenCV reads a token as a real (strtod) when a '.' or an 'e' follows its sign and
// digits, and as an integer (strtol with base 0, cast to int) otherwise. std::from_chars gives
// strtod's correctly rounded double; integers with a leading 0 (octal or hex to strtol), and
// any token from_chars does not take whole, are left to OpenCV.
template <typename T>
const char* ReadNumber(const char* p, const char* end, T& value) {
  const char* digits = p + (*p == '-' ? 1 : 0);
  const char* q = digits;
  while (q != end && IsDigit(*q)) ++q;
  if (q != end && (*q == '.' || *q == 'e')) {
    if constexpr (std::is_same_v<T, int>) {
      return nullptr;  // a real in an integer matrix: rounded by OpenCV's rules, left to it
    } else {
      double real = 0;
      const auto [next, error] = std::from_chars(p, end, real);
      if (error != std::errc() || (next != end && !IsSpace(*next))) return nullptr;
      value = static_cast<T>(real);  // a float element is the double rounded, as OpenCV does
      return next;
    }
  }
  if (q == digits || (q - digits > 1 && *digits == '0')) return nullptr;
  if (q != end && !IsSpace(*q)) return nullptr;
  int integer = 0;
  const auto [next, error] = std::from_chars(p, q, integer);
  if (error != std::errc() || next != q) return nullptr;
  value = static_cast<T>(integer);
  return q;
}

// Reads exactly `count` numbers separated by white space into `out`.
template <typename T>
bool ReadNumbers(std::string_view text, T* out, std::size_t count) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t read = 0;
  for (;;) {
    while (p != end && IsSpace(*p)) ++p;
    if (p == end) break;
    if (read == count) return false;
    p = ReadNumber(p, end, out[read]);
    if (p == nullptr) return false;
    ++read;
  }
  return read == count;
}

// The one text of an element without children or attributes ("" when it has none); nothing for
// any other element. Comments and CDATA sections never reach OpenCV's reader either.
std::optional<std::string_view> LeafText(const xml::XMLElement& element) {
  if (!element.GetChildren().empty() || !element.GetVariables().empty()) return std::nullopt;
  const auto& contents = element.GetContents();
  if (contents.empty()) return std::string_view();
  if (contents.size() != 1 || !contents.front()) return std::nullopt;
  return std::string_view(contents.front()->GetText());
}

// Whether the texts of an element that holds other elements are all white space.
bool BlankTexts(const xml::XMLElement& element) {
  for (const auto& content : element.GetContents()) {
    if (content && !TrimSpace(content->GetText()).empty()) return false;
  }
  return true;
}

template <typename T>
std::optional<T> Scalar(const xml::XMLElement& element) {
  const std::optional<std::string_view> text = LeafText(element);
  if (!text) return std::nullopt;
  const std::string_view token = TrimSpace(*text);
  if (token.empty()) return std::nullopt;
  T value{};
  if (ReadNumber(token.data(), token.data() + token.size(), value) != token.data() + token.size()) {
    return std::nullopt;
  }
  return value;
}

// The named children of a map element: each name in `names` exactly once and nothing else.
template <std::size_t N>
std::optional<std::array<const xml::XMLElement*, N>> Fields(const xml::XMLElement& element,
                                                            const std::array<std::string_view, N>& names) {
  if (!element.GetVariables().empty() || !BlankTexts(element)) return std::nullopt;
  if (element.GetChildren().size() != N) return std::nullopt;
  std::array<const xml::XMLElement*, N> fields{};
  for (const auto& child : element.GetChildren()) {
    if (!child) return std::nullopt;
    std::size_t i = 0;
    while (i < N && names[i] != child->GetName()) ++i;
    if (i == N || fields[i] != nullptr) return std::nullopt;
    fields[i] = child.get();
  }
  return fields;
}

// A matrix element's shape and the text of its numbers.
struct MatrixText {
  int rows = 0;
  int cols = 0;
  int type = 0;  // CV_64F, CV_32F or CV_32S
  std::string_view data;

  [[nodiscard]] std::size_t Count() const {
    return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  }
};

std::optional<MatrixText> ReadMatrixText(const xml::XMLElement& element) {
  const auto& variables = element.GetVariables();
  if (variables.size() != 1 || !variables.front() || variables.front()->GetName() != "type_id" ||
      variables.front()->GetValue() != kMatrixType || !BlankTexts(element)) {
    return std::nullopt;
  }
  // Fields() refuses attributes; the one attribute was checked above.
  const auto& children = element.GetChildren();
  if (children.size() != 4) return std::nullopt;
  const xml::XMLElement* rows = nullptr;
  const xml::XMLElement* cols = nullptr;
  const xml::XMLElement* dt = nullptr;
  const xml::XMLElement* data = nullptr;
  for (const auto& child : children) {
    if (!child) return std::nullopt;
    const std::string& name = child->GetName();
    const xml::XMLElement** slot = name == "rows" ? &rows
                                   : name == "cols" ? &cols
                                   : name == "dt"   ? &dt
                                   : name == "data" ? &data
                                                    : nullptr;
    if (slot == nullptr || *slot != nullptr) return std::nullopt;
    *slot = child.get();
  }
  MatrixText matrix;
  const std::optional<int> rowCount = Scalar<int>(*rows);
  const std::optional<int> colCount = Scalar<int>(*cols);
  const std::optional<std::string_view> type = LeafText(*dt);
  const std::optional<std::string_view> numbers = LeafText(*data);
  if (!rowCount || !colCount || !type || !numbers || *rowCount < 1 || *colCount < 1) return std::nullopt;
  const std::string_view typeName = TrimSpace(*type);
  if (typeName == "d") {
    matrix.type = CV_64F;
  } else if (typeName == "f") {
    matrix.type = CV_32F;
  } else if (typeName == "i") {
    matrix.type = CV_32S;
  } else {
    return std::nullopt;
  }
  matrix.rows = *rowCount;
  matrix.cols = *colCount;
  matrix.data = *numbers;
  // Every number takes at least one character and a separator: a shape the text cannot fill
  // is refused before anything is allocated for it.
  if (matrix.Count() > matrix.data.size() / 2 + 1) return std::nullopt;
  return matrix;
}

// Reads the numbers of `matrix` into `target`, which has its shape and type.
bool ReadMatrixInto(const MatrixText& matrix, cv::Mat& target) {
  if (target.rows != matrix.rows || target.cols != matrix.cols || target.type() != matrix.type ||
      !target.isContinuous()) {
    return false;
  }
  switch (matrix.type) {
    case CV_64F: return ReadNumbers(matrix.data, target.ptr<double>(), matrix.Count());
    case CV_32F: return ReadNumbers(matrix.data, target.ptr<float>(), matrix.Count());
    case CV_32S: return ReadNumbers(matrix.data, target.ptr<int>(), matrix.Count());
    default: return false;
  }
}

std::optional<cv::Mat> ReadMatrix(const xml::XMLElement& element) {
  const std::optional<MatrixText> matrix = ReadMatrixText(element);
  if (!matrix) return std::nullopt;
  cv::Mat target(matrix->rows, matrix->cols, matrix->type);
  if (!ReadMatrixInto(*matrix, target)) return std::nullopt;
  return target;
}

// The matrix texts of a sequence element (children "_"), in order.
std::optional<std::vector<MatrixText>> ReadSequenceText(const xml::XMLElement& element) {
  if (!element.GetVariables().empty() || !BlankTexts(element)) return std::nullopt;
  std::vector<MatrixText> items;
  items.reserve(element.GetChildren().size());
  for (const auto& child : element.GetChildren()) {
    if (!child || child->GetName() != kSequenceItem) return std::nullopt;
    std::optional<MatrixText> item = ReadMatrixText(*child);
    if (!item) return std::nullopt;
    items.push_back(*item);
  }
  return items;
}

// An empty label-information list: what our trainer writes. A list with entries is left to
// OpenCV's reader.
bool EmptyList(const xml::XMLElement& element) {
  return element.GetChildren().empty() && element.GetVariables().empty() && BlankTexts(element);
}

// The one recogniser element inside the model element (OpenCV's first top-level node).
const xml::XMLElement* RecognizerElement(const xml::XMLElement& model) {
  if (model.GetName() != kStorageName || !BlankTexts(model)) return nullptr;
  const auto& children = model.GetChildren();
  if (children.size() != 1 || !children.front()) return nullptr;
  return children.front().get();
}

// BasicFaceRecognizer::read: a threshold of 0 keeps the recogniser's own.
cv::Ptr<FaceRecognizer> ReadBasic(const xml::XMLElement& top, cv::Ptr<FaceRecognizer> recognizer) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "threshold", "num_components", "mean", "eigenvalues", "eigenvectors", "projections", "labels",
      "labelsInfo"};
  const auto fields = Fields(top, kNames);
  if (!fields) return nullptr;
  const auto& [threshold, components, mean, values, vectors, projections, labels, info] = *fields;
  const std::optional<double> thresholdValue = Scalar<double>(*threshold);
  const std::optional<int> componentCount = Scalar<int>(*components);
  if (!thresholdValue || !componentCount || !EmptyList(*info)) return nullptr;
  std::optional<cv::Mat> meanMatrix = ReadMatrix(*mean);
  std::optional<cv::Mat> valueMatrix = ReadMatrix(*values);
  std::optional<cv::Mat> vectorMatrix = ReadMatrix(*vectors);
  std::optional<cv::Mat> labelMatrix = ReadMatrix(*labels);
  const std::optional<std::vector<MatrixText>> projectionTexts = ReadSequenceText(*projections);
  if (!meanMatrix || !valueMatrix || !vectorMatrix || !labelMatrix || !projectionTexts) return nullptr;
  std::vector<cv::Mat> projectionMatrices;
  projectionMatrices.reserve(projectionTexts->size());
  for (const MatrixText& text : *projectionTexts) {
    cv::Mat& matrix = projectionMatrices.emplace_back(text.rows, text.cols, text.type);
    if (!ReadMatrixInto(text, matrix)) return nullptr;
  }

  auto* basic = dynamic_cast<BasicFaceRecognizer*>(recognizer.get());
  if (basic == nullptr) return nullptr;
  if (*thresholdValue != 0) basic->setThreshold(*thresholdValue);
  basic->setNumComponents(*componentCount);
  basic->*BasicMembers::kMean = std::move(*meanMatrix);
  basic->*BasicMembers::kEigenvalues = std::move(*valueMatrix);
  basic->*BasicMembers::kEigenvectors = std::move(*vectorMatrix);
  basic->*BasicMembers::kProjections = std::move(projectionMatrices);
  basic->*BasicMembers::kLabels = std::move(*labelMatrix);
  return recognizer;
}

// LBPHFaceRecognizer keeps its histograms in a private class; only read() and train() fill
// them. Training on one tiny picture per histogram (too small for a single local pattern, so
// each histogram is all zeros) gives a recogniser with histograms and labels of the model's
// shape; the model's numbers are then read straight into them. The histograms' matrices are
// those the recogniser hands out, which share their numbers with its own.
cv::Ptr<FaceRecognizer> ReadLbph(const xml::XMLElement& top, cv::Ptr<FaceRecognizer> recognizer) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "threshold", "radius", "neighbors", "grid_x", "grid_y", "histograms", "labels", "labelsInfo"};
  const auto fields = Fields(top, kNames);
  if (!fields) return nullptr;
  const auto& [threshold, radius, neighbors, gridX, gridY, histograms, labels, info] = *fields;
  const std::optional<double> thresholdValue = Scalar<double>(*threshold);
  const std::optional<int> radiusValue = Scalar<int>(*radius);
  const std::optional<int> neighborCount = Scalar<int>(*neighbors);
  const std::optional<int> cellsX = Scalar<int>(*gridX);
  const std::optional<int> cellsY = Scalar<int>(*gridY);
  if (!thresholdValue || !radiusValue || !neighborCount || !cellsX || !cellsY || !EmptyList(*info)) {
    return nullptr;
  }
  // Shapes this path builds; anything else goes to OpenCV's reader.
  constexpr int kMaxRadius = 16;
  constexpr int kMaxNeighbors = 16;
  constexpr int kMaxCells = 64;
  if (*radiusValue < 1 || *radiusValue > kMaxRadius || *neighborCount < 1 ||
      *neighborCount > kMaxNeighbors || *cellsX < 1 || *cellsX > kMaxCells || *cellsY < 1 ||
      *cellsY > kMaxCells) {
    return nullptr;
  }
  const int histogramSize = *cellsX * *cellsY * (1 << *neighborCount);
  const std::optional<std::vector<MatrixText>> histogramTexts = ReadSequenceText(*histograms);
  const std::optional<MatrixText> labelText = ReadMatrixText(*labels);
  if (!histogramTexts || histogramTexts->empty() || !labelText) return nullptr;
  const auto count = static_cast<int>(histogramTexts->size());
  for (const MatrixText& text : *histogramTexts) {
    if (text.rows != 1 || text.cols != histogramSize || text.type != CV_32F) return nullptr;
  }
  if (labelText->rows != count || labelText->cols != 1 || labelText->type != CV_32S) return nullptr;
  cv::Mat labelValues(count, 1, CV_32S);
  if (!ReadMatrixInto(*labelText, labelValues)) return nullptr;

  auto* lbph = dynamic_cast<LBPHFaceRecognizer*>(recognizer.get());
  if (lbph == nullptr) return nullptr;
  if (*thresholdValue != 0) lbph->setThreshold(*thresholdValue);
  lbph->setRadius(*radiusValue);
  lbph->setNeighbors(*neighborCount);
  lbph->setGridX(*cellsX);
  lbph->setGridY(*cellsY);
  const int side = 2 * *radiusValue;
  const std::vector<cv::Mat> blanks(static_cast<std::size_t>(count),
                                    cv::Mat(side, side, CV_8UC1, cv::Scalar(0)));
  lbph->train(blanks, labelValues);

  std::vector<cv::Mat> own = lbph->getHistograms();
  cv::Mat ownLabels = lbph->getLabels();
  if (own.size() != histogramTexts->size() || !ReadMatrixInto(*labelText, ownLabels)) return nullptr;
  // Each histogram must be a buffer of its own, or one read would overwrite another.
  std::vector<const uchar*> buffers;
  buffers.reserve(own.size());
  for (const cv::Mat& histogram : own) buffers.push_back(histogram.data);
  std::sort(buffers.begin(), buffers.end());
  if (std::adjacent_find(buffers.begin(), buffers.end()) != buffers.end()) return nullptr;
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (!ReadMatrixInto((*histogramTexts)[i], own[i])) return nullptr;
  }
  return recognizer;
}

}  // namespace

cv::Ptr<cv::face::FaceRecognizer> ReadModelDirect(const xml::XMLElement& element, Method method,
                                                  double threshold) {
  if (method == Method::kEmbeddings) return nullptr;
  const xml::XMLElement* top = RecognizerElement(element);
  if (top == nullptr) return nullptr;
  try {
    cv::Ptr<FaceRecognizer> recognizer = CreateRecognizer(method, threshold);
    return method == Method::kLbph ? ReadLbph(*top, std::move(recognizer))
                                   : ReadBasic(*top, std::move(recognizer));
  } catch (const cv::Exception&) {
    return nullptr;  // OpenCV's reader decides
  }
}

}  // namespace orvane::recognition::detail
