/*
 * Tests the face decision against the recognisers trained on Yale photographs. The fixture trains
 * the accounts and loads the models once per suite, and each test reads the account list afresh.
 * The decision paths DecideFace and DecideForTile are checked against PredictFace and
 * CombinePredictions, and against each model evaluated alone with a tile's rule applied inside its
 * tests. Other tests build small documents by hand. They check how the `disabled` attribute, the
 * similarity setting and account names are read, with no photographs needed.
 */
#include "support.hpp"

#include "../src/evaluation.hpp"

#include <orvane/config/config.hpp>
#include <orvane/recognition/decision.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::recognition {
namespace {

using testing::TrainedAccounts;

class DecisionTest : public ::testing::Test {
 protected:
  // Training runs once for the whole suite. Without the Yale folder it leaves accounts_ and
  // models_ empty, and REQUIRE_YALE in SetUp then skips every test before either is used.
  static void SetUpTestSuite() {
    if (!std::filesystem::is_directory(testing::YaleDir())) return;
    accounts_ = std::make_unique<TrainedAccounts>();
    models_ = LoadRecognizers(accounts_->document, TrainedAccounts::kThreshold);
  }
  static void TearDownTestSuite() {
    models_.clear();
    accounts_.reset();
  }
  void SetUp() override {
    REQUIRE_YALE();
    // The tests index models by position: method k (1 to 3) selects model k-1. Any other count
    // means training or loading went wrong.
    ASSERT_EQ(models_.size(), 3u);
    // Read per test, so a test may copy and alter the list, or the document behind it, and then
    // reread it.
    infos_ = ReadAccountInfos(accounts_->document);
  }

  // The defaults are the widest similarity setting, 1000, with the confidence test off, and the
  // given method.
  static DecisionSettings Settings(int method, int similarity = 1000, bool confidenceOn = false) {
    return {{similarity, confidenceOn}, method};
  }

