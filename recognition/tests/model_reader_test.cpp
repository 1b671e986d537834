// The direct model reader against OpenCV's own reader of the same element: every recogniser
// it gives must be OpenCV's bit for bit, and every form it does not take must be left to
// OpenCV (the loader then gives OpenCV's answer).
#include "../src/model_reader.hpp"

#include "support.hpp"

#include <orvane/recognition/models.hpp>

#include <gtest/gtest.h>
#include <opencv2/face.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace orvane::recognition {
namespace {

using testing::TrainedAccounts;

// Puts the shape and type before the raw bytes, so two matrices with equal bytes but different
// shapes still differ. A non-continuous matrix is cloned so that `data` holds total() * elemSize()
// bytes in one run.
std::string Bytes(const cv::Mat& m) {
  std::string text = cv::format("%dx%d type %d: ", m.rows, m.cols, m.type());
  const cv::Mat continuous = m.isContinuous() ? m : m.clone();
  text.append(reinterpret_cast<const char*>(continuous.data), continuous.total() * continuous.elemSize());
  return text;
}

// Prints the bit pattern, so 0.0 and -0.0, or two NaNs with different payloads, come out different
// where == would not show it.
std::string Bits(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return std::to_string(bits);
}

// Everything read() sets in a recogniser, as bytes.
std::vector<std::string> State(const cv::face::FaceRecognizer& recognizer) {
  std::vector<std::string> state;
  // Eigenfaces and Fisherfaces share the BasicFaceRecognizer fields, and LBPH has its own. Any
  // other recogniser contributes only the label-info parts.
  if (const auto* basic = dynamic_cast<const cv::face::BasicFaceRecognizer*>(&recognizer)) {
    state = {"threshold " + Bits(basic->getThreshold()),
             "components " + std::to_string(basic->getNumComponents()),
             "mean " + Bytes(basic->getMean()),
             "eigenvalues " + Bytes(basic->getEigenValues()),
             "eigenvectors " + Bytes(basic->getEigenVectors()),
             "labels " + Bytes(basic->getLabels())};
    for (const cv::Mat& projection : basic->getProjections()) {
      state.push_back("projection " + Bytes(projection));
    }
  } else if (const auto* lbph = dynamic_cast<const cv::face::LBPHFaceRecognizer*>(&recognizer)) {
    state = {"threshold " + Bits(lbph->getThreshold()),
             cv::format("radius %d neighbours %d grid %dx%d", lbph->getRadius(), lbph->getNeighbors(),
                        lbph->getGridX(), lbph->getGridY()),
             "labels " + Bytes(lbph->getLabels())};
    for (const cv::Mat& histogram : lbph->getHistograms()) state.push_back("histogram " + Bytes(histogram));
  }
  // Labels 0 to 3 are read whether or not they hold information, so extra label text read by
  // either reader shows as a difference.
  for (const int label : {0, 1, 2, 3}) state.push_back("info " + recognizer.getLabelInfo(label));
  return state;
}

// Whether two recognisers hold the same state, byte for byte; a difference names the part and
// its first differing byte rather than printing megabytes of matrix.
::testing::AssertionResult SameState(const cv::face::FaceRecognizer& actual,
                                     const cv::face::FaceRecognizer& expected) {
  const std::vector<std::string> a = State(actual);
  const std::vector<std::string> b = State(expected);
  // A different part count is reported first, because the parts would not line up index by index.
  if (a.size() != b.size()) {
    return ::testing::AssertionFailure() << a.size() << " parts against " << b.size();
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const auto [first, second] = std::mismatch(a[i].begin(), a[i].end(), b[i].begin(), b[i].end());
    // The part is named by the text before the first ':'. "mean 1x6 type 6: …" gives "mean 1x6
    // type 6". A scalar part such as "threshold …" has no ':', so its whole text is printed.
    return ::testing::AssertionFailure() << "part " << i << " (" << b[i].substr(0, b[i].find(':'))
                                         << ") differs first at byte " << (first - a[i].begin());
  }
  return ::testing::AssertionSuccess();
}

// OpenCV's reading of a model element; null when OpenCV refuses it.
cv::Ptr<cv::face::FaceRecognizer> OpenCvRead(const xml::XMLElement& element, Method method, int threshold) {
  cv::Ptr<cv::face::FaceRecognizer> recognizer = CreateRecognizer(method, threshold);
  try {
    ReadModelElement(element, *recognizer);
  } catch (const std::exception&) {
    return nullptr;
  }
  return recognizer;
}

Method MethodOf(xml::XMLElement& element) {
  // Dereferences the optional, so the element's name attribute must map to a known method.
  return *MethodFromModelName(element.GetVariableValue(kModelNameAttribute));
}

class ModelReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Raw ownership is freed in TearDownTestSuite. The pointer stays null without the Yale folder.
    if (std::filesystem::is_directory(testing::YaleDir())) accounts_ = new TrainedAccounts();
  }
  static void TearDownTestSuite() {
    delete accounts_;
    accounts_ = nullptr;
  }
  void SetUp() override { REQUIRE_YALE(); }

  // A copy of the trained model element of `method`.
  static xml::XMLElement ModelElement(Method method) {
    for (const auto& child : config::TrainElement(accounts_->document).GetChildren()) {
      // Returns a copy, so a test may change it without touching the shared document.
      if (MethodOf(*child) == method) return *child;
    }
    ADD_FAILURE() << "no model element of method " << static_cast<int>(method);
    // Returns an empty element after recording the failure, so the caller still has something to
    // work on.
    return xml::XMLElement();
  }

  static TrainedAccounts* accounts_;
};
TrainedAccounts* ModelReaderTest::accounts_ = nullptr;

