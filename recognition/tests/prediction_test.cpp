/*
 * Tests the prediction rules. These are the confidence and similarity rejection tests, the
 * per-pixel face distance, and how CombinePredictions picks one account from the models' labels.
 * PredictFace is exercised on models trained once per suite on three Yale subjects. It runs each
 * model in turn and gives one Answer per model. A model is refused when its confidence fails the
 * chosen ConfidenceTest or, for a model that can reconstruct, when the reconstruction is too far
 * from the probe. The last test compares PredictFace and detail::PredictLikeOpenCv with a
 * step-by-step reference built on the recognizers' own predict().
 */
#include "support.hpp"
#include "../src/evaluation.hpp"

#include <orvane/recognition/prediction.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace orvane::recognition {
namespace {

using testing::TrainedAccounts;

// kUnconditional rejects a confidence above the threshold C, but a C of 1 or less switches it off.
// kSwitched rejects nothing unless switched on. Then it applies the same rule, except that any
// confidence of 10000 or more is accepted; for example, 9999.99 is rejected and 10000 is accepted
// at C 100.
TEST(ConfidenceTest, BoundariesOfBothVariants) {
  const struct {
    ConfidenceTest test;
    bool switchedOn;
    double threshold;
    double confidence;
    bool rejects;
  } cases[] = {
      {ConfidenceTest::kUnconditional, false, 100.0, 100.0, false},  // equal is accepted
      {ConfidenceTest::kUnconditional, false, 100.0, 100.001, true},
      {ConfidenceTest::kUnconditional, false, 1.0, 1e9, false},      // C of 1 switches it off
      {ConfidenceTest::kUnconditional, false, 0.5, 1e9, false},
      {ConfidenceTest::kUnconditional, false, 1.001, 2.0, true},
      {ConfidenceTest::kUnconditional, false, 100.0, 20000.0, true},  // no ceiling here
      {ConfidenceTest::kSwitched, false, 100.0, 500.0, false},        // off: nothing rejected
      {ConfidenceTest::kSwitched, true, 100.0, 500.0, true},
      {ConfidenceTest::kSwitched, true, 100.0, 100.0, false},
      {ConfidenceTest::kSwitched, true, 100.0, 9999.99, true},
      {ConfidenceTest::kSwitched, true, 100.0, 10000.0, false},       // at the ceiling: accepted
      {ConfidenceTest::kSwitched, true, 100.0, 1e12, false},
      {ConfidenceTest::kSwitched, true, 1.0, 500.0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfidenceRejects(c.test, c.switchedOn, c.threshold, c.confidence), c.rejects)
        << "variant " << static_cast<int>(c.test) << " on " << c.switchedOn << " C "
        << c.threshold << " confidence " << c.confidence;
  }
}

// SimilarityRejects compares a score with the integer setting D and rejects only scores strictly
// above it.
TEST(SimilarityTest, ScoreEqualToThresholdIsAccepted) {
  EXPECT_FALSE(SimilarityRejects(400.0, 400));
  EXPECT_TRUE(SimilarityRejects(400.0001, 400));
  EXPECT_FALSE(SimilarityRejects(2.0, 2));
  EXPECT_TRUE(SimilarityRejects(1000.0, 2));
  // A reconstruction of another size scores 1000: rejected unless D is 1000.
  const cv::Mat face(100, 100, CV_8UC1, cv::Scalar(0));
  // Fifty rows against a hundred means the sizes differ.
  const double mismatch = SimilarityScore(cv::Mat(50, 100, CV_8UC1, cv::Scalar(0)), face);
  EXPECT_EQ(mismatch, 1000.0);
  EXPECT_TRUE(SimilarityRejects(mismatch, 999));
  EXPECT_FALSE(SimilarityRejects(mismatch, 1000));
}

// FaceDistance is the L2 norm of the difference divided by the pixel count, so one pixel off by
// 100 gives 100 / 10000 = 0.01. Any size mismatch, including empty images, gives 1.0.
TEST(FaceDistanceTest, L2PerPixelOrOneForMismatchedSizes) {
  const cv::Mat a(100, 100, CV_8UC1, cv::Scalar(0));
  cv::Mat b = a.clone();
  EXPECT_EQ(FaceDistance(a, b), 0.0);
  b.at<unsigned char>(10, 10) = 100;  // L2 = 100 over 10000 pixels
  EXPECT_DOUBLE_EQ(FaceDistance(a, b), 0.01);
  // SimilarityScore scales the distance by 1000, so 0.01 becomes 10.
  EXPECT_DOUBLE_EQ(SimilarityScore(a, b), 10.0);
  EXPECT_EQ(FaceDistance(a, cv::Mat(100, 99, CV_8UC1)), 1.0);
  EXPECT_EQ(FaceDistance(a, cv::Mat()), 1.0);
  EXPECT_EQ(FaceDistance(cv::Mat(), cv::Mat()), 1.0);
}

// The result is the chosen label minus one, and -1 names nobody. Labels of -1 count as no answer,
// and label 0 also yields -1. Example: in {1, 2, 2} the two 2s agree, giving 2 - 1 = 1. Methods 1
// to 4 read labels[m - 1] alone, so {5, 7} with method 2 gives 7 - 1 = 6. A position past the end
// gives -1.
TEST(CombinePredictionsTest, MethodsAndMajorityRule) {
  const struct {
    std::vector<int> labels;
    int method;
    std::size_t users;
    int expected;
  } cases[] = {
      // All methods: two agreeing methods win; three different answers: the first model wins.
      {{1, 2, 2}, 0, 3, 1},
      {{1, 2, 3}, 0, 3, 0},
      {{1, -1, 2}, 0, 3, 0},
      {{1, 2}, 0, 3, 0},
      {{2, 2, 1}, 0, 3, 1},
      {{-1, 3, -1}, 0, 3, 2},
      {{0, 0, 0}, 0, 3, -1},
      {{}, 0, 3, -1},
      // A third answer standing alone is ignored while only one account exists.
      {{-1, -1, 1}, 0, 1, -1},
      {{-1, -1, 1}, 0, 0, -1},
      {{-1, -1, 1}, 0, 2, 0},
      {{-1, 1, 1}, 0, 1, 0},
      // One method: the answer at that position, whatever method trained there.
      {{5, 7}, 2, 9, 6},  // Fisherfaces failed: position 2 is LBPH's answer
      {{5, 7}, 3, 9, -1},
      {{3, -1, 2}, 1, 3, 2},
      {{0, -1, 2}, 1, 3, -1},
      {{3, -1, 2}, 2, 3, -1},
      {{3, -1, 2}, 3, 3, 1},
      // Face embeddings: only that model runs, so its label is the one naming somebody.
      {{-1, -1, -1, 2}, 4, 3, 1},
      {{-1, -1, -1, -1}, 4, 3, -1},
      {{-1, -1, -1, 0}, 4, 3, -1},
      {{-1, -1, -1}, 4, 3, -1},
      // Any other method.
      {{1, 1, 1}, 5, 3, -1},
      {{1, 1, 1}, -1, 3, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CombinePredictions(c.labels, c.method, c.users), c.expected)
        << "method " << c.method << " users " << c.users << " labels "
        << ::testing::PrintToString(c.labels);
  }
}

// Training the three accounts happens once per suite. When the Yale folder is missing, accounts_
// stays null, and SetUp skips through REQUIRE_YALE before dereferencing it. Each test loads its
// own ModelSet, so it may change copies of the thresholds freely.
class PredictionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::is_directory(testing::YaleDir())) return;
    accounts_ = std::make_unique<TrainedAccounts>();
  }
  static void TearDownTestSuite() { accounts_.reset(); }
  void SetUp() override {
    REQUIRE_YALE();
    // The large kThreshold lets Eigenfaces and Fisherfaces name somebody, and three labels allow
    // all three methods.
    models_ = LoadRecognizers(accounts_->document, TrainedAccounts::kThreshold);
    ASSERT_EQ(models_.size(), 3u);
  }

  static std::unique_ptr<TrainedAccounts> accounts_;
  ModelSet models_;
};
std::unique_ptr<TrainedAccounts> PredictionTest::accounts_;

