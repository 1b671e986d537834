// The face-embedding method: its chip, training with reuse of unchanged photographs, the
// acceptance threshold, the decision through DecideFace, and the `method` setting's default.
#include "support.hpp"

#include <orvane/recognition/decision.hpp>
#include <orvane/recognition/embedding_model.hpp>
#include <orvane/recognition/thresholds.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::recognition {
namespace {

using testing::AddAccount;
using testing::SubjectPhotos;
namespace fs = std::filesystem;

// The folder is fixed at build time through the ORVANE_TEST_MODEL_DIR macro.
const fs::path kModelDir = ORVANE_TEST_MODEL_DIR;

// Points $ORVANE_MODEL_DIR at a folder for the life of the object.
class ScopedModelDir {
 public:
  // The environment is process-wide, so every read of the variable during the object's life sees
  // the folder. The destructor restores the earlier value, or removes the variable if there was
  // none.
  explicit ScopedModelDir(const fs::path& folder) {
    if (const char* old = std::getenv("ORVANE_MODEL_DIR")) previous_ = old;
    setenv("ORVANE_MODEL_DIR", folder.c_str(), 1);
  }
  ~ScopedModelDir() {
    if (previous_) {
      setenv("ORVANE_MODEL_DIR", previous_->c_str(), 1);
    } else {
      unsetenv("ORVANE_MODEL_DIR");
    }
  }
  ScopedModelDir(const ScopedModelDir&) = delete;
  ScopedModelDir& operator=(const ScopedModelDir&) = delete;

