/*
 * Checks how the face recognisers kept under the configuration's train element are trained, stored
 * and loaded again. TrainRecognizers reads each account's photographs and trains one model per
 * method. It writes each model as a child carrying a model-name attribute. LoadRecognizers, called
 * directly or through ModelSetCache, rebuilds LoadedModel entries with their confidence
 * thresholds. Each test runs against a fresh TempSystemRoot whose config file backs the document,
 * and is skipped when the Yale photographs are absent. The helpers read back model names, trained
 * labels and methods, so what was written can be compared with what was loaded.
 */
#include "support.hpp"

#include <orvane/recognition/models.hpp>
#include <orvane/recognition/thresholds.hpp>

#include <gtest/gtest.h>

#include <set>

namespace orvane::recognition {
namespace {

using testing::AddAccount;
using testing::SetConfig;
using testing::SubjectPhotos;
using testing::TempSystemRoot;

// Collects the model-name attribute of every child of the train element, in document order.
std::vector<std::string> ModelNames(xml::XMLDocument& document) {
  std::vector<std::string> names;
  for (const auto& child : config::TrainElement(document).GetChildren()) {
    names.push_back(child->GetVariableValue(kModelNameAttribute));
  }
  return names;
}

// Returns the labels a loaded recognizer was trained with. Eigenfaces and Fisherfaces share
// BasicFaceRecognizer and LBPH has its own class. Any other recognizer type leaves `labels` empty,
// so the result is an empty vector.
std::vector<int> TrainedLabels(const LoadedModel& model) {
  cv::Mat labels;
  if (const auto* basic = dynamic_cast<const cv::face::BasicFaceRecognizer*>(model.recognizer.get())) {
    labels = basic->getLabels();
  } else if (const auto* lbph =
                 dynamic_cast<const cv::face::LBPHFaceRecognizer*>(model.recognizer.get())) {
    labels = lbph->getLabels();
  }
  return std::vector<int>(labels.begin<int>(), labels.end<int>());
}

std::vector<Method> MethodsOf(const ModelSet& models) {
  std::vector<Method> methods;
  for (const auto& model : models) methods.push_back(model.method);
  return methods;
}

// root_ is declared before document_, and members initialise in declaration order. So the
// temporary system root exists, and ORVANE_SYSROOT points at it, before the document is bound to
// its config file.
class ModelsTest : public ::testing::Test {
 protected:
  // Skips the test rather than failing it when the Yale folder is missing.
  void SetUp() override { REQUIRE_YALE(); }
  TempSystemRoot root_;
  xml::XMLDocument document_{root_.ConfigFile()};
};

TEST_F(ModelsTest, NoUsersOrNoPhotosLeaveTrainEmpty) {
  // With no accounts at all, training writes no models, yet it still reports the document as saved
  // and creates the config file on disk.
  TrainingSummary summary = TrainRecognizers(document_);
  EXPECT_TRUE(config::TrainElement(document_).GetChildren().empty());
  EXPECT_TRUE(summary.trained.empty());
  EXPECT_TRUE(summary.saved);
  EXPECT_TRUE(std::filesystem::exists(root_.ConfigFile()));

  // An account without photographs gives nothing to train either, so loading returns an empty set.
  AddAccount(document_, "alice", {});
  TrainRecognizers(document_);
  EXPECT_TRUE(config::TrainElement(document_).GetChildren().empty());
  EXPECT_TRUE(LoadRecognizers(document_, 10).empty());
}

TEST_F(ModelsTest, OneAccountTrainsEigenfacesAndLbphOnly) {
  // There is a single account, so there is a single label. Only models "1" and "3" appear;
  // Fisherfaces, which OpenCV cannot train on one class, is left out.
  AddAccount(document_, "alice", SubjectPhotos(1, 3));
  const TrainingSummary summary = TrainRecognizers(document_);
  EXPECT_EQ(summary.samples, 3u);
  EXPECT_EQ(ModelNames(document_), (std::vector<std::string>{"1", "3"}));
  const ModelSet models = LoadRecognizers(document_, 10);
  EXPECT_EQ(MethodsOf(models), (std::vector<Method>{Method::kEigenfaces, Method::kLbph}));
  // The model children are named opencv_storage, while the method they hold is kept in the
  // model-name attribute.
  EXPECT_EQ(config::TrainElement(document_).GetChildren()[0]->GetName(), "opencv_storage");
}

TEST_F(ModelsTest, DisabledAccountKeepsItsPositionSoLaterLabelsDoNotShift) {
  // Labels follow account position, counted from 1: a, b and c are 1, 2 and 3.
  AddAccount(document_, "a", SubjectPhotos(1, 2));
  AddAccount(document_, "b", SubjectPhotos(2, 2), /*disabled=*/1);
  AddAccount(document_, "c", SubjectPhotos(3, 2));
  const TrainingSummary summary = TrainRecognizers(document_);
  // b is disabled, so its two photographs are not trained on, leaving 2 + 2 = 4 samples.
  EXPECT_EQ(summary.samples, 4u);
  // Two labels remain, which is enough for Fisherfaces, so all three models are written.
  ASSERT_EQ(ModelNames(document_), (std::vector<std::string>{"1", "2", "3"}));

  const ModelSet models = LoadRecognizers(document_, 10);
  ASSERT_EQ(models.size(), 3u);
  for (const auto& model : models) {
    // c keeps label 3 rather than moving up to 2, and every method was trained on the same list:
    // a's two photographs, then c's two.
    EXPECT_EQ(TrainedLabels(model), (std::vector<int>{1, 1, 3, 3})) << MethodName(model.method);
  }
}

TEST_F(ModelsTest, PhotosWithoutBytesOrUndecodableAreLeftOut) {
  xml::XMLElement& account = AddAccount(document_, "a", SubjectPhotos(1, 2));
  auto bitmaps = account.FindElement("bitmaps");
  // The empty b element and the one whose content does not decode as an image are each counted in
  // skippedPhotos and left out of the samples.
  bitmaps->AddElement("b");                               // no content
  bitmaps->AddElement("b")->AddContent("bm90IGEgcGljdHVyZQ==");  // "not a picture"
  const TrainingSummary summary = TrainRecognizers(document_);
  EXPECT_EQ(summary.samples, 2u);
  EXPECT_EQ(summary.skippedPhotos, 2u);
  // Only account a's label remains, so Fisherfaces is again absent.
  EXPECT_EQ(ModelNames(document_), (std::vector<std::string>{"1", "3"}));
}

TEST_F(ModelsTest, AlgorithmThresholdBelowOneTrainsWith10) {
  AddAccount(document_, "a", SubjectPhotos(1, 2));
  AddAccount(document_, "b", SubjectPhotos(2, 2));
  // The config threshold is the algorithm threshold used for training: 0, -5 and blank all become
  // 10, while 37 is kept as is. Each pass retrains, so the loaded models reflect the latest value.
  for (const char* value : {"0", "-5", "", "37"}) {
    SetConfig(document_, "threshold", value);
    TrainRecognizers(document_);
    const ModelSet models = LoadRecognizers(document_, 10);
    ASSERT_EQ(models.size(), 3u);
    const double expected = std::string(value) == "37" ? 37.0 : 10.0;
    EXPECT_EQ(models[0].recognizer->getThreshold(), expected) << "threshold " << value;
    EXPECT_EQ(models[1].recognizer->getThreshold(), expected) << "threshold " << value;
  }
}

TEST_F(ModelsTest, UnknownOrMissingModelNameIsSkippedWithoutGap) {
  AddAccount(document_, "a", SubjectPhotos(1, 2));
  AddAccount(document_, "b", SubjectPhotos(2, 2));
  TrainRecognizers(document_);
  auto& children = config::TrainElement(document_).GetChildren();
  ASSERT_EQ(children.size(), 3u);
  // One child gets the unknown method 4 and another loses its attributes; both are dropped from
  // the loaded set without leaving a gap.
  children[0]->FindVariable(kModelNameAttribute)->SetValue("4");
  children[1]->GetVariables().clear();
  // The remaining LBPH model picks up c3, so confidence thresholds are looked up by method number,
  // not by position in the list.
  SetConfig(document_, "c3", "55");

  const ModelSet models = LoadRecognizers(document_, 10);
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].method, Method::kLbph);
  EXPECT_EQ(models[0].confidenceThreshold, 55.0);
  // Reading `modelname` created it, empty, where it was missing.
  ASSERT_TRUE(children[1]->FindVariable(kModelNameAttribute));
  EXPECT_EQ(children[1]->FindVariable(kModelNameAttribute)->GetValue(), "");