  static std::unique_ptr<TrainedAccounts> accounts_;
  static ModelSet models_;
  std::vector<AccountInfo> infos_;
};
std::unique_ptr<TrainedAccounts> DecisionTest::accounts_;
ModelSet DecisionTest::models_;

// The decision must equal running every model and combining, whichever models it runs.
TEST_F(DecisionTest, DecisionEqualsEveryModelCombined) {
  std::vector<cv::Mat> probes;
  // Five subjects with three probe photographs each give 15 probes.
  for (int subject = 1; subject <= 5; ++subject) {
    for (std::size_t i = 0; i < 3; ++i) probes.push_back(TrainedAccounts::Probe(subject, i));
  }
  for (const cv::Mat& probe : probes) {
    // Method 4 is tried as well, although this model set has no fourth model; the decision must
    // still match CombinePredictions.
    for (int method = 0; method <= 4; ++method) {
      for (int similarity : {2, 300, 1000}) {
        const DecisionSettings settings = Settings(method, similarity, true);
        const PredictionResult all =
            PredictFace(probe, models_, settings.acceptance, ConfidenceTest::kSwitched);
        const int expected = CombinePredictions(LabelsOf(all), method, infos_.size());
        // With no tile filter and every account enabled, the accepted account is expected to be
        // the combined position itself.
        const Decision decision = DecideFace(probe, models_, settings, infos_, TileFilter::None());
        EXPECT_EQ(decision.combined, expected) << "method " << method << " D " << similarity;
        EXPECT_EQ(decision.account, expected);
      }
    }
  }
}

// Answering once and deciding per tile must equal running each tile's filter inside the
// models' tests, between the confidence test and the similarity test.
TEST_F(DecisionTest, OneSetOfAnswersServesEveryTile) {
  // A copy, so the fixture's list stays as read from the document.
  std::vector<AccountInfo> infos = infos_;
  infos[1].application = 1;  // bob: credential dialog only
  infos[2].application = 2;  // carol: both
  struct Tile {
    TileFilter filter;
    std::function<bool(int)> keeps;  // the tile's rule, applied inside the models' tests
  };
  // Labels are 1-based: label 1 is infos[0]. Labels outside 1..size, such as kNoMatch, map to
  // nullptr, and both tile rules keep those.
  auto accountAt = [&](int label) -> const AccountInfo* {
    return label >= 1 && static_cast<std::size_t>(label) <= infos.size() ? &infos[label - 1] : nullptr;
  };
  std::vector<Tile> tiles = {{TileFilter::None(), {}}};
  // "BOB" checks that names are compared ignoring case. "nobody" matches no account, so its rule
  // drops every known label.
  for (const std::string user : {"alice", "BOB", "carol", "nobody"}) {
    tiles.push_back({TileFilter::AccountTile(user), [&, user](int label) {
                       const AccountInfo* account = accountAt(label);
                       return account == nullptr || SameAccountName(account->user, user);
                     }});
  }
  for (const bool dialog : {false, true}) {
    // The shared tile's rule drops application-0 accounts in the credential dialog and
    // application-1 accounts outside it. Value 2 and any other value are kept.
    tiles.push_back({TileFilter::SharedTile(dialog), [&, dialog](int label) {
                       const AccountInfo* account = accountAt(label);
                       if (account == nullptr) return true;
                       return !((account->application == 0 && dialog) ||
                                (account->application == 1 && !dialog));
                     }});
  }

  std::vector<cv::Mat> probes;
  for (int subject = 1; subject <= 6; ++subject) probes.push_back(TrainedAccounts::Probe(subject, 1));
  for (const cv::Mat& probe : probes) {
    for (int method = 0; method <= 3; ++method) {
      for (int similarity : {2, 300, 1000}) {
        const DecisionSettings settings = Settings(method, similarity, true);
        // The answers are computed once per probe and then reused for every tile below.
        const FaceAnswers answers = AnswerFace(probe, models_, settings);
        for (const Tile& tile : tiles) {
          std::vector<int> expected(models_.size(), kNoMatch);
          for (std::size_t m = 0; m < models_.size(); ++m) {
            // Method 0 evaluates every model, and method k evaluates only model k-1; the models
            // not run keep kNoMatch.
            if (method != 0 && static_cast<std::size_t>(method - 1) != m) continue;
            const std::size_t which[] = {m};
            // EvaluateModels is given just index m, so element [0] is that model's label after the
            // confidence test, the tile's rule and the similarity test.
            expected[m] = detail::EvaluateModels(models_, which, probe, settings.acceptance,
                                                 ConfidenceTest::kSwitched, tile.keeps)[0]
                              .label;
          }
          const Decision decision = DecideForTile(answers, settings, infos, tile.filter);
          EXPECT_EQ(decision.labels, expected) << "method " << method << " D " << similarity;
          EXPECT_EQ(decision.combined, CombinePredictions(expected, method, infos.size()));
          // This ties the one-pass path back to DecideFace run with the same filter.
          EXPECT_EQ(decision.account,
                    DecideFace(probe, models_, settings, infos, tile.filter).account);
        }
      }
    }
  }
}

TEST_F(DecisionTest, AccountTileAcceptsOnlyItsOwnAccount) {
  const cv::Mat bob = TrainedAccounts::Probe(2);
  // This is the precondition: bob's probe alone is decided as position 1 by method 3, so the
  // refusals below come from the tile.
  ASSERT_EQ(DecideFace(bob, models_, Settings(3), infos_, TileFilter::None()).account, 1);
  EXPECT_EQ(DecideFace(bob, models_, Settings(3), infos_, TileFilter::AccountTile("alice")).account,
            -1);
  EXPECT_EQ(DecideFace(bob, models_, Settings(3), infos_, TileFilter::AccountTile("BOB")).account, 1);
}

TEST_F(DecisionTest, SharedTileHonoursEachAccountsScenario) {
  const cv::Mat bob = TrainedAccounts::Probe(2);
  // This is the users list's second record, bob's. The test edits the shared document itself and
  // rereads the infos for each case.
  xml::XMLElement& record = *config::UsersElement(accounts_->document).GetChildren()[1];
  const struct {
    int application;
    bool credentialDialog;
    int expected;
  } cases[] = {
      {0, false, 1}, {0, true, -1},  // logon screen only
      {1, false, -1}, {1, true, 1},  // credential dialog only
      {2, false, 1}, {2, true, 1},   // both
      {7, false, 1}, {7, true, 1},   // unknown values filter nothing
  };
  for (const auto& c : cases) {
    record.FindVariable("application", true)->SetValueInt(c.application);
    const auto infos = ReadAccountInfos(accounts_->document);
    EXPECT_EQ(DecideFace(bob, models_, Settings(3), infos, TileFilter::SharedTile(c.credentialDialog))
                  .account,
              c.expected)
        << "application " << c.application << " dialog " << c.credentialDialog;
  }
  // The document is shared by the whole suite; without this reset, later tests would see
  // application 7 from the last case.
  record.FindVariable("application", true)->SetValueInt(0);
}

TEST_F(DecisionTest, DisabledAccountIsRefusedEvenWhenRecognised) {
  const cv::Mat carol = TrainedAccounts::Probe(3);
  std::vector<AccountInfo> infos = infos_;
  // Carol is still recognised (combined 2) but must not be accepted.
  infos[2].disabled = true;
  const Decision decision = DecideFace(carol, models_, Settings(3), infos, TileFilter::None());
  EXPECT_EQ(decision.combined, 2);
  EXPECT_FALSE(decision.Accepted());
}

TEST_F(DecisionTest, RecognisedPositionBeyondTheUsersListIsRefused) {
  const cv::Mat carol = TrainedAccounts::Probe(3);
  // Only alice and bob remain, so carol's position 2 has no account and the decision is -1.
  const std::vector<AccountInfo> twoAccounts(infos_.begin(), infos_.begin() + 2);
  const Decision decision = DecideFace(carol, models_, Settings(3), twoAccounts, TileFilter::None());
  EXPECT_EQ(decision.combined, 2);
  EXPECT_EQ(decision.account, -1);
}

// The `disabled` attribute as the logon module reads it, through the decision, with answers
// given by hand: only "1" refuses an account that every model recognised.
TEST(DisabledAttribute, OnlyOneRefusesTheRecognisedAccount) {
  const struct {
    const char* disabled;  // nullptr: no attribute
    bool accepted;
  } cases[] = {{"1", false}, {"0", true}, {nullptr, true}, {"", true}, {"2", true}};
  for (const auto& c : cases) {
    xml::XMLDocument document;
    xml::XMLElement& users = config::UsersElement(document);
    users.AddElement("u")->AddVariable("u", "ann");
    const auto ben = users.AddElement("u");
    ben->AddVariable("u", "ben");
    if (c.disabled != nullptr) ben->AddVariable("disabled", c.disabled);
    const std::vector<AccountInfo> accounts = ReadAccountInfos(document);
    // Label 2 is the second account, ben, so the combined position is 1 for every method.
    const FaceAnswers answers{{2, 2, 2}};  // every model: ben
    for (int method = 0; method <= 3; ++method) {
      const DecisionSettings settings{{1000, false}, method};
      const Decision decision = DecideForTile(answers, settings, accounts, TileFilter::None());
      const std::string name = std::string("disabled=") + (c.disabled ? c.disabled : "(none)");
      EXPECT_EQ(decision.combined, 1) << name << " method " << method;
      EXPECT_EQ(decision.Accepted(), c.accepted) << name << " method " << method;
    }
    // ann, never disabled, is accepted alongside.
    const FaceAnswers ann{{1, 1, 1}};
    EXPECT_TRUE(DecideForTile(ann, {{1000, false}, 0}, accounts, TileFilter::None()).Accepted());
  }
}

TEST(DecisionSettingsTest, SimilarityThresholdOutsideItsRangeReads400) {
  const struct {
    const char* sim;
    int expected;
  } cases[] = {{"1", 400}, {"0", 400}, {"1001", 400}, {"", 400}, {"2", 2}, {"1000", 1000}};
  for (const auto& c : cases) {
    xml::XMLDocument document;
    testing::SetConfig(document, "sim", c.sim);
    testing::SetConfig(document, "method", "2");
    testing::SetConfig(document, "confidencetext", "1");
    const DecisionSettings settings = ReadDecisionSettings(document);
    EXPECT_EQ(settings.acceptance.similarity, c.expected) << "sim \"" << c.sim << '"';
    EXPECT_EQ(settings.method, 2);
    EXPECT_TRUE(settings.acceptance.confidenceOn);
  }
}

TEST(AccountNames, ComparedIgnoringAsciiCaseOnly) {
  EXPECT_TRUE(SameAccountName("Alice", "aLICE"));
  EXPECT_FALSE(SameAccountName("alice", "alice "));
  EXPECT_FALSE(SameAccountName("\xC3\x84ne", "\xC3\xA4ne"));  // Äne / äne
  EXPECT_TRUE(SameAccountName("", ""));
}

}  // namespace
}  // namespace orvane::recognition
