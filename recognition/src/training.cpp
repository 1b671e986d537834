#include "training.hpp"

#include "histogram_distance.hpp"
#include "model_text.hpp"
#include "subspace.hpp"

#include <algorithm>
#include <cfloat>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace orvane::recognition::detail {

namespace {

// Held-out rounds per method: every photograph of an account with two or more is held out once,
// in at most this many trainings.
constexpr std::size_t kHoldOutRounds = 3;

// A trained Eigenfaces or Fisherfaces model built from its parts. It writes exactly what OpenCV's
// recogniser of the same kind writes after training on the same photographs, and predicts as it.
class SubspaceModel final : public cv::face::BasicFaceRecognizer {
 public:
  struct Parts {
    int components = 0;
    cv::Mat mean;          // 1 x pixels
    cv::Mat eigenvalues;   // per component
    cv::Mat eigenvectors;  // pixels x components
    std::vector<cv::Mat> projections;
    cv::Mat labels;        // 1 x photographs, CV_32SC1
  };

  SubspaceModel(cv::String name, double threshold, Parts parts) : name_(std::move(name)) {
    _num_components = parts.components;
    _threshold = threshold;
    _mean = std::move(parts.mean);
    _eigenvalues = std::move(parts.eigenvalues);
    _eigenvectors = std::move(parts.eigenvectors);
    _projections = std::move(parts.projections);
    _labels = std::move(parts.labels);
  }

  void train(cv::InputArrayOfArrays, cv::InputArray) override {
    CV_Error(cv::Error::StsNotImplemented, "a model built from its parts is not trained again");
  }

  void predict(cv::InputArray src, cv::Ptr<cv::face::PredictCollector> collector) const override {
    const cv::Mat query = SubspaceProject(_eigenvectors, _mean, src.getMat());
    collector->init(static_cast<int>(_projections.size()));
    for (std::size_t i = 0; i < _projections.size(); ++i) {
      const double distance = cv::norm(_projections[i], query, cv::NORM_L2);
      if (!collector->collect(_labels.at<int>(static_cast<int>(i)), distance)) return;
    }
  }

  cv::String getDefaultName() const override { return name_; }

