/*
 * Tests the rule that turns held-out distances into an automatic confidence threshold, how a
 * stored measured threshold is read back, and how the camera's confidence test treats an automatic
 * threshold compared with a stored one. The DeriveThreshold and MeasuredThreshold tests feed
 * numbers and elements directly. The fixture tests enrol Yale subjects under a temporary system
 * root, train, and reload the document. They then check that the `train` children carry the
 * measured attribute and that the loaded models use it. DefaultRuleTest decides unseen photographs
 * of owners and of unenrolled subjects end to end, through the shared logon tile.
 */
#include "support.hpp"

#include <orvane/recognition/decision.hpp>
#include <orvane/recognition/thresholds.hpp>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <limits>

namespace orvane::recognition {
namespace {

using testing::AddAccount;
using testing::SetConfig;
using testing::SubjectFiles;
using testing::SubjectPhotos;
using testing::TempSystemRoot;

// ---- The rule on measured distances ---------------------------------------------------------

TEST(DeriveThreshold, NeedsBothOwnAndOtherDistances) {
  // With no own distances there is nothing to measure an account's spread by, so no threshold
  // comes out even though other accounts were measured.
  EXPECT_FALSE(DeriveThreshold(Method::kLbph, {{}, {90, 95}}));
  EXPECT_FALSE(DeriveThreshold(Method::kLbph, {{60}, {90, 95}}))
      << "one distance within an account says nothing about its spread";
  // The zero distances come from identical photographs and must not count, which leaves only the
  // 60: a single distance, as in the case above.
  EXPECT_FALSE(DeriveThreshold(Method::kLbph, {{0, 0, 60}, {90}}))
      << "copies of one photograph do not count";
  // Without distances to another account there is nothing to keep the threshold below.
  EXPECT_FALSE(DeriveThreshold(Method::kLbph, {{60, 62, 64}, {}})) << "one account";
  // Two own distances and one other distance are the least input that yields a threshold.
  EXPECT_TRUE(DeriveThreshold(Method::kLbph, {{60, 62}, {90}}));
}

TEST(DeriveThreshold, StaysBetweenOwnersAndOthersAndNeverAboveTheReference) {
  // The reference is the ceiling: when owners spread up to 105 and others start at 150, the
  // derived value must equal it exactly.
  const double reference = ReferenceThreshold(Method::kLbph);
  const struct {
    const char* what;
    HoldOutDistances distances;
    double atLeast;
    double atMost;
  } cases[] = {
      {"owners far apart, others far away: the reference", {{90, 95, 100, 105}, {150, 160}},
       reference, reference},
      {"owners close together: stricter", {std::vector<double>(60, 40.0), {150}}, 40, 55},
      {"another account close by: below it", {{60, 62, 64, 66}, {50, 52, 54}}, 1.1, 49},
      {"accounts that cannot be told apart: still a test", {{60, 62}, {0.0, 0.0}}, 1.1, 1.1},
  };
  for (const auto& c : cases) {
    const std::optional<double> threshold = DeriveThreshold(Method::kLbph, c.distances);
    ASSERT_TRUE(threshold) << c.what;
    EXPECT_GE(*threshold, c.atLeast) << c.what;
    EXPECT_LE(*threshold, c.atMost) << c.what;
    // A derived threshold must stay strictly above the value that switches the test off; the last
    // case pins it at 1.1 when the other distances are 0.
    EXPECT_GT(*threshold, kConfidenceTestOff) << c.what;
  }
}

// Only finite numbers above 1, written wholly as a number, are accepted: 1.1 passes while 1, 0.5,
// "70x", "inf" and "nan" are refused.
TEST(MeasuredThreshold, ReadsOnlyUsableNumbers) {
  const struct {
    const char* text;
    std::optional<double> expected;
  } cases[] = {{"65.5", 65.5}, {"1200", 1200.0}, {"1.1", 1.1},         {"1", std::nullopt},
               {"0.5", std::nullopt}, {"-70", std::nullopt}, {"", std::nullopt},
               {"abc", std::nullopt}, {"70x", std::nullopt}, {"inf", std::nullopt},
               {"nan", std::nullopt}};
  for (const auto& c : cases) {
    // A fresh element for each case, so an attribute left by one case cannot affect the next.
    xml::XMLElement model("opencv_storage");
    model.FindVariable(kAutoConfidenceAttribute, true)->SetValue(c.text);
    EXPECT_EQ(MeasuredThreshold(model), c.expected) << '"' << c.text << '"';
    // When reading fails, the automatic threshold falls back to the reference; for "abc" it is
    // ReferenceThreshold(kLbph).
    EXPECT_EQ(AutomaticThreshold(model, Method::kLbph),
              c.expected.value_or(ReferenceThreshold(Method::kLbph)));
  }
  const xml::XMLElement bare("opencv_storage");
  EXPECT_EQ(AutomaticThreshold(bare, Method::kEigenfaces), ReferenceThreshold(Method::kEigenfaces));
  // Reading a missing attribute must not add it to the element.
  EXPECT_TRUE(bare.GetVariables().empty()) << "reading creates nothing";
}

// ---- The camera's test with an automatic threshold ------------------------------------------

TEST(ConfidenceTest, AnAutomaticThresholdHasNoCeilingAStoredOneKeepsIt) {
  // Both models hold the same threshold of 1200; only the last field, which marks the threshold as
  // automatic, differs.
  LoadedModel stored{Method::kEigenfaces, {}, 1200.0, false};
  LoadedModel automatic{Method::kEigenfaces, {}, 1200.0, true};
  // Three times kConfidenceCeiling: far enough that the stored model is not rejected, because it
  // keeps the ceiling, while the automatic one is rejected.
  const double far = kConfidenceCeiling * 3;
  EXPECT_FALSE(ConfidenceRejects(ConfidenceTest::kSwitched, true, stored, far));
  EXPECT_TRUE(ConfidenceRejects(ConfidenceTest::kSwitched, true, automatic, far));
  // Rejection starts only above the threshold: 1200.5 is refused while exactly 1200.0 passes.
  EXPECT_TRUE(ConfidenceRejects(ConfidenceTest::kSwitched, true, automatic, 1200.5));
  EXPECT_FALSE(ConfidenceRejects(ConfidenceTest::kSwitched, true, automatic, 1200.0));
  // The second argument is the confidencetext switch; false turns the switched test off even for
  // an automatic threshold.
  EXPECT_FALSE(ConfidenceRejects(ConfidenceTest::kSwitched, false, automatic, far))
      << "confidencetext 0 still turns it off";
  // The unconditional test ignores the switch.
  EXPECT_TRUE(ConfidenceRejects(ConfidenceTest::kUnconditional, false, automatic, far));
}

// ---- Training stores the thresholds ---------------------------------------------------------

class ThresholdTrainingTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_YALE(); }
  TempSystemRoot root_;
  // root_ is declared first, so it exists, and ORVANE_SYSROOT points into it, before document_
  // opens its config file.
  xml::XMLDocument document_{root_.ConfigFile()};
};

