#include "model_text.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace orvane::recognition::detail {

namespace {

// OpenCV's XML writer: two spaces per level, and a sequence's items wrap before the one that
// would end past this column.
constexpr int kIndentStep = 2;
constexpr int kWrapMargin = 71;
// "-1.2345678901234567e-308" and the space or line break before it.
constexpr std::size_t kLongestNumber = 25;

// cvRound: to the nearest integer, ties to even; INT_MIN where the value does not fit.
int CvRound(double value) {
#if defined(__x86_64__)
  return _mm_cvtsd_si32(_mm_set_sd(value));
#else
  if (!(value >= static_cast<double>(INT_MIN) && value < 2147483648.0)) return INT_MIN;
  return static_cast<int>(std::nearbyint(value));
#endif
}

int CvRound(float value) {
#if defined(__x86_64__)
  return _mm_cvtss_si32(_mm_set_ss(value));
#else
  return CvRound(static_cast<double>(value));
#endif
}

void AppendInt(std::string& out, int value) {
  char buffer[16];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// A finite number as OpenCV writes it: an integral value as "%d." (its sign lost at zero),
// anything else as "%.<precision>e".
template <typename Real>
void AppendFinite(std::string& out, Real value, int precision) {
  const int rounded = CvRound(value);
  if (static_cast<Real>(rounded) == value) {
    AppendInt(out, rounded);
    out += '.';
    return;
  }
  char buffer[40];
  if constexpr (std::is_same_v<Real, double>) {
    // The shortest form that reads back is found much faster. Where it needs all 17 digits it is
    // the correctly rounded 17-digit form, which is what "%.16e" writes: 17-digit numbers lie
    // closer together than doubles, so the nearest one to the value reads back, and no other
    // 17-digit number is nearer.
    const auto shortest = std::to_chars(buffer, buffer + sizeof buffer, value,
                                        std::chars_format::scientific);
    int digits = 0;
    for (const char* c = buffer; c != shortest.ptr && *c != 'e'; ++c) digits += *c >= '0' && *c <= '9';
    if (digits == precision + 1) {
      out.append(buffer, shortest.ptr);
      return;
    }
  }
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                    std::chars_format::scientific, precision);
  out.append(buffer, result.ptr);
}

void AppendDouble(std::string& out, double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const auto high = static_cast<std::uint32_t>(bits >> 32);
  const auto low = static_cast<std::uint32_t>(bits);
  if ((high & 0x7ff00000u) != 0x7ff00000u) return AppendFinite(out, value, 16);
  if ((high & 0x7fffffffu) + (low != 0 ? 1u : 0u) > 0x7ff00000u) {
    out += ".Nan";
  } else {
    out += (bits >> 63) != 0 ? "-.Inf" : ".Inf";
  }
}

void AppendFloat(std::string& out, float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  if ((bits & 0x7f800000u) != 0x7f800000u) return AppendFinite(out, value, 8);
  if ((bits & 0x7fffffffu) != 0x7f800000u) {
    out += ".Nan";
  } else {
    out += (bits >> 31) != 0 ? "-.Inf" : ".Inf";
  }
}

class Writer {
 public:
  explicit Writer(std::string_view name) : name_(name) {
    out_ = "<?xml version=\"1.0\"?>\n<opencv_storage>\n<";
    out_ += name_;
    out_ += '>';
  }

  // Room for the text of `numbers` numbers besides what is there, so the text is not copied as
  // it grows.
  void Reserve(std::size_t numbers) { out_.reserve(out_.size() + numbers * kLongestNumber + 4096); }

  // `<key>value</key>` on a line of its own at `level`.
  void Scalar(std::string_view key, std::string_view value, int level) {
    NewLine(level);
    out_ += '<';
    out_ += key;
    out_ += '>';
    out_ += value;
    out_ += "</";
    out_ += key;
    out_ += '>';
  }

  void Open(std::string_view key, int level, bool matrix) {
    NewLine(level);
    out_ += '<';
    out_ += key;
    if (matrix) out_ += " type_id=\"opencv-matrix\"";
    out_ += '>';
  }

  void Close(std::string_view key) {
    out_ += "</";
    out_ += key;
    out_ += '>';
  }