  // Only the exact digits are accepted: a surrounding space, a leading zero, empty text or a word
  // are all refused.
  for (const char* text : {" 1", "1 ", "01", "", "one"}) {
    EXPECT_FALSE(MethodFromModelName(text).has_value()) << '"' << text << '"';
  }
}

// A stored threshold applies exactly as stored; 0, blank or unreadable is the automatic one.
TEST_F(ModelsTest, StoredConfidenceThresholdsApplyAsStoredAndZeroIsAutomatic) {
  AddAccount(document_, "a", SubjectPhotos(1, 2));
  AddAccount(document_, "b", SubjectPhotos(2, 2));
  TrainRecognizers(document_);
  const auto& children = config::TrainElement(document_).GetChildren();
  ASSERT_EQ(children.size(), 3u);
  // The automatic value is computed from the Fisherfaces child itself; c2 is that method's stored
  // threshold.
  const double automatic = AutomaticThreshold(*children[1], Method::kFisherfaces);
  const struct {
    const char* c2;
    double expected;
    bool isAutomatic;
  } cases[] = {{"0", automatic, true},  {"", automatic, true},    {"junk", automatic, true},
               {"1", 1.0, false},       {"100", 100.0, false},    {"250", 250.0, false},
               {"-5", -5.0, false}};
  // Negative values and values above 100 apply unchanged; only 0, blank and unreadable text fall
  // back to the automatic value.
  for (const auto& c : cases) {
    SetConfig(document_, "c2", c.c2);
    const ModelSet models = LoadRecognizers(document_, 10);
    ASSERT_EQ(models.size(), 3u);
    EXPECT_EQ(models[1].confidenceThreshold, c.expected) << "c2 = \"" << c.c2 << '"';
    EXPECT_EQ(models[1].automaticThreshold, c.isAutomatic) << "c2 = \"" << c.c2 << '"';
    // Changing c2 leaves Eigenfaces at its own automatic threshold.
    EXPECT_EQ(models[0].confidenceThreshold, AutomaticThreshold(*children[0], Method::kEigenfaces));
  }
}