 private:
  cv::String name_;
};

// The photographs at `indices` as rows of doubles, the layout OpenCV's subspace recognisers
// train on. Throws as they do for no photographs or photographs of different sizes.
cv::Mat RowMatrix(std::span<const cv::Mat> photos, std::span<const std::size_t> indices) {
  if (indices.empty()) CV_Error(cv::Error::StsBadArg, "no photographs to train on");
  const std::size_t pixels = photos[indices.front()].total();
  cv::Mat data(static_cast<int>(indices.size()), static_cast<int>(pixels), CV_64FC1);
  for (std::size_t row = 0; row < indices.size(); ++row) {
    const cv::Mat& photo = photos[indices[row]];
    if (photo.total() != pixels) {
      CV_Error(cv::Error::StsUnsupportedFormat, "photographs of different sizes");
    }
    cv::Mat target = data.row(static_cast<int>(row));
    (photo.isContinuous() ? photo : photo.clone()).reshape(1, 1).convertTo(target, CV_64FC1);
  }
  return data;
}

// Labels as the recognisers keep them: one row of 32-bit integers.
cv::Mat LabelRow(std::span<const int> labels, std::span<const std::size_t> indices) {
  cv::Mat row(1, static_cast<int>(indices.size()), CV_32SC1);
  for (std::size_t i = 0; i < indices.size(); ++i) row.at<int>(static_cast<int>(i)) = labels[indices[i]];
  return row;
}

// Every component of the photographs in `data`. Eigenfaces keeps all of them; Fisherfaces keeps
// the first (photographs - accounts), and OpenCV's PCA computes those the same way whatever it
// keeps.
cv::PCA Decompose(const cv::Mat& data) {
  return cv::PCA(data, cv::Mat(), cv::PCA::DATA_AS_ROW, data.rows);
}

std::vector<cv::Mat> Project(const SubspaceModel::Parts& parts, std::span<const cv::Mat> photos,
                             std::span<const std::size_t> indices) {
  std::vector<cv::Mat> projections;
  projections.reserve(indices.size());
  for (const std::size_t i : indices) {
    projections.push_back(SubspaceProject(parts.eigenvectors, parts.mean, photos[i]));
  }
  return projections;
}

// The Eigenfaces model of a decomposition of the photographs at `indices`: what
// EigenFaceRecognizer::train stores.
SubspaceModel::Parts EigenfacesParts(const cv::PCA& pca, std::span<const cv::Mat> photos,
                                     std::span<const std::size_t> indices, const cv::Mat& labels) {
  SubspaceModel::Parts parts;
  parts.components = static_cast<int>(indices.size());
  parts.mean = pca.mean.reshape(1, 1);
  parts.eigenvalues = pca.eigenvalues.clone();
  cv::transpose(pca.eigenvectors, parts.eigenvectors);
  parts.labels = labels.clone();
  parts.projections = Project(parts, photos, indices);
  return parts;
}

// The Fisherfaces model of the same decomposition of `data` (the photographs at `indices`):
// what FisherFaceRecognizer::train stores. Throws as it does (one account cannot be told from
// another).
SubspaceModel::Parts FisherfacesParts(const cv::PCA& pca, const cv::Mat& data, const cv::Mat& labels,
                                      std::span<const cv::Mat> photos,
                                      std::span<const std::size_t> indices) {
  const int photographs = data.rows;
  const std::vector<int> values(labels.begin<int>(), labels.end<int>());
  const auto accounts = static_cast<int>(std::set<int>(values.begin(), values.end()).size());
  // PCA(data, photographs - accounts) keeps that many components, or all when it is not positive.
  const int all = pca.eigenvectors.rows;
  const int kept = photographs - accounts > 0 ? std::min(all, photographs - accounts) : all;
  cv::PCA truncated;
  truncated.mean = pca.mean;
  truncated.eigenvalues = pca.eigenvalues.rowRange(0, kept).clone();
  truncated.eigenvectors = pca.eigenvectors.rowRange(0, kept).clone();

  SubspaceModel::Parts parts;
  parts.components = accounts - 1;
  const cv::LDA lda(truncated.project(data), labels, parts.components);
  parts.mean = pca.mean.reshape(1, 1);
  parts.labels = labels.clone();
  lda.eigenvalues().convertTo(parts.eigenvalues, CV_64FC1);
  cv::gemm(truncated.eigenvectors, lda.eigenvectors(), 1.0, cv::Mat(), 0.0, parts.eigenvectors,
           cv::GEMM_1_T);
  parts.projections = Project(parts, photos, indices);
  return parts;
}

// What a StandardCollector keeps of one prediction, reduced to the nearest distance to the
// photograph's own account and to any other: distances below DBL_MAX only.
class Nearest {
 public:
  void Note(bool own, double distance) {
    if (!(distance < DBL_MAX)) return;
    double& nearest = own ? own_ : other_;
    nearest = std::min(nearest, distance);
  }
  void AddTo(HoldOutDistances& distances) const {
    if (own_ < DBL_MAX) distances.own.push_back(own_);
    if (other_ < DBL_MAX) distances.other.push_back(other_);
  }