TEST_F(ThresholdTrainingTest, EachModelCarriesItsMeasuredThresholdWhichOpenCvIgnores) {
  for (int subject = 1; subject <= 3; ++subject) {
    // Three accounts with four photographs each, so each account has own distances and other
    // accounts to compare with.
    AddAccount(document_, "user" + std::to_string(subject), SubjectPhotos(subject, 4));
  }
  TrainRecognizers(document_);
  xml::XMLDocument reloaded(root_.ConfigFile());
  const auto& children = config::TrainElement(reloaded).GetChildren();
  // One child per model, matched by index with the loaded models below.
  ASSERT_EQ(children.size(), 3u);
  const ModelSet models = LoadRecognizers(reloaded, 10);
  // The extra attribute must not stop OpenCV from reading the model.
  ASSERT_EQ(models.size(), 3u) << "OpenCV reads every element with the attribute on it";
  for (std::size_t i = 0; i < models.size(); ++i) {
    const Method method = models[i].method;
    const std::optional<double> measured = MeasuredThreshold(*children[i]);
    ASSERT_TRUE(measured) << MethodName(method);
    EXPECT_LE(*measured, ReferenceThreshold(method)) << MethodName(method);
    // Loading takes the measured value as the model's threshold and marks it as automatic.
    EXPECT_EQ(models[i].confidenceThreshold, *measured);
    EXPECT_TRUE(models[i].automaticThreshold);
    const EffectiveThreshold effective = EffectiveConfidenceThreshold(reloaded, method);
    EXPECT_EQ(effective.source, ThresholdSource::kMeasured);
    EXPECT_EQ(effective.value, *measured);
  }
  // The measured LBPH threshold reads back as the document stores it.
  EXPECT_EQ(FormatThreshold(*MeasuredThreshold(*children[2])),
            children[2]->GetVariableValue(kAutoConfidenceAttribute));
}

// One account gives no other distances, and one photograph each gives no own distances; either way
// DeriveThreshold has nothing to work from.
TEST_F(ThresholdTrainingTest, OneAccountOrOnePhotographEachFallsBackToTheReference) {
  const struct {
    const char* what;
    int accounts;
    std::size_t photos;
  } cases[] = {{"one account", 1, 4}, {"one photograph each", 3, 1}};
  for (const auto& c : cases) {
    // A fresh root for each case sets ORVANE_SYSROOT to itself, so the second case never sees the
    // first case's accounts.
    TempSystemRoot root;
    xml::XMLDocument document(root.ConfigFile());
    for (int subject = 1; subject <= c.accounts; ++subject) {
      AddAccount(document, "user" + std::to_string(subject), SubjectPhotos(subject, c.photos));
    }
    TrainRecognizers(document);
    const ModelSet models = LoadRecognizers(document, 10);
    ASSERT_FALSE(models.empty()) << c.what;
    for (const auto& child : config::TrainElement(document).GetChildren()) {
      // No attribute may be written, not even an empty one.
      EXPECT_FALSE(child->FindVariable(kAutoConfidenceAttribute)) << c.what;
    }
    for (const LoadedModel& model : models) {
      EXPECT_EQ(model.confidenceThreshold, ReferenceThreshold(model.method)) << c.what;
      EXPECT_EQ(EffectiveConfidenceThreshold(document, model.method).source,
                ThresholdSource::kReference);
    }
  }
}