TEST_F(ModelsTest, DamagedModelElementIsSkippedAndTheOthersLoad) {
  AddAccount(document_, "a", SubjectPhotos(1, 2));
  AddAccount(document_, "b", SubjectPhotos(2, 2));
  TrainRecognizers(document_);
  auto& children = config::TrainElement(document_).GetChildren();
  ASSERT_EQ(children.size(), 3u);
  // Cut the Fisherfaces eigenvectors short: the matrix no longer has rows x cols numbers.
  auto fisher = children[1]->FindElement("opencv_fisherfaces");
  ASSERT_TRUE(fisher);
  auto& text = fisher->FindElement("eigenvectors")->FindElement("data")->GetContents().front();
  // Halving the text leaves fewer numbers than rows x cols. That one child then fails to read and
  // is skipped, while Eigenfaces and LBPH still load.
  text->SetText(text->GetText().substr(0, text->GetText().size() / 2));

  const ModelSet models = LoadRecognizers(document_, 10);
  EXPECT_EQ(MethodsOf(models), (std::vector<Method>{Method::kEigenfaces, Method::kLbph}));
}

TEST_F(ModelsTest, ModelsSurviveTheDocumentFileAndPredictAsTrained) {
  AddAccount(document_, "a", SubjectPhotos(1, 3));
  AddAccount(document_, "b", SubjectPhotos(2, 3));
  TrainRecognizers(document_);
  const ModelSet before = LoadRecognizers(document_, 10);

  xml::XMLDocument reloaded(root_.ConfigFile());
  // The reloaded document is parsed from the file that training saved. Matching labels and
  // bit-identical confidences show the saved text holds the models exactly.
  const ModelSet after = LoadRecognizers(reloaded, 10);
  ASSERT_EQ(after.size(), 3u);
  // The probe is subject 2's picture at index 5, which is not among the three trained on.
  const cv::Mat probe = DecodeGrayscaleImage(SubjectPhotos(2, 1, 5).front());
  for (std::size_t i = 0; i < after.size(); ++i) {
    int label1 = 0, label2 = 0;
    double confidence1 = 0, confidence2 = 0;
    before[i].recognizer->predict(probe, label1, confidence1);
    after[i].recognizer->predict(probe, label2, confidence2);
    EXPECT_EQ(label1, label2);
    EXPECT_EQ(confidence1, confidence2);
  }
}