  // A one-channel matrix of int, float or double as `key` at `level`; false for anything else.
  bool Matrix(std::string_view key, const cv::Mat& matrix, int level) {
    if (matrix.empty() || matrix.dims > 2 || matrix.channels() != 1 || !matrix.isContinuous()) {
      return false;
    }
    const char* type = matrix.depth() == CV_32S   ? "i"
                       : matrix.depth() == CV_32F ? "f"
                       : matrix.depth() == CV_64F ? "d"
                                                  : nullptr;
    if (type == nullptr) return false;
    Open(key, level, true);
    std::string number;
    AppendInt(number, matrix.rows);
    Scalar("rows", number, level + 1);
    number.clear();
    AppendInt(number, matrix.cols);
    Scalar("cols", number, level + 1);
    Scalar("dt", type, level + 1);
    Open("data", level + 1, false);
    const int indent = (level + 2) * kIndentStep;
    int line = -1;  // before the first item
    const auto total = matrix.total();
    for (std::size_t i = 0; i < total; ++i) {
      number.clear();
      switch (matrix.depth()) {
        case CV_32S: AppendInt(number, matrix.ptr<int>()[i]); break;
        case CV_32F: AppendFloat(number, matrix.ptr<float>()[i]); break;
        default: AppendDouble(number, matrix.ptr<double>()[i]); break;
      }
      const auto length = static_cast<int>(number.size());
      if (line < 0 || (line + length > kWrapMargin && line + length - indent > 10)) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(indent), ' ');
        line = indent;
      } else {
        out_ += ' ';
        ++line;
      }
      out_ += number;
      line += length;
    }
    Close("data");
    Close(key);
    return true;
  }

  // A sequence of matrices as `key` at `level`; false when it is empty or one of them cannot be
  // written.
  bool Matrices(std::string_view key, const std::vector<cv::Mat>& matrices, int level) {
    if (matrices.empty()) return false;
    Open(key, level, false);
    for (const cv::Mat& matrix : matrices) {
      if (!Matrix("_", matrix, level + 1)) return false;
    }
    Close(key);
    return true;
  }

  // The empty list of label texts.
  void NoLabelTexts(int level) {
    Open("labelsInfo", level, false);
    NewLine(level + 1);
    Close("labelsInfo");
  }

  std::string Finish() {
    out_ += "</";
    out_ += name_;
    out_ += ">\n</opencv_storage>\n";
    return std::move(out_);
  }

 private:
  void NewLine(int level) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level * kIndentStep), ' ');
  }

  std::string name_;
  std::string out_;
};

std::string DoubleText(double value) {
  std::string text;
  AppendDouble(text, value);
  return text;
}

std::string IntText(int value) {
  std::string text;
  AppendInt(text, value);
  return text;
}

}  // namespace

std::optional<std::string> SavedModelText(const cv::face::FaceRecognizer& recognizer) {
  // Label texts are rare and written differently; every label has one when any has.
  if (!recognizer.getLabelsByString("").empty()) return std::nullopt;
  Writer writer(recognizer.getDefaultName());
  constexpr int kLevel = 1;
  if (const auto* basic = dynamic_cast<const cv::face::BasicFaceRecognizer*>(&recognizer)) {
    std::size_t numbers = basic->getMean().total() + basic->getEigenValues().total() +
                          basic->getEigenVectors().total() + basic->getLabels().total();
    for (const cv::Mat& projection : basic->getProjections()) numbers += projection.total() + 16;
    writer.Reserve(numbers);
    writer.Scalar("threshold", DoubleText(basic->getThreshold()), kLevel);
    writer.Scalar("num_components", IntText(basic->getNumComponents()), kLevel);
    if (!writer.Matrix("mean", basic->getMean(), kLevel) ||
        !writer.Matrix("eigenvalues", basic->getEigenValues(), kLevel) ||
        !writer.Matrix("eigenvectors", basic->getEigenVectors(), kLevel) ||
        !writer.Matrices("projections", basic->getProjections(), kLevel) ||
        !writer.Matrix("labels", basic->getLabels(), kLevel)) {
      return std::nullopt;
    }
  } else if (const auto* lbph = dynamic_cast<const cv::face::LBPHFaceRecognizer*>(&recognizer)) {
    std::size_t numbers = lbph->getLabels().total();
    for (const cv::Mat& histogram : lbph->getHistograms()) numbers += histogram.total() + 16;
    writer.Reserve(numbers);
    writer.Scalar("threshold", DoubleText(lbph->getThreshold()), kLevel);
    writer.Scalar("radius", IntText(lbph->getRadius()), kLevel);
    writer.Scalar("neighbors", IntText(lbph->getNeighbors()), kLevel);
    writer.Scalar("grid_x", IntText(lbph->getGridX()), kLevel);
    writer.Scalar("grid_y", IntText(lbph->getGridY()), kLevel);
    if (!writer.Matrices("histograms", lbph->getHistograms(), kLevel) ||
        !writer.Matrix("labels", lbph->getLabels(), kLevel)) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  writer.NoLabelTexts(kLevel);
  return writer.Finish();
}

}  // namespace orvane::recognition::detail