 private:
  std::optional<std::string> previous_;
};

bool ModelPresent() { return fs::exists(kModelDir / kEmbeddingShardName); }

// Skips the current test and says where the shard can be fetched. It is placed at the start of a
// test or SetUp, so nothing after it runs without the model file.
#define REQUIRE_MODEL()                                                                       \
  if (!ModelPresent())                                                                        \
  GTEST_SKIP() << "the face-embedding model is not in " << kModelDir                          \
               << " (scripts/fetch-model.sh " << kModelDir << " fetches it)"

TEST(EmbeddingChipTest, CentreOfTheFaceAt150PixelsInThreeChannels) {
  // On the 100×100 black image, the grey square covers 10..89 on each axis: exactly the centre 80
  // % of each side.
  cv::Mat face(100, 100, CV_8UC1, cv::Scalar(0));
  face(cv::Rect(10, 10, 80, 80)).setTo(200);  // exactly the centre 80 %
  const cv::Mat chip = EmbeddingChip(face);
  ASSERT_EQ(chip.size(), cv::Size(kChipSize, kChipSize));
  ASSERT_EQ(chip.type(), CV_8UC3);
  // The margins are cut away: the whole chip is the centre's grey, in all three channels.
  EXPECT_EQ(cv::norm(chip, cv::Mat(chip.size(), CV_8UC3, cv::Scalar::all(200)), cv::NORM_INF), 0.0);

  // An empty image, a float image and a two-channel image are all rejected with cv::Exception
  // rather than producing a chip.
  const cv::Mat bad[] = {cv::Mat(), cv::Mat(100, 100, CV_32FC1), cv::Mat(100, 100, CV_8UC2)};
  for (const cv::Mat& image : bad) EXPECT_THROW(EmbeddingChip(image), cv::Exception);
}

TEST(EmbeddingThresholdTest, PhotographsOnlyEverMakeItStricter) {
  struct Case {
    const char* name;
    std::vector<double> other;
    std::optional<double> expected;
  };
  // Own distances stay 0.2 and 0.3 throughout. The cases show the result never above
  // kEmbeddingReferenceThreshold, never below 0.30, and no threshold at all when no other account
  // exists.
  const Case cases[] = {
      {"no other account", {}, std::nullopt},
      {"others far away", {0.7, 0.8, 0.9}, kEmbeddingReferenceThreshold},
      {"look-alikes among the accounts", {0.33, 0.34, 0.35}, 0.314},
      {"twins stay above the floor", {0.1, 0.2}, 0.30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first list holds the own-account distances and the second the other-account distances,
    // as in HoldOutDistances' own and other.
    const std::optional<double> threshold = DeriveEmbeddingThreshold({{0.2, 0.3}, c.other});
    ASSERT_EQ(threshold.has_value(), c.expected.has_value());
    if (threshold) {
      EXPECT_NEAR(*threshold, *c.expected, 1e-9);
    }
  }
}

TEST(EmbeddingThresholdTest, StoredValueIsNeverLooserThanTheReference) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  // A value above the reference is clamped to it. Zero, negative, non-numeric, NaN and empty text
  // count as unmeasured, and AutomaticThreshold then falls back to the reference.
  const Case cases[] = {{"0.320", 0.32}, {"0.9", kEmbeddingReferenceThreshold}, {"0", std::nullopt},
                        {"-0.5", std::nullopt}, {"abc", std::nullopt}, {"nan", std::nullopt},
                        {"", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    xml::XMLElement element("opencv_storage");
    element.FindVariable(kAutoConfidenceAttribute, true)->SetValue(c.text);
    EXPECT_EQ(MeasuredEmbeddingThreshold(element), c.expected);
    EXPECT_DOUBLE_EQ(AutomaticThreshold(element, Method::kEmbeddings),
                     c.expected.value_or(kEmbeddingReferenceThreshold));
  }
}

TEST(EmbeddingHoldOutTest, NearestOwnAndOtherWithoutCopies) {
  auto sample = [](int label, float x) {
    EmbeddingRecognizer::Sample s;
    s.label = label;
    s.descriptor[0] = x;
    return s;
  };
  // Account 1 has a copy of one photograph (distance 0, not counted) and one more.
  const HoldOutDistances distances =
      EmbeddingHoldOutDistances({sample(1, 0.0f), sample(1, 0.0f), sample(1, 0.25f), sample(2, 1.0f)});
  EXPECT_EQ(distances.own, (std::vector<double>{0.25, 0.25, 0.25}));
  EXPECT_EQ(distances.other, (std::vector<double>{1.0, 1.0, 0.75, 0.75}));
}

// A face-embedding element as training writes it, with one made-up descriptor: the network is
// not needed to make or read it.
xml::XMLElement HandMadeEmbeddingElement() {
  // A recogniser built with a null network only stores and writes samples. The modelname "4" set
  // below is how EmbeddingChild and the loaders find this child in `train`.
  EmbeddingRecognizer recognizer(nullptr);
  EmbeddingRecognizer::Sample sample;
  sample.label = 1;
  sample.descriptor.fill(0.1f);
  recognizer.SetSamples({sample});
  xml::XMLElement element = ModelToElement(recognizer);
  element.FindVariable(kModelNameAttribute, true)->SetValue("4");
  return element;
}

// A blank `method` means 4 only where `train` holds descriptors that load and the network loads
// too; anything else would choose a method that answers nobody.
TEST(BlankMethodTest, MeansFaceEmbeddingsOnlyWithUsableDescriptorsAndTheNetwork) {
  testing::TempSystemRoot root;
  const struct {
    const char* name;
    void (*edit)(xml::XMLElement& train);
    bool usable;
  } cases[] = {
      {"nothing trained", [](xml::XMLElement&) {}, false},
      {"trained without the network",
       [](xml::XMLElement& train) { train.AddElement("opencv_storage")->FindVariable("modelname", true)
                                        ->SetValue("1"); },
       false},
      {"descriptors", [](xml::XMLElement& train) { train.AddElement(HandMadeEmbeddingElement()); }, true},
      {"descriptors of another chip",
       [](xml::XMLElement& train) {
         xml::XMLElement element = HandMadeEmbeddingElement();
         // Rewrites the chip version inside the storage child to 99, so the descriptors no longer
         // match the current chip.
         element.GetChildren().front()->FindElement("chip")->GetContents().front()->SetText("99");
         train.AddElement(element);
       },
       false},
      {"a damaged element",
       [](xml::XMLElement& train) { train.AddElement("opencv_storage")->FindVariable("modelname", true)
                                        ->SetValue("4"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a fresh document on the same file, so the `method` set at the end of one
    // case does not carry into the next.
    xml::XMLDocument document(root.ConfigFile());
    c.edit(config::TrainElement(document));
    EXPECT_EQ(TrainHoldsEmbeddings(document), c.usable);
    {
      // With no model installed, a blank method reads 0 whatever `train` holds, and the reason
      // says so.
      ScopedModelDir missing(root.ConfigFolder() / "no-model");
      const MethodInEffect effective = RecognitionMethodInEffect(document);
      EXPECT_EQ(effective.method, 0);
      EXPECT_TRUE(effective.blank);
      EXPECT_NE(effective.reason.find("not installed"), std::string::npos) << effective.reason;
    }
    // The remaining checks need the real shard. Without it they are skipped case by case, and the
    // final GTEST_SKIP reports the test as skipped after the model-free checks have run.
    if (!ModelPresent()) continue;
    ScopedModelDir present(kModelDir);
    const MethodInEffect effective = RecognitionMethodInEffect(document);
    EXPECT_EQ(effective.method, c.usable ? 4 : 0);
    // The reason asks for training again exactly when `train` holds no usable descriptors.
    EXPECT_EQ(effective.reason.find("training again") != std::string::npos, !c.usable) << effective.reason;
    // A stored number is taken as it stands.
    testing::SetConfig(document, "method", "2");
    EXPECT_EQ(EffectiveRecognitionMethod(document), 2);
    EXPECT_FALSE(RecognitionMethodInEffect(document).blank);
  }
  if (!ModelPresent()) GTEST_SKIP() << "the face-embedding model is not in " << kModelDir;
}

// Three Yale subjects enrolled with four photographs each; a fourth subject is the stranger.
class EmbeddingMethodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_YALE();
    REQUIRE_MODEL();
    // Created only after both skips pass, so a skipped test never touches the environment.
    modelDir_ = std::make_unique<ScopedModelDir>(kModelDir);
    ASSERT_TRUE(CheckEmbeddingAvailability().available) << CheckEmbeddingAvailability().reason;
    // Three accounts with four photographs each give the 12 samples counted after retraining.
    AddAccount(document_, "alice", SubjectPhotos(1, 4));
    AddAccount(document_, "bob", SubjectPhotos(2, 4));
    AddAccount(document_, "carol", SubjectPhotos(3, 4));
  }

  // Returns the `train` child marked with modelname "4", or nullptr when training wrote none.
  std::shared_ptr<xml::XMLElement> EmbeddingChild() {
    for (const auto& child : config::TrainElement(document_).GetChildren()) {
      if (child->GetVariableValue(kModelNameAttribute) == "4") return child;
    }
    return nullptr;
  }

  std::unique_ptr<ScopedModelDir> modelDir_;
  testing::TempSystemRoot root_;
  xml::XMLDocument document_{root_.ConfigFile()};
};

TEST_F(EmbeddingMethodTest, TrainsAfterTheOtherModelsAndDecidesByTheNearestDescriptor) {
  const TrainingSummary summary = TrainRecognizers(document_);
  EXPECT_EQ(summary.trained.back(), Method::kEmbeddings);
  const auto element = EmbeddingChild();
  ASSERT_NE(element, nullptr);
  // The embedding element is written after the other models, as the last child of `train`.
  EXPECT_EQ(element, config::TrainElement(document_).GetChildren().back());
  EXPECT_TRUE(MeasuredEmbeddingThreshold(*element).has_value()) << "measured from three accounts";

  // A blank `method` means face embeddings now.
  const DecisionSettings settings = ReadDecisionSettings(document_);
  EXPECT_EQ(settings.method, 4);
  const ModelSet models = LoadRecognizers(document_, config::AlgorithmThreshold(document_));
  ASSERT_EQ(models.back().method, Method::kEmbeddings);
  std::vector<AccountInfo> accounts = ReadAccountInfos(document_);

  struct Probe {
    int subject;
    std::size_t photo;
    int expected;  // account position, -1 refused
  };
  // Subjects 5 and 9 have no account and must be refused. Enrolled subjects are probed with
  // photographs at positions 5 and 6.
  const Probe probes[] = {{1, 5, 0}, {2, 6, 1}, {3, 5, 2}, {5, 0, -1}, {9, 3, -1}};
  for (const Probe& probe : probes) {
    SCOPED_TRACE(cv::format("subject %d photo %zu", probe.subject, probe.photo));
    const auto files = testing::SubjectFiles(probe.subject);
    const auto face = DetectFace(cv::imread(files.at(probe.photo).string(), cv::IMREAD_GRAYSCALE));
    ASSERT_TRUE(face);
    const Decision decision = DecideFace(*face, models, settings, accounts, TileFilter::None());
    EXPECT_EQ(decision.account, probe.expected);
    // Only the embedding model ran.
    for (std::size_t i = 0; i + 1 < decision.labels.size(); ++i) EXPECT_EQ(decision.labels[i], kNoMatch);

    if (probe.expected < 0) continue;
    // The tile filters and a disabled account apply as for every method.
    const auto& own = accounts[static_cast<std::size_t>(probe.expected)].user;
    EXPECT_TRUE(DecideFace(*face, models, settings, accounts, TileFilter::AccountTile(own)).Accepted());
    EXPECT_FALSE(
        DecideFace(*face, models, settings, accounts, TileFilter::AccountTile("nobody")).Accepted());
    // The accounts enrolled here are refused on the credential-dialog shared tile.
    EXPECT_FALSE(DecideFace(*face, models, settings, accounts, TileFilter::SharedTile(true)).Accepted());
    std::vector<AccountInfo> disabled = accounts;
    disabled[static_cast<std::size_t>(probe.expected)].disabled = true;
    EXPECT_FALSE(DecideFace(*face, models, settings, disabled, TileFilter::None()).Accepted());
  }
}

TEST_F(EmbeddingMethodTest, RetrainingReusesTheDescriptorsOfUnchangedPhotographs) {
  const auto& network = SharedEmbeddingNetwork().network;
  ASSERT_TRUE(network);
  // A previous element that knows one photograph with a marked descriptor.
  const std::vector<unsigned char> known = SubjectPhotos(2, 1).front();
  EmbeddingRecognizer previous(nullptr);
  EmbeddingRecognizer::Sample marked;
  marked.label = 2;
  marked.descriptor.fill(0.5f);
  marked.photo = Sha256Hex(known);
  previous.SetSamples({marked});
  const xml::XMLElement previousElement = ModelToElement(previous);

  const std::optional<xml::XMLElement> element =
      TrainEmbeddings(*network, config::UsersElement(document_), &previousElement);
  ASSERT_TRUE(element);
  EmbeddingRecognizer trained(nullptr);
  ReadModelElement(*element, trained);
  ASSERT_EQ(trained.Samples().size(), 12u);
  int reused = 0;
  for (const auto& sample : trained.Samples()) {
    if (sample.photo == marked.photo) {
      EXPECT_EQ(sample.descriptor, marked.descriptor);
      ++reused;
    } else {
      EXPECT_NE(sample.descriptor, marked.descriptor);
    }
  }
  // Only the one known photograph is reused; the other 11 are computed afresh.
  EXPECT_EQ(reused, 1);
}

TEST_F(EmbeddingMethodTest, DamagedOrOutdatedElementIsNotLoaded) {
  TrainRecognizers(document_);
  const auto element = EmbeddingChild();
  ASSERT_NE(element, nullptr);
  // Another chip version: descriptors that cannot be compared with today's.
  const auto storage = element->GetChildren().front();  // opencv_face_embeddings
  storage->FindElement("chip")->GetContents().front()->SetText("99");
  const ModelSet models = LoadRecognizers(document_, config::AlgorithmThreshold(document_));
  // The outdated element is skipped entirely rather than loaded with descriptors that cannot be
  // compared.
  for (const LoadedModel& model : models) EXPECT_NE(model.method, Method::kEmbeddings);
  // Retraining replaces it.
  TrainRecognizers(document_);
  // Retraining writes a current element, which then loads as the last model.
  EXPECT_EQ(LoadRecognizers(document_, 10).back().method, Method::kEmbeddings);
}

TEST_F(EmbeddingMethodTest, WithoutTheModelNothingIsAcceptedAndBlankMeansAllMethods) {
  TrainRecognizers(document_);
  // The model is removed only after training, so `train` still holds descriptors.
  ScopedModelDir missing(root_.ConfigFolder() / "no-model");
  EXPECT_FALSE(CheckEmbeddingAvailability().available);
  EXPECT_NE(CheckEmbeddingAvailability().reason.find("not installed"), std::string::npos);
  EXPECT_EQ(EffectiveRecognitionMethod(document_), 0);
  const ModelSet models = LoadRecognizers(document_, 10);
  for (const LoadedModel& model : models) EXPECT_NE(model.method, Method::kEmbeddings);
  // An explicit 4 without the model recognises nobody.
  const auto files = testing::SubjectFiles(1);
  const auto face = DetectFace(cv::imread(files.at(5).string(), cv::IMREAD_GRAYSCALE));
  ASSERT_TRUE(face);
  DecisionSettings settings;
  // Method 4 is set explicitly, since a blank method would read 0 here.
  settings.method = 4;
  const std::vector<AccountInfo> accounts = ReadAccountInfos(document_);
  EXPECT_FALSE(DecideFace(*face, models, settings, accounts, TileFilter::None()).Accepted());
}

TEST_F(EmbeddingMethodTest, TrainedWithoutTheModelBlankMeansTheOtherMethodsUntilRetrained) {
  {
    // Training while the model is missing writes no embedding child.
    ScopedModelDir missing(root_.ConfigFolder() / "no-model");
    TrainRecognizers(document_);
  }
  ASSERT_EQ(EmbeddingChild(), nullptr);
  // The model is back, but the descriptors are not: method 4 could answer nobody.
  ASSERT_TRUE(CheckEmbeddingAvailability().available);
  // Although the network is back, a blank method stays 0 until `train` holds descriptors again.
  EXPECT_EQ(ReadDecisionSettings(document_).method, 0);
  const ModelSet models = LoadRecognizers(document_, config::AlgorithmThreshold(document_));
  ASSERT_FALSE(models.empty());
  for (const LoadedModel& model : models) EXPECT_NE(model.method, Method::kEmbeddings);

  TrainRecognizers(document_);
  EXPECT_EQ(ReadDecisionSettings(document_).method, 4);
}

TEST_F(EmbeddingMethodTest, StoredMethodsKeepTheirMeaning) {
  TrainRecognizers(document_);
  const struct {
    const char* stored;
    int expected;
  } cases[] = {{"", 4}, {"  ", 4}, {"0", 0}, {"1", 1}, {"3", 3}, {"4", 4}, {"x", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("method=\"") + c.stored + "\"");
    testing::SetConfig(document_, "method", c.stored);
    EXPECT_EQ(EffectiveRecognitionMethod(document_), c.expected);
  }
}

}  // namespace
}  // namespace orvane::recognition