TEST_F(ModelsTest, TrainingTwiceWithoutChangesGivesTheSameTrainElement) {
  AddAccount(document_, "a", SubjectPhotos(1, 2));
  AddAccount(document_, "b", SubjectPhotos(2, 2));
  TrainRecognizers(document_);
  const std::string first = config::TrainElement(document_).Serialize();
  // Retraining unchanged accounts must serialise identically, so the train children are replaced,
  // not appended, and the result does not vary between runs.
  TrainRecognizers(document_);
  EXPECT_EQ(config::TrainElement(document_).Serialize(), first);
}

TEST_F(ModelsTest, CacheReusesModelsUntilTrainOrThresholdChanges) {
  AddAccount(document_, "a", SubjectPhotos(1, 2));
  AddAccount(document_, "b", SubjectPhotos(2, 2));
  TrainRecognizers(document_);
  ModelSetCache cache;
  const ModelSet first = cache.Load(document_, 10);
  ASSERT_EQ(first.size(), 3u);
  // While the train element and the algorithm threshold are unchanged, the cache hands back the
  // very same recognizer objects.
  const ModelSet second = cache.Load(document_, 10);
  EXPECT_EQ(second[0].recognizer.get(), first[0].recognizer.get());

  // c3 is not set, so LBPH's threshold stays automatic.
  EXPECT_EQ(second[2].confidenceThreshold, first[2].confidenceThreshold);
  EXPECT_TRUE(second[2].automaticThreshold);

  SetConfig(document_, "c1", "42");  // thresholds are read anew without a reload
  // Setting c1 changes only Eigenfaces' confidence threshold. The recognizer object is reused, and
  // its threshold is read anew.
  const ModelSet third = cache.Load(document_, 10);
  EXPECT_EQ(third[0].recognizer.get(), first[0].recognizer.get());
  EXPECT_EQ(third[0].confidenceThreshold, 42.0);
  EXPECT_FALSE(third[0].automaticThreshold);

  // A different algorithm threshold argument, 11, forces new recognizers.
  EXPECT_NE(cache.Load(document_, 11)[0].recognizer.get(), first[0].recognizer.get());

  const ModelSet beforeTraining = cache.Load(document_, 10);
  TrainRecognizers(document_);
  // After retraining, Load builds fresh recognizers instead of returning the set loaded just
  // before.
  EXPECT_NE(cache.Load(document_, 10)[0].recognizer.get(), beforeTraining[0].recognizer.get());

  // An edited model element counts as changed.
  const ModelSet beforeEdit = cache.Load(document_, 10);
  config::TrainElement(document_).GetChildren()[0]->FindVariable(kModelNameAttribute)->SetValue("4");
  // Renaming the first child to the unknown method 4 makes the next Load see a changed element and
  // drop that model, leaving two.
  EXPECT_EQ(cache.Load(document_, 10).size(), 2u);
  (void)beforeEdit;
}

}  // namespace
}  // namespace orvane::recognition