TEST_F(PredictionTest, GenuineProbesAreNamedWithoutRejections) {
  for (int subject = 1; subject <= 3; ++subject) {
    // A D of 1000 with the switched confidence test turned off refuses nothing here. So each model
    // names one of the three trained labels with a positive distance.
    const PredictionResult result = PredictFace(TrainedAccounts::Probe(subject), models_,
                                                {1000, false}, ConfidenceTest::kSwitched);
    ASSERT_EQ(result.size(), 3u);
    for (const Answer& answer : result) {
      EXPECT_GE(answer.label, 1);
      EXPECT_LE(answer.label, 3);
      EXPECT_GT(answer.confidence, 0.0);
    }
    EXPECT_EQ(result[2].label, subject);  // LBPH copes best with these lighting changes
  }
}

TEST_F(PredictionTest, AlgorithmThresholdOf10RefusesEveryFaceForEigenfacesAndFisherfaces) {
  xml::XMLDocument document;
  testing::AddAccount(document, "alice", testing::SubjectPhotos(1, 3));
  testing::AddAccount(document, "bob", testing::SubjectPhotos(2, 3));
  // This document is trained with the default algorithm threshold of 10.
  TrainRecognizers(document);
  const ModelSet models = LoadRecognizers(document, 10);
  ASSERT_EQ(models.size(), 3u);
  const PredictionResult result =
      PredictFace(TrainedAccounts::Probe(2), models, {1000, false}, ConfidenceTest::kSwitched);
  // Eigenfaces and Fisherfaces refuse subject 2's probe, while LBPH still names 2.
  EXPECT_EQ(result[0].label, kNoMatch);
  EXPECT_EQ(result[1].label, kNoMatch);
  EXPECT_EQ(result[2].label, 2);
}