 private:
  double own_ = DBL_MAX;
  double other_ = DBL_MAX;
};

// The held-out photographs of a round measured against the kept ones, whose projections `parts`
// holds.
HoldOutDistances SubspaceDistances(const SubspaceModel::Parts& parts, std::span<const cv::Mat> photos,
                                   std::span<const int> labels, const HoldOutRound& round) {
  HoldOutDistances distances;
  for (const std::size_t i : round.heldOut) {
    const cv::Mat query = SubspaceProject(parts.eigenvectors, parts.mean, photos[i]);
    Nearest nearest;
    for (std::size_t k = 0; k < round.kept.size(); ++k) {
      nearest.Note(labels[round.kept[k]] == labels[i],
                   cv::norm(parts.projections[k], query, cv::NORM_L2));
    }
    nearest.AddTo(distances);
  }
  return distances;
}

void Append(HoldOutDistances& to, const HoldOutDistances& from) {
  to.own.insert(to.own.end(), from.own.begin(), from.own.end());
  to.other.insert(to.other.end(), from.other.begin(), from.other.end());
}

// Runs `work`, turning the failures OpenCV training can have into false.
template <typename Work>
bool Guarded(Work&& work) {
  try {
    work();
    return true;
  } catch (const std::exception&) {  // cv::Exception, std::bad_alloc
    return false;
  }
}

// ModelToElement, with the text written by our own writer where it takes the model.
xml::XMLElement ElementOf(const cv::face::FaceRecognizer& recognizer) {
  const std::optional<std::string> text = SavedModelText(recognizer);
  if (!text) return ModelToElement(recognizer);
  xml::XMLDocument model{std::string_view(*text)};
  return std::move(model.GetRootElement());
}

// A trained method's model element, written on a task of its own. Writing an element is one of
// the longest tasks, so it goes before those waiting.
void WriteElementLater(TaskGroup& group, TrainedMethod& trained) {
  group.Add([&trained] { Guarded([&] { trained.element = ElementOf(*trained.recognizer); }); },
            TaskGroup::Order::kFirst);
}

// The state one training run shares between its tasks. Each task writes only its own members.
struct Run {
  std::span<const cv::Mat> photos;
  std::span<const int> labels;
  double threshold;
  std::vector<HoldOutRound> rounds;
  TrainedMethod eigenfaces{Method::kEigenfaces, {}, {}, {}};
  TrainedMethod fisherfaces{Method::kFisherfaces, {}, {}, {}};
  TrainedMethod lbph{Method::kLbph, {}, {}, {}};
  std::vector<HoldOutDistances> eigenfacesRounds = {};
  std::vector<HoldOutDistances> fisherfacesRounds = {};
};

cv::Ptr<cv::face::FaceRecognizer> Model(Method method, double threshold,
                                        SubspaceModel::Parts parts) {
  const cv::String name = CreateRecognizer(method, threshold)->getDefaultName();
  return cv::makePtr<SubspaceModel>(name, threshold, std::move(parts));
}

// Both subspace methods on every photograph: the models to store.
void TrainSubspaces(Run& run, TaskGroup& group) {
  std::vector<std::size_t> all(run.photos.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  cv::Mat data;
  cv::PCA pca;
  std::optional<SubspaceModel::Parts> eigenfaces;
  Guarded([&] {
    data = RowMatrix(run.photos, all);
    pca = Decompose(data);
    eigenfaces = EigenfacesParts(pca, run.photos, all, LabelRow(run.labels, all));
  });
  if (!eigenfaces) return;
  // The model shares the matrices (they are only read from here on).
  run.eigenfaces.recognizer = Model(Method::kEigenfaces, run.threshold, *eigenfaces);
  WriteElementLater(group, run.eigenfaces);
  Guarded([&] {
    SubspaceModel::Parts parts =
        FisherfacesParts(pca, data, eigenfaces->labels, run.photos, all);
    run.fisherfaces.recognizer = Model(Method::kFisherfaces, run.threshold, std::move(parts));
    WriteElementLater(group, run.fisherfaces);
  });
}

// One held-out round of both subspace methods.
void MeasureSubspaceRound(Run& run, std::size_t number) {
  const HoldOutRound& round = run.rounds[number];
  cv::Mat data;
  cv::PCA pca;
  std::optional<SubspaceModel::Parts> eigenfaces;
  Guarded([&] {
    data = RowMatrix(run.photos, round.kept);
    pca = Decompose(data);
    eigenfaces = EigenfacesParts(pca, run.photos, round.kept, LabelRow(run.labels, round.kept));
    run.eigenfacesRounds[number] = SubspaceDistances(*eigenfaces, run.photos, run.labels, round);
  });
  if (!eigenfaces) return;
  Guarded([&] {
    const SubspaceModel::Parts fisherfaces =
        FisherfacesParts(pca, data, eigenfaces->labels, run.photos, round.kept);
    run.fisherfacesRounds[number] = SubspaceDistances(fisherfaces, run.photos, run.labels, round);
  });
}

// LBPH trained on every photograph, and its held-out distances from the same histograms: a
// photograph's histogram is the same whichever other photographs the model holds.
void TrainLbph(Run& run, TaskGroup& group) {
  Guarded([&] {
    const std::vector<cv::Mat> images(run.photos.begin(), run.photos.end());
    const std::vector<int> values(run.labels.begin(), run.labels.end());
    cv::Ptr<cv::face::FaceRecognizer> recognizer = CreateRecognizer(Method::kLbph, run.threshold);
    recognizer->train(images, values);
    run.lbph.recognizer = recognizer;
    WriteElementLater(group, run.lbph);
    const std::vector<cv::Mat> histograms =
        dynamic_cast<const cv::face::LBPHFaceRecognizer&>(*recognizer).getHistograms();
    for (const HoldOutRound& round : run.rounds) {
      std::vector<cv::Mat> kept;
      kept.reserve(round.kept.size());
      for (const std::size_t k : round.kept) kept.push_back(histograms.at(k));
      std::vector<double> out(kept.size());
      for (const std::size_t i : round.heldOut) {
        ChiSquareAltDistances(kept, histograms.at(i), out);
        Nearest nearest;
        for (std::size_t k = 0; k < kept.size(); ++k) {
          nearest.Note(run.labels[round.kept[k]] == run.labels[i], out[k]);
        }
        nearest.AddTo(run.lbph.distances);
      }
    }
  });
}

}  // namespace

std::vector<HoldOutRound> HoldOutRounds(std::span<const int> labels) {
  std::map<int, std::size_t> counts;
  std::vector<std::size_t> positions(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) positions[i] = counts[labels[i]]++;
  std::size_t most = 0;
  for (const auto& [label, count] : counts) most = std::max(most, count);
  if (most < 2) return {};
  const std::size_t rounds = std::min(most, kHoldOutRounds);

  std::vector<HoldOutRound> plan;
  for (std::size_t number = 0; number < rounds; ++number) {
    HoldOutRound round;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const bool heldOut = counts[labels[i]] >= 2 && positions[i] % rounds == number;
      (heldOut ? round.heldOut : round.kept).push_back(i);
    }
    if (!round.heldOut.empty()) plan.push_back(std::move(round));
  }
  return plan;
}

