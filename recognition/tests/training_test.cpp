// Training shares work between the methods and runs it in parallel; what it stores must be what
// OpenCV's own recognisers, trained one after another, and the plain held-out measurement give.
#include "support.hpp"

#include "../src/model_text.hpp"
#include "../src/training.hpp"

#include <orvane/recognition/models.hpp>
#include <orvane/recognition/thresholds.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace orvane::recognition {
namespace {

using testing::AddAccount;
using testing::SavedText;
using testing::SetConfig;
using testing::SubjectPhotos;
using testing::TempSystemRoot;

// Large enough that no prediction is turned into "unknown", so labels and distances can be
// compared directly.
constexpr double kThreshold = 1000000.0;

// The reference: OpenCV's recogniser trained on its own. Nothing when OpenCV refuses.
cv::Ptr<cv::face::FaceRecognizer> OpenCvTrained(Method method, const std::vector<cv::Mat>& photos,
                                                const std::vector<int>& labels) {
  // OpenCV throws cv::Exception when it refuses a training set, for example Fisherfaces with one
  // account; the empty Ptr returned then stands for that refusal.
  try {
    cv::Ptr<cv::face::FaceRecognizer> recognizer = CreateRecognizer(method, kThreshold);
    recognizer->train(photos, labels);
    return recognizer;
  } catch (const cv::Exception&) {
    return {};
  }
}

// Photographs that differ by account and, less, by photograph: a random pattern per account
// with noise per photograph. `sizes` gives each account's number of photographs.
struct PhotoSet {
  std::vector<cv::Mat> photos;
  std::vector<int> labels;
};

PhotoSet Generated(const std::vector<int>& sizes, int side = 100, int firstLabel = 1) {
  PhotoSet set;
  // The seed depends only on side and account count, so the same arguments always give the same
  // photographs.
  cv::RNG rng(static_cast<std::uint64_t>(side * 1000 + sizes.size()));
  for (std::size_t account = 0; account < sizes.size(); ++account) {
    cv::Mat pattern(side, side, CV_8UC1);
    // A pattern range of 40 to 216 leaves room for the noise before values saturate.
    rng.fill(pattern, cv::RNG::UNIFORM, 40, 216);
    for (int i = 0; i < sizes[account]; ++i) {
      cv::Mat noise(side, side, CV_16SC1);
      // The noise is signed 16-bit with a standard deviation of 18; cv::add into CV_8UC1 clamps
      // the sum to 0 to 255.
      rng.fill(noise, cv::RNG::NORMAL, 0, 18);
      cv::Mat photo;
      cv::add(pattern, noise, photo, cv::noArray(), CV_8UC1);
      set.photos.push_back(photo);
      // Labels 1, 3, 5 and so on, so nothing may assume labels run without gaps.
      set.labels.push_back(firstLabel + 2 * static_cast<int>(account));  // labels with gaps
    }
  }
  return set;
}

TEST(TrainOpenCvMethods, GivesOpenCvsModelsAndThePlainHeldOutDistances) {
  struct Case {
    const char* what;
    PhotoSet set;
  };
  std::vector<Case> cases;
  cases.push_back({"three accounts of four", Generated({4, 4, 4})});
  cases.push_back({"uneven accounts, one with a single photograph", Generated({1, 2, 5, 3})});
  cases.push_back({"two accounts: one Fisherfaces component", Generated({3, 3})});
  cases.push_back({"one account: no Fisherfaces", Generated({5})});
  cases.push_back({"one photograph each: nothing held out", Generated({1, 1, 1})});
  // A side of 4 gives 16 pixels against 26 photographs.
  cases.push_back({"fewer pixels than photographs", Generated({9, 8, 9}, 4)});
  // OpenCV hands products of 100 rows or more to BLAS, smaller ones to its own code.
  cases.push_back({"a hundred photographs and more", Generated(std::vector<int>(12, 10), 24)});
  Case mixed{"photographs of different sizes: LBPH only", Generated({3, 3})};
  // Index 4 belongs to the second account; one 90x90 photograph among 100x100 ones leaves only
  // LBPH trainable, as the case name states.
  cv::resize(mixed.set.photos[4], mixed.set.photos[4], cv::Size(90, 90));
  cases.push_back(std::move(mixed));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<detail::TrainedMethod> trained =
        detail::TrainOpenCvMethods(c.set.photos, c.set.labels, kThreshold);
    // One entry per method, in kMethods order.
    ASSERT_EQ(trained.size(), std::size(kMethods));
    for (std::size_t m = 0; m < trained.size(); ++m) {
      const Method method = kMethods[m];
      SCOPED_TRACE(std::string(MethodName(method)));
      ASSERT_EQ(trained[m].method, method);
      const cv::Ptr<cv::face::FaceRecognizer> reference = OpenCvTrained(method, c.set.photos, c.set.labels);
      // Training must fail exactly where OpenCV alone refuses.
      ASSERT_EQ(trained[m].recognizer.empty(), reference.empty());
      if (reference.empty()) continue;
      // Compared as a whole (a difference report of megabytes of text would take minutes).
      EXPECT_TRUE(SavedText(*trained[m].recognizer) == SavedText(*reference)) << "every number, bit for bit";
      // Our own writer must give the same text as OpenCV's save.
      const std::optional<std::string> ours = detail::SavedModelText(*reference);
      EXPECT_TRUE(ours && *ours == SavedText(*reference)) << "our writer of the model's text";
      ASSERT_TRUE(trained[m].element);
      // The stored element must match the one built from OpenCV's model, byte for byte.
      EXPECT_TRUE(trained[m].element->Serialize() == ModelToElement(*reference).Serialize());

      const HoldOutDistances plain = MeasureHoldOutDistances(method, c.set.photos, c.set.labels);
      // The shared measurement must equal the plain held-out measurement for this method.
      EXPECT_EQ(trained[m].distances.own, plain.own);
      EXPECT_EQ(trained[m].distances.other, plain.other);

      // The last photograph is also a training photograph; both recognisers must give the same
      // label and the same distance for it.
      const cv::Mat& probe = c.set.photos.back();
      int label = 0;
      int expectedLabel = 0;
      double distance = 0;
      double expectedDistance = 0;
      trained[m].recognizer->predict(probe, label, distance);
      reference->predict(probe, expectedLabel, expectedDistance);
      EXPECT_EQ(label, expectedLabel);
      EXPECT_EQ(distance, expectedDistance);
    }
  }
}