TEST_F(ModelReaderTest, TrainedModelsAreReadDirectlyAndEqualOpenCvsReading) {
  const ModelSet loaded = LoadRecognizers(accounts_->document, TrainedAccounts::kThreshold);
  // One loaded model per method.
  ASSERT_EQ(loaded.size(), 3u);
  for (const LoadedModel& model : loaded) {
    SCOPED_TRACE(std::string(MethodName(model.method)));
    const xml::XMLElement element = ModelElement(model.method);
    // Our trainer's elements never need OpenCV's reader.
    const auto direct = detail::ReadModelDirect(element, model.method, TrainedAccounts::kThreshold);
    ASSERT_TRUE(direct);
    const auto reference = OpenCvRead(element, model.method, TrainedAccounts::kThreshold);
    ASSERT_TRUE(reference);
    // Both the direct reading and the loader's result must equal OpenCV's reading.
    EXPECT_TRUE(SameState(*direct, *reference));
    EXPECT_TRUE(SameState(*model.recognizer, *reference));
    // It answers a probe face as OpenCV's reading does.
    EXPECT_EQ(model.recognizer->predict(testing::TrainedAccounts::Probe(2)),
              reference->predict(testing::TrainedAccounts::Probe(2)));
  }
}

// The loader answers as OpenCV does, whichever reader it took: the model OpenCV reads
// (`reference`), or none where OpenCV refuses the element.
void ExpectLoadedAsOpenCvReads(const xml::XMLElement& model, const cv::face::FaceRecognizer* reference) {
  // Builds a fresh document whose only model is `model`. Loading then gives exactly one model when
  // OpenCV reads it and none when OpenCV refuses it.
  xml::XMLDocument document;
  config::TrainElement(document).AddElementCopy(model);
  const ModelSet loaded = LoadRecognizers(document, TrainedAccounts::kThreshold);
  ASSERT_EQ(loaded.size(), reference ? 1u : 0u);
  if (reference) {
    EXPECT_TRUE(SameState(*loaded.front().recognizer, *reference));
  }
}

// Replaces the `mean` matrix of an Eigenfaces element with one of `cols` numbers of type `dt`.
void SetMean(xml::XMLElement& model, int cols, const std::string& dt, const std::string& data) {
  // The first child is the recogniser element, and `mean` is written in OpenCV's matrix form with
  // rows, cols, dt and data. Mean is taken as a single row, so `cols` is the number count.
  auto mean = model.GetChildren().front()->FindElement("mean");
  ASSERT_TRUE(mean);
  mean->FindElement("cols")->GetContents().front()->SetText(std::to_string(cols));
  mean->FindElement("dt")->GetContents().front()->SetText(dt);
  mean->FindElement("data")->GetContents().front()->SetText(data);
}