std::vector<TrainedMethod> TrainOpenCvMethods(std::span<const cv::Mat> photos,
                                              std::span<const int> labels, double threshold) {
  const std::size_t count = std::min(photos.size(), labels.size());
  Run run{.photos = photos.first(count),
          .labels = labels.first(count),
          .threshold = threshold,
          .rounds = HoldOutRounds(labels.first(count))};
  run.eigenfacesRounds.resize(run.rounds.size());
  run.fisherfacesRounds.resize(run.rounds.size());

  // The longest chain first (the full decomposition, then the Eigenfaces element); each model's
  // element is written as soon as the model is there.
  TaskGroup group;
  group.Add([&] { TrainSubspaces(run, group); });
  group.Add([&] { TrainLbph(run, group); });
  for (std::size_t r = 0; r < run.rounds.size(); ++r) group.Add([&, r] { MeasureSubspaceRound(run, r); });
  group.Run(TrainingThreads());

  for (std::size_t r = 0; r < run.rounds.size(); ++r) {
    Append(run.eigenfaces.distances, run.eigenfacesRounds[r]);
    Append(run.fisherfaces.distances, run.fisherfacesRounds[r]);
  }
  std::vector<TrainedMethod> trained;
  trained.push_back(std::move(run.eigenfaces));
  trained.push_back(std::move(run.fisherfaces));
  trained.push_back(std::move(run.lbph));
  return trained;
}

void TaskGroup::Add(std::function<void()> task, Order order) {
  {
    const std::lock_guard lock(mutex_);
    if (order == Order::kFirst) {
      pending_.push_front(std::move(task));
    } else {
      pending_.push_back(std::move(task));
    }
  }
  changed_.notify_one();
}

void TaskGroup::Run(unsigned threads) {
  const auto work = [this] {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return !pending_.empty() || running_ == 0; });
      if (pending_.empty()) break;  // nothing left and nothing running that could add more
      std::function<void()> task = std::move(pending_.front());
      pending_.pop_front();
      ++running_;
      lock.unlock();
      task();
      lock.lock();
      --running_;
      changed_.notify_all();
    }
    changed_.notify_all();
  };
  std::vector<std::jthread> helpers;
  for (unsigned i = 1; i < std::max(threads, 1u); ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads: the ones there are (and this one) do the rest
    }
  }
  work();
}

unsigned TrainingThreads() { return std::max(std::thread::hardware_concurrency(), 1u); }

}  // namespace orvane::recognition::detail