TEST(HoldOutRounds, HoldsEveryPhotographOfAnAccountWithTwoOrMoreOutOnce) {
  // Label 1 has three photographs, label 2 one, and label 3 four.
  const std::vector<int> labels{1, 1, 2, 3, 3, 3, 3, 1};
  const std::vector<detail::HoldOutRound> rounds = detail::HoldOutRounds(labels);
  ASSERT_EQ(rounds.size(), 3u);
  std::vector<int> heldOut(labels.size(), 0);
  for (const auto& round : rounds) {
    EXPECT_EQ(round.kept.size() + round.heldOut.size(), labels.size());
    for (const std::size_t i : round.heldOut) ++heldOut[i];
  }
  // Every photograph of labels 1 and 3 is held out exactly once; the lone label-2 photograph at
  // index 2 never is.
  EXPECT_EQ(heldOut, (std::vector<int>{1, 1, 0, 1, 1, 1, 1, 1})) << "a single photograph stays";
  // With only single photographs, or no labels at all, there is no round.
  EXPECT_TRUE(detail::HoldOutRounds(std::vector<int>{1, 2, 3}).empty());
  EXPECT_TRUE(detail::HoldOutRounds({}).empty());
}

TEST(TaskGroup, RunsEveryTaskOnceIncludingThoseAddedByTasks) {
  // Covers 0 threads, a single thread, and more threads than tasks.
  for (const unsigned threads : {0u, 1u, 2u, 16u}) {
    std::vector<std::atomic<int>> runs(8);
    detail::TaskGroup group;
    for (std::size_t i = 0; i < 4; ++i) {
      // Each of the four tasks adds a follow-up task: odd i puts it first, even i puts it last.
      group.Add([&, i] {
        ++runs[i];
        group.Add([&, i] { ++runs[i + 4]; }, i % 2 ? detail::TaskGroup::Order::kFirst
                                                   : detail::TaskGroup::Order::kLast);
      });
    }
    group.Run(threads);
    // Every counter must read exactly 1, so no task is lost or run twice.
    for (const auto& run : runs) EXPECT_EQ(run.load(), 1) << threads << " threads";
  }
}

