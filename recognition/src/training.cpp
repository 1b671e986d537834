#include "training.hpp"

#include "histogram_distance.hpp"
#include "subspace.hpp"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <exception>
#include <map>
#include <set>
#include <string>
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

// The Eigenfaces subspace of a decomposition of `photographs` photographs: what
// EigenFaceRecognizer::train stores, but the projections.
SubspaceModel::Parts EigenfacesParts(const cv::PCA& pca, int photographs, const cv::Mat& labels) {
  SubspaceModel::Parts parts;
  parts.components = photographs;
  parts.mean = pca.mean.reshape(1, 1);
  parts.eigenvalues = pca.eigenvalues.clone();
  cv::transpose(pca.eigenvectors, parts.eigenvectors);
  parts.labels = labels.clone();
  return parts;
}

// The Fisherfaces subspace of the same decomposition: what FisherFaceRecognizer::train stores,
// but the projections. Throws as it does (one account cannot be told from another).
SubspaceModel::Parts FisherfacesParts(const cv::PCA& pca, const cv::Mat& data, const cv::Mat& labels) {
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
  return parts;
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

// The held-out photographs of a round measured against the kept ones' projections.
HoldOutDistances SubspaceDistances(const SubspaceModel::Parts& parts, std::span<const cv::Mat> photos,
                                   std::span<const int> labels, const HoldOutRound& round) {
  const std::vector<cv::Mat> kept = Project(parts, photos, round.kept);
  HoldOutDistances distances;
  for (const std::size_t i : round.heldOut) {
    const cv::Mat query = SubspaceProject(parts.eigenvectors, parts.mean, photos[i]);
    Nearest nearest;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      nearest.Note(labels[round.kept[k]] == labels[i], cv::norm(kept[k], query, cv::NORM_L2));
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

// Both subspace methods on every photograph: the models to store.
struct FullSubspaces {
  cv::Ptr<cv::face::FaceRecognizer> eigenfaces;
  cv::Ptr<cv::face::FaceRecognizer> fisherfaces;
};

FullSubspaces TrainFullSubspaces(std::span<const cv::Mat> photos, std::span<const int> labels,
                                 double threshold) {
  FullSubspaces result;
  std::vector<std::size_t> all(std::min(photos.size(), labels.size()));
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  cv::Mat data;
  cv::PCA pca;
  if (!Guarded([&] {
        data = RowMatrix(photos, all);
        pca = Decompose(data);
      })) {
    return result;
  }
  const cv::Mat labelRow = LabelRow(labels, all);
  Guarded([&] {
    SubspaceModel::Parts parts = EigenfacesParts(pca, data.rows, labelRow);
    parts.projections = Project(parts, photos, all);
    const cv::String name = CreateRecognizer(Method::kEigenfaces, threshold)->getDefaultName();
    result.eigenfaces = cv::makePtr<SubspaceModel>(name, threshold, std::move(parts));
  });
  Guarded([&] {
    SubspaceModel::Parts parts = FisherfacesParts(pca, data, labelRow);
    parts.projections = Project(parts, photos, all);
    const cv::String name = CreateRecognizer(Method::kFisherfaces, threshold)->getDefaultName();
    result.fisherfaces = cv::makePtr<SubspaceModel>(name, threshold, std::move(parts));
  });
  return result;
}

// One held-out round of both subspace methods.
struct RoundDistances {
  HoldOutDistances eigenfaces;
  HoldOutDistances fisherfaces;
};

RoundDistances MeasureSubspaceRound(std::span<const cv::Mat> photos, std::span<const int> labels,
                                    const HoldOutRound& round) {
  RoundDistances result;
  cv::Mat data;
  cv::PCA pca;
  if (!Guarded([&] {
        data = RowMatrix(photos, round.kept);
        pca = Decompose(data);
      })) {
    return result;
  }
  const cv::Mat labelRow = LabelRow(labels, round.kept);
  Guarded([&] {
    result.eigenfaces =
        SubspaceDistances(EigenfacesParts(pca, data.rows, labelRow), photos, labels, round);
  });
  Guarded([&] {
    result.fisherfaces =
        SubspaceDistances(FisherfacesParts(pca, data, labelRow), photos, labels, round);
  });
  return result;
}

// LBPH trained on every photograph, and its held-out distances from the same histograms: a
// photograph's histogram is the same whichever other photographs the model holds.
TrainedMethod TrainLbph(std::span<const cv::Mat> photos, std::span<const int> labels,
                        std::span<const HoldOutRound> rounds, double threshold) {
  TrainedMethod result{Method::kLbph, {}, {}};
  Guarded([&] {
    const std::vector<cv::Mat> images(photos.begin(), photos.end());
    const std::vector<int> values(labels.begin(), labels.end());
    cv::Ptr<cv::face::FaceRecognizer> recognizer = CreateRecognizer(Method::kLbph, threshold);
    recognizer->train(images, values);
    const std::vector<cv::Mat> histograms =
        dynamic_cast<const cv::face::LBPHFaceRecognizer&>(*recognizer).getHistograms();
    HoldOutDistances distances;
    for (const HoldOutRound& round : rounds) {
      std::vector<cv::Mat> kept;
      kept.reserve(round.kept.size());
      for (const std::size_t k : round.kept) kept.push_back(histograms.at(k));
      std::vector<double> out(kept.size());
      for (const std::size_t i : round.heldOut) {
        ChiSquareAltDistances(kept, histograms.at(i), out);
        Nearest nearest;
        for (std::size_t k = 0; k < kept.size(); ++k) {
          nearest.Note(labels[round.kept[k]] == labels[i], out[k]);
        }
        nearest.AddTo(distances);
      }
    }
    result.recognizer = std::move(recognizer);
    result.distances = std::move(distances);
  });
  return result;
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
  photos = photos.first(count);
  labels = labels.first(count);
  const std::vector<HoldOutRound> rounds = HoldOutRounds(labels);

  FullSubspaces full;
  TrainedMethod lbph{Method::kLbph, {}, {}};
  std::vector<RoundDistances> measured(rounds.size());
  // The largest tasks first, so that the last one to finish is short.
  std::vector<std::function<void()>> tasks;
  tasks.emplace_back([&] { full = TrainFullSubspaces(photos, labels, threshold); });
  tasks.emplace_back([&] { lbph = TrainLbph(photos, labels, rounds, threshold); });
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    tasks.emplace_back([&, r] { measured[r] = MeasureSubspaceRound(photos, labels, rounds[r]); });
  }
  RunTasks(tasks, TrainingThreads());

  std::vector<TrainedMethod> trained;
  trained.push_back({Method::kEigenfaces, full.eigenfaces, {}});
  trained.push_back({Method::kFisherfaces, full.fisherfaces, {}});
  for (const RoundDistances& round : measured) {
    Append(trained[0].distances, round.eigenfaces);
    Append(trained[1].distances, round.fisherfaces);
  }
  trained.push_back(std::move(lbph));
  return trained;
}

void RunTasks(std::span<const std::function<void()>> tasks, unsigned threads) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < tasks.size(); i = next++) tasks[i]();
  };
  const std::size_t helpers = std::min<std::size_t>(std::max(threads, 1u), tasks.size());
  std::vector<std::jthread> pool;
  for (std::size_t i = 1; i < helpers; ++i) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads: the ones there are (and this one) do the rest
    }
  }
  work();
}

unsigned TrainingThreads() { return std::max(std::thread::hardware_concurrency(), 1u); }

}  // namespace orvane::recognition::detail