// ---- The default rule on faces --------------------------------------------------------------

struct Outcome {
  // right counts probes decided as the subject's own account and wrong counts probes decided as
  // another account; refused probes count only in probes.
  int right = 0, wrong = 0, probes = 0;
};

// Enrols Yale subjects 1..3 with their first six photographs; decides their other photographs,
// and those of later subjects as strangers, on the shared logon tile as the logon module does.
class DefaultRuleTest : public ThresholdTrainingTest {
 protected:
  // The first six photographs train the models; owners are then probed from index kEnrolled, so no
  // training photograph is decided.
  static constexpr std::size_t kEnrolled = 6;

  void Enrol() {
    for (int subject = 1; subject <= 3; ++subject) {
      AddAccount(document_, "user" + std::to_string(subject), SubjectPhotos(subject, kEnrolled));
    }
    TrainRecognizers(document_);
  }

  Outcome Decide(int subject, std::size_t first) {
    // Reads the configured algorithm threshold on each call, so settings changed by SetConfig
    // between calls take effect.
    const ModelSet models = LoadRecognizers(document_, config::AlgorithmThreshold(document_));
    const DecisionSettings settings = ReadDecisionSettings(document_);
    const std::vector<AccountInfo> accounts = ReadAccountInfos(document_);
    Outcome outcome;
    const auto files = SubjectFiles(subject);
    for (std::size_t i = first; i < files.size(); ++i) {
      const auto face = DetectFace(cv::imread(files[i].string(), cv::IMREAD_GRAYSCALE));
      // Photographs without a detected face are skipped and do not count as probes.
      if (!face) continue;
      ++outcome.probes;
      const int account =
          DecideFace(*face, models, settings, accounts, TileFilter::SharedTile(false)).account;
      // Accounts are added as user1, user2, user3, so subject 1 is account index 0; a negative
      // index is a refusal.
      if (account == subject - 1) {
        ++outcome.right;
      } else if (account >= 0) {
        ++outcome.wrong;
      }
    }
    return outcome;
  }

  // Subjects from `first` to 15 are never enrolled, so any account decided for them counts as
  // wrong, including one counted as "right".
  Outcome Strangers(int first = 10) {
    Outcome total;
    for (int subject = first; subject <= 15; ++subject) {
      const Outcome one = Decide(subject, 0);
      total.wrong += one.wrong + one.right;
      total.probes += one.probes;
    }
    return total;
  }
};

TEST_F(DefaultRuleTest, EmptyConfigurationRefusesStrangersAndKnowsItsOwners) {
  Enrol();
  const Outcome strangers = Strangers();
  // More than 50 probes, so the bound below means something.
  ASSERT_GT(strangers.probes, 50);
  EXPECT_LE(strangers.wrong, 1) << "of " << strangers.probes << " strangers' photographs";

  Outcome owners;
  for (int subject = 1; subject <= 3; ++subject) {
    const Outcome one = Decide(subject, kEnrolled);
    owners.right += one.right;
    owners.wrong += one.wrong;
    owners.probes += one.probes;
  }
  EXPECT_EQ(owners.wrong, 0);
  // At least 60 percent, compared in integers: with 30 probes, right must be at least 18.
  EXPECT_GE(owners.right * 100, owners.probes * 60)
      << owners.right << " of " << owners.probes << " owners' photographs";
}

TEST_F(DefaultRuleTest, StoredSettingsKeepTheirMeaning) {
  Enrol();
  // confidencetext stored as 0: no confidence test, LBPH answers for everyone as before.
  SetConfig(document_, "confidencetext", "0");
  // Subjects 13 to 15 only.
  const Outcome unchecked = Strangers(13);
  // At least 90 percent accepted: with 30 probes, 27 or more.
  EXPECT_GE(unchecked.wrong * 10, unchecked.probes * 9) << unchecked.wrong << " of " << unchecked.probes;
  // c3 stored as 100 with the test on: that threshold, not the automatic one.
  SetConfig(document_, "confidencetext", "1");
  // models[2] is the LBPH model, as the measured attribute comparison in the first training test
  // also assumes.
  SetConfig(document_, "c3", "100");
  const ModelSet models = LoadRecognizers(document_, 10);
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[2].confidenceThreshold, 100.0);
  EXPECT_FALSE(models[2].automaticThreshold);
  // The base is unchecked.probes, the probes of the same subjects 13 to 15.
  EXPECT_GT(Strangers(13).wrong, unchecked.probes / 2);
}

}  // namespace
}  // namespace orvane::recognition