TEST(TaskGroup, OneThreadRunsTasksPutFirstBeforeThoseWaiting) {
  std::vector<int> order;
  detail::TaskGroup group;
  group.Add([&] {
    order.push_back(1);
    // Task 3 goes to the back behind the waiting task 4, while task 2 is put in front; one thread
    // therefore runs 1, 2, 4, 3.
    group.Add([&] { order.push_back(3); });
    group.Add([&] { order.push_back(2); }, detail::TaskGroup::Order::kFirst);
  });
  group.Add([&] { order.push_back(4); });
  group.Run(1);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
}

// ---- The whole training run against today's one-method-at-a-time form ------------------------

// A `train` child as training wrote it before it shared work: OpenCV's recogniser, its saved
// model, `modelname`, `accounts` and the threshold from the plain held-out measurement.
std::optional<xml::XMLElement> ReferenceElement(Method method, const std::vector<cv::Mat>& photos,
                                                const std::vector<int>& labels,
                                                const std::string& accounts) {
  const cv::Ptr<cv::face::FaceRecognizer> recognizer = OpenCvTrained(method, photos, labels);
  if (recognizer.empty()) return std::nullopt;
  xml::XMLElement element = ModelToElement(*recognizer);
  // `modelname` holds the method's integer value.
  element.FindVariable(kModelNameAttribute, true)->SetValue(std::to_string(static_cast<int>(method)));
  element.FindVariable(kAccountsAttribute, true)->SetValue(accounts);
  const HoldOutDistances distances = MeasureHoldOutDistances(method, photos, labels);
  // The threshold attribute is written only when DeriveThreshold yields a value.
  if (const std::optional<double> automatic = DeriveThreshold(method, distances)) {
    element.FindVariable(kAutoConfidenceAttribute, true)->SetValue(FormatThreshold(*automatic));
  }
  return element;
}

TEST(TrainModels, StoresWhatOpenCvAndThePlainMeasurementGiveForTheYaleFaces) {
  REQUIRE_YALE();
  TempSystemRoot root;
  xml::XMLDocument document(root.ConfigFile());
  // The same value as kThreshold, so the trained models and the reference ones are saved with the
  // same threshold.
  SetConfig(document, "threshold", "1000000");
  std::vector<cv::Mat> photos;
  std::vector<int> labels;
  const struct {
    int subject;
    std::size_t photos;
    int disabled;
  } accounts[] = {{1, 5, 0}, {2, 4, 0}, {3, 6, 1}, {4, 3, 0}, {5, 1, 0}};
  // position is the 1-based place of the account in the document, disabled ones included; with
  // account 3 disabled, the labels are 1, 2, 4 and 5.
  int position = 0;
  for (const auto& account : accounts) {
    ++position;
    const auto bytes = SubjectPhotos(account.subject, account.photos);
    AddAccount(document, "user" + std::to_string(account.subject), bytes, account.disabled);
    // A disabled account's photographs are stored but not trained on.
    if (account.disabled) continue;
    for (const auto& photo : bytes) {
      photos.push_back(DecodeGrayscaleImage(photo));
      labels.push_back(position);
    }
  }
  // The keys of all accounts, disabled ones included, joined by spaces, as the `accounts`
  // attribute is expected to hold them.
  std::string keys;
  for (const auto& account : config::UsersElement(document).GetChildren()) {
    keys += (keys.empty() ? "" : " ") + AccountKey(*account);
  }

  const TrainingSummary summary = TrainModels(document);
  const auto& children = config::TrainElement(document).GetChildren();
  // Children are indexed in kMethods order.
  ASSERT_GE(children.size(), 3u);
  // Only enabled photographs are counted: 5 + 4 + 3 + 1 = 13.
  EXPECT_EQ(summary.samples, photos.size());
  for (std::size_t m = 0; m < std::size(kMethods); ++m) {
    const Method method = kMethods[m];
    SCOPED_TRACE(std::string(MethodName(method)));
    std::optional<xml::XMLElement> expected = ReferenceElement(method, photos, labels, keys);
    ASSERT_TRUE(expected);
    // Without a measured threshold in the fixture, the attribute comparison below would test
    // nothing.
    ASSERT_TRUE(expected->FindVariable(kAutoConfidenceAttribute)) << "the fixture measures";
    EXPECT_EQ(children[m]->GetVariableValue(kAutoConfidenceAttribute),
              expected->FindVariable(kAutoConfidenceAttribute)->GetValue());
    EXPECT_TRUE(children[m]->Serialize() == expected->Serialize()) << "every attribute and number";
  }
}

}  // namespace
}  // namespace orvane::recognition