TEST_F(PredictionTest, SimilarityRejectionReportsZeroConfidenceAndSparesLbph) {
  const PredictionResult result =
      PredictFace(TrainedAccounts::Probe(2), models_, {2, false}, ConfidenceTest::kSwitched);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0], (Answer{kNoMatch, 0.0}));
  EXPECT_EQ(result[1], (Answer{kNoMatch, 0.0}));
  EXPECT_EQ(result[2].label, 2);
  EXPECT_GT(result[2].confidence, 0.0);
}

TEST_F(PredictionTest, ConfidenceRejectionKeepsTheConfidence) {
  ModelSet strict = models_;
  // A threshold of 1.5 lies just above the value of 1 that would switch the confidence test off.
  for (auto& model : strict) model.confidenceThreshold = 1.5;
  const cv::Mat probe = TrainedAccounts::Probe(1);

  const PredictionResult always =
      PredictFace(probe, strict, {1000, false}, ConfidenceTest::kUnconditional);
  const PredictionResult off = PredictFace(probe, strict, {1000, false}, ConfidenceTest::kSwitched);
  const PredictionResult on = PredictFace(probe, strict, {1000, true}, ConfidenceTest::kSwitched);
  ASSERT_EQ(always.size(), 3u);
  EXPECT_EQ(always[2].label, kNoMatch);
  // Unconditional rejection of LBPH keeps the distance that failed the test.
  EXPECT_GT(always[2].confidence, 1.5);
  EXPECT_EQ(off[2].label, 1);
  // Switched on, the result equals the unconditional one, since LBPH's distance stays below the
  // 10000 ceiling.
  EXPECT_EQ(on[2], always[2]);
}

TEST_F(PredictionTest, OpenCvErrorInOneModelRefusesOnlyThatModel) {
  cv::Mat small;
  // A 50 x 50 probe makes OpenCV throw inside the subspace models. PredictFace catches this per
  // model and answers kNoMatch with confidence 0.
  cv::resize(TrainedAccounts::Probe(3), small, cv::Size(50, 50), 0, 0, cv::INTER_AREA);
  const PredictionResult result =
      PredictFace(small, models_, {400, false}, ConfidenceTest::kSwitched);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0], (Answer{kNoMatch, 0.0}));  // Eigenfaces wants 100 x 100
  EXPECT_EQ(result[1], (Answer{kNoMatch, 0.0}));
  EXPECT_NE(result[2].label, kNoMatch);  // LBPH takes any size

  // An empty model set yields no answers, and an empty probe refuses every model.
  EXPECT_TRUE(PredictFace(small, ModelSet{}, {400, false}, ConfidenceTest::kSwitched).empty());
  const PredictionResult none =
      PredictFace(cv::Mat(), models_, {400, false}, ConfidenceTest::kSwitched);
  for (const Answer& answer : none) EXPECT_EQ(answer, (Answer{kNoMatch, 0.0}));
}

TEST_F(PredictionTest, ReconstructionOnlyFromSubspaceModels) {
  const cv::Mat probe = TrainedAccounts::Probe(1);
  for (const auto& model : models_) {
    // ReconstructFace gives an empty Mat for LBPH and for a probe of the wrong size. Otherwise it
    // gives an 8-bit single-channel image of the probe's size.
    const cv::Mat rebuilt = ReconstructFace(*model.recognizer, probe);
    if (model.method == Method::kLbph) {
      EXPECT_TRUE(rebuilt.empty());
    } else {
      ASSERT_EQ(rebuilt.size(), probe.size()) << MethodName(model.method);
      EXPECT_EQ(rebuilt.type(), CV_8UC1);
    }
  }
  EXPECT_TRUE(ReconstructFace(*models_[0].recognizer, cv::Mat(50, 50, CV_8UC1)).empty());
}