TEST_F(ModelReaderTest, NumberFormsMeanWhatTheyMeanToOpenCv) {
  struct Case {
    const char* name;
    int cols;
    const char* dt;
    const char* data;
    bool direct;  // read by the direct reader (else left to OpenCV's)
  };
  const Case cases[] = {
      {"plain reals", 6, "d", "0. 1. -1. 0.5 1e-5 -2.5e+10", true},
      {"white space of every kind", 3, "d", "\n 1.5\t-2.\r\n3e1 ", true},
      {"integers in a real matrix", 3, "d", "0 -7 2147483647", true},
      {"edge reals", 5, "d",
       "2.2250738585072011e-308 4.9406564584124654e-324 1.7976931348623157e+308 "
       "0.1000000000000000055511151231257827 -.5",
       true},
      {"float from the double, not straight from the text", 2, "f",
       "1.0000000596046447753906250000000001 3.40282346e+38", true},
      {"integer matrix", 3, "i", "-2147483648 0 17", true},
      {"plus sign", 1, "d", "+1.5", false},
      {"octal", 1, "d", "010", false},
      {"hexadecimal", 1, "d", "0x10", false},
      {"infinity", 1, "d", ".Inf", false},
      {"not a number", 1, "d", ".Nan", false},
      {"capital exponent", 1, "d", "1E5", false},
      {"integer beyond int", 1, "d", "3000000000", false},
      {"cut exponent", 1, "d", "1.5e", false},
      {"real in an integer matrix", 1, "i", "1.5", false},
      {"too few numbers", 3, "d", "1. 2.", false},
      {"too many numbers", 1, "d", "1. 2.", false},
      {"other type", 1, "u", "1", false},
      {"entity text", 1, "d", "1&amp;", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xml::XMLElement model = ModelElement(Method::kEigenfaces);
    SetMean(model, c.cols, c.dt, c.data);
    const auto direct = detail::ReadModelDirect(model, Method::kEigenfaces, TrainedAccounts::kThreshold);
    // This checks which reader takes each form, not only the result.
    EXPECT_EQ(direct != nullptr, c.direct);
    const auto reference = OpenCvRead(model, Method::kEigenfaces, TrainedAccounts::kThreshold);
    if (direct) {
      // Whatever the direct reader accepts, OpenCV must also accept and read the same way.
      ASSERT_TRUE(reference);
      EXPECT_TRUE(SameState(*direct, *reference));
    }
    // Checked in every case, including forms OpenCV refuses, where the loader must then give no
    // model.
    ExpectLoadedAsOpenCvReads(model, reference.get());
  }
}

// The recogniser element inside a model element.
std::shared_ptr<xml::XMLElement> Top(xml::XMLElement& model) { return model.GetChildren().front(); }

// Shapes other than our trainer's are left to OpenCV's reader; the loader's answer stays
// OpenCV's (a model it refuses is left out).
TEST_F(ModelReaderTest, OtherShapesAreLeftToOpenCv) {
  struct Case {
    const char* name;
    Method method;
    void (*change)(xml::XMLElement& model);
  };
  const Case cases[] = {
      {"a field missing", Method::kEigenfaces,
       [](xml::XMLElement& m) { Top(m)->RemoveElement(Top(m)->FindElement("eigenvalues").get()); }},
      {"a field twice", Method::kLbph,
       [](xml::XMLElement& m) { Top(m)->AddElementCopy(*Top(m)->FindElement("radius")); }},
      {"an unknown field", Method::kFisherfaces, [](xml::XMLElement& m) { Top(m)->AddElement("extra"); }},
      {"label information", Method::kLbph,
       [](xml::XMLElement& m) {
         // Adds an entry with label 1 under labelsInfo, label text that the direct reader does not
         // take.
         Top(m)->FindElement("labelsInfo")->AddElement("_")->AddElement("label")->AddContent("1");
       }},
      {"an attribute on a scalar", Method::kEigenfaces,
       [](xml::XMLElement& m) { Top(m)->FindElement("threshold")->AddVariable("type_id", "x"); }},
      {"another root", Method::kEigenfaces, [](xml::XMLElement& m) { m.SetName("storage"); }},
      {"histograms of another size", Method::kLbph,
       [](xml::XMLElement& m) { Top(m)->FindElement("grid_x")->GetContents().front()->SetText("4"); }},
      {"more neighbours than the histograms hold", Method::kLbph,
       [](xml::XMLElement& m) { Top(m)->FindElement("neighbors")->GetContents().front()->SetText("30"); }},
      {"labels that do not match the histograms", Method::kLbph,
       [](xml::XMLElement& m) {
         auto labels = Top(m)->FindElement("labels");
         labels->FindElement("rows")->GetContents().front()->SetText("1");
         labels->FindElement("data")->GetContents().front()->SetText("1");
       }},
      {"an impossible shape for its text", Method::kEigenfaces,
       [](xml::XMLElement& m) {
         auto mean = Top(m)->FindElement("mean");
         mean->FindElement("rows")->GetContents().front()->SetText("100");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xml::XMLElement model = ModelElement(c.method);
    c.change(model);
    // The direct reader declines every one of these shapes. OpenCV may still accept one, and the
    // loader must then agree with it.
    EXPECT_FALSE(detail::ReadModelDirect(model, c.method, TrainedAccounts::kThreshold));
    const auto reference = OpenCvRead(model, c.method, TrainedAccounts::kThreshold);
    ExpectLoadedAsOpenCvReads(model, reference.get());
  }
}

}  // namespace
}  // namespace orvane::recognition