TEST_F(PredictionTest, ModelWithTooFewLabelsAnswersNoMatch) {
  // Works on a copy of the trained document, so the suite's shared models stay intact.
  xml::XMLDocument document(accounts_->document.Serialize());
  for (const auto& model : config::TrainElement(document).GetChildren()) {
    auto labels = model->GetChildren().front()->FindElement("labels");
    ASSERT_TRUE(labels);
    // Each model's labels become a 2 x 1 column of 1s, fewer labels than training samples. The
    // models still load, but each one answers kNoMatch with confidence 0.
    labels->FindElement("rows")->GetContents().front()->SetText("2");
    labels->FindElement("cols")->GetContents().front()->SetText("1");
    labels->FindElement("data")->GetContents().front()->SetText("1 1");
  }
  const ModelSet damaged = LoadRecognizers(document, TrainedAccounts::kThreshold);
  ASSERT_EQ(damaged.size(), 3u);
  const PredictionResult result =
      PredictFace(TrainedAccounts::Probe(3), damaged, {1000, false}, ConfidenceTest::kSwitched);
  for (const Answer& answer : result) EXPECT_EQ(answer, (Answer{kNoMatch, 0.0}));
}

// The rule step by step with the recognisers' own predict(), one model after the other.
PredictionResult ReferencePrediction(const cv::Mat& face, const ModelSet& models,
                                     const AcceptanceSettings& settings, ConfidenceTest test) {
  PredictionResult result;
  for (const LoadedModel& model : models) {
    try {
      int label = 0;
      double confidence = 0.0;
      model.recognizer->predict(face, label, confidence);
      // The confidence is tested first, and a refusal keeps the confidence.
      if (ConfidenceRejects(test, settings.confidenceOn, model.confidenceThreshold, confidence)) {
        result.push_back({kNoMatch, confidence});
        continue;
      }
      // Reconstruction is checked only when somebody is named, and only for models whose
      // reconstruction is not empty.
      if (label != kNoMatch) {
        const cv::Mat rebuilt = ReconstructFace(*model.recognizer, face);
        if (!rebuilt.empty() &&
            SimilarityRejects(FaceDistance(rebuilt, face) * 1000.0, settings.similarity)) {
          result.push_back({kNoMatch, 0.0});
          continue;
        }
      }
      result.push_back({label, confidence});
    } catch (const cv::Exception&) {
      result.push_back({kNoMatch, 0.0});
    }
  }
  return result;
}

TEST_F(PredictionTest, AnswersEqualThoseOfTheRecognisersOwnPredict) {
  std::vector<cv::Mat> probes;
  // Odd subjects 1 to 15 each give their first and fourth untrained pictures. Subjects above 3
  // were never trained on, so refusals occur as well as matches.
  for (int subject = 1; subject <= 15; subject += 2) {
    probes.push_back(TrainedAccounts::Probe(subject, 0));
    probes.push_back(TrainedAccounts::Probe(subject, 3));
  }
  ModelSet mixed = models_;
  // mixed gives Eigenfaces and LBPH confidence thresholds of 3000 and 60, so the confidence test
  // meets other boundaries than it does in models_.
  mixed[0].confidenceThreshold = 3000.0;
  mixed[2].confidenceThreshold = 60.0;
  for (const cv::Mat& probe : probes) {
    for (const auto& model : models_) {
      int label = 0;
      double confidence = 0.0;
      model.recognizer->predict(probe, label, confidence);
      // PredictLikeOpenCv must find the same nearest label and exactly the same distance as
      // predict().
      const detail::Nearest nearest = detail::PredictLikeOpenCv(*model.recognizer, probe);
      EXPECT_EQ(nearest.label, label) << MethodName(model.method);
      EXPECT_EQ(nearest.distance, confidence) << MethodName(model.method);  // bit for bit
    }
    for (int similarity : {2, 250, 400, 1000}) {
      for (const ModelSet* set : {&models_, &mixed}) {
        for (const auto test : {ConfidenceTest::kUnconditional, ConfidenceTest::kSwitched}) {
          // Both sets and both test variants are run at each D, with the confidence test switched
          // on.
          const AcceptanceSettings settings{similarity, true};
          EXPECT_EQ(PredictFace(probe, *set, settings, test),
                    ReferencePrediction(probe, *set, settings, test))
              << "D " << similarity;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvane::recognition
