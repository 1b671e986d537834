#include "evaluation.hpp"
#include "subspace.hpp"

#include "histogram_distance.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <exception>
#include <optional>

namespace orvane::recognition::detail {

namespace {

// The running minimum of predict()'s standard collector: a distance counts when it lies below
// the threshold, and only a strictly smaller one replaces the best so far.
struct NearestSoFar {
  int label = -1;
  double distance = DBL_MAX;

  void Offer(int candidate, double candidateDistance, double threshold) {
    if (candidateDistance < threshold && candidateDistance < distance) {
      label = candidate;
      distance = candidateDistance;
    }
  }
  // Merging slices in order keeps the first of equal distances, as one pass would.
  void Merge(const NearestSoFar& later) {
    if (later.distance < distance) *this = later;
  }
};

// A model read from a damaged file may hold fewer labels than samples; reading past them would
// read past the matrix.
void CheckLabels(const cv::Mat& labels, std::size_t samples) {
  if (labels.type() != CV_32SC1 || labels.total() < samples) {
    CV_Error(cv::Error::StsBadArg, "the model's labels do not match its samples");
  }
}

// Eigenfaces and Fisherfaces: project the face into the model's subspace and find the nearest
// training projection. The projection is kept for the reconstruction.
NearestSoFar NearestInSubspace(const cv::face::BasicFaceRecognizer& model, const cv::Mat& face,
                               cv::Mat& projection) {
  const std::vector<cv::Mat> projections = model.getProjections();
  const cv::Mat eigenvectors = model.getEigenVectors();
  if (projections.empty()) CV_Error(cv::Error::StsError, "the model is not trained");
  if (eigenvectors.rows != static_cast<int>(face.total())) {
    CV_Error(cv::Error::StsBadArg, "the face does not have the trained size");
  }
  const cv::Mat labels = model.getLabels();
  CheckLabels(labels, projections.size());
  projection = SubspaceProject(eigenvectors, model.getMean(), face);
  const double threshold = model.getThreshold();
  NearestSoFar nearest;
  for (std::size_t i = 0; i < projections.size(); ++i) {
    nearest.Offer(labels.at<int>(static_cast<int>(i)),
                  cv::norm(projections[i], projection, cv::NORM_L2), threshold);
  }
  return nearest;
}

// The face rebuilt from its projection, as ReconstructFace does it.
cv::Mat Rebuild(const cv::face::BasicFaceRecognizer& model, const cv::Mat& projection, int rows) {
  const cv::Mat rebuilt =
      cv::LDA::subspaceReconstruct(model.getEigenVectors(), model.getMean(), projection);
  cv::Mat result;
  rebuilt.reshape(1, rows).convertTo(result, CV_8U, 1, 0);
  return result;
}

// LBPH: the face's spatial histogram, made by the recogniser's own training code (a one-sample
// model with the same parameters computes exactly what predict() compares).
cv::Mat QueryHistogram(const cv::face::LBPHFaceRecognizer& model, const cv::Mat& face) {
  const cv::Ptr<cv::face::LBPHFaceRecognizer> scratch = cv::face::LBPHFaceRecognizer::create(
      model.getRadius(), model.getNeighbors(), model.getGridX(), model.getGridY(), DBL_MAX);
  scratch->train(std::vector<cv::Mat>{face}, std::vector<int>{0});
  return scratch->getHistograms().front();
}

// The work for one model.
struct ModelWork {
  const LoadedModel* model = nullptr;
  const cv::face::BasicFaceRecognizer* subspace = nullptr;
  const cv::face::LBPHFaceRecognizer* lbph = nullptr;
  // LBPH: the query, the stored histograms and labels, and one result per slice.
  cv::Mat query;
  std::vector<cv::Mat> histograms;
  cv::Mat labels;
  double threshold = 0.0;
  std::vector<NearestSoFar> slices;
  std::vector<unsigned char> sliceFailed;  // one flag per slice: slices run on other threads
  std::vector<std::size_t> sliceBounds;    // slice s covers [bounds[s], bounds[s + 1])
  bool failed = false;                     // set before the slices run
  std::optional<Answer> answer;  // set when the whole model ran as one task
};

// One unit of parallel work: a whole model, or one slice of an LBPH model's comparisons.
struct Task {
  std::size_t work;
  std::size_t slice;  // LBPH only
};

// The acceptance tests after the nearest sample is known. `rebuild` gives the reconstruction
// (empty for models without one).
template <typename Rebuild>
Answer Accept(int label, double confidence, const LoadedModel& model, const cv::Mat& face,
              const AcceptanceSettings& settings, ConfidenceTest test, const LabelFilter& filter,
              Rebuild rebuild) {
  if (ConfidenceRejects(test, settings.confidenceOn, model, confidence)) {
    return {kNoMatch, confidence};
  }
  // A label whose position now holds another account than the one it was trained for.
  if (IsMatch(label) && !model.LabelIsCurrent(label)) return {kNoMatch, confidence};
  if (filter && !filter(label)) return {kNoMatch, confidence};
  if (label == kNoMatch) return {label, confidence};
  const cv::Mat reconstruction = rebuild();
  if (!reconstruction.empty() &&
      SimilarityRejects(SimilarityScore(reconstruction, face), settings.similarity)) {
    return {kNoMatch, 0.0};
  }
  return {label, confidence};
}

Answer EvaluateWhole(const ModelWork& work, const cv::Mat& face, const AcceptanceSettings& settings,
                     ConfidenceTest test, const LabelFilter& filter) {
  const LoadedModel& model = *work.model;
  try {
    if (work.subspace != nullptr) {
      cv::Mat projection;
      const NearestSoFar nearest = NearestInSubspace(*work.subspace, face, projection);
      return Accept(nearest.label, nearest.distance, model, face, settings, test, filter, [&] {
        try {
          return Rebuild(*work.subspace, projection, face.rows);
        } catch (const cv::Exception&) {
          return cv::Mat();  // no reconstruction: the similarity test is skipped
        }
      });
    }
    int label = 0;
    double confidence = 0.0;
    model.recognizer->predict(face, label, confidence);
    return Accept(label, confidence, model, face, settings, test, filter,
                  [&] { return ReconstructFace(*model.recognizer, face); });
  } catch (const cv::Exception&) {
    return {kNoMatch, 0.0};
  }
}

// Slices per LBPH model: enough to keep every worker busy.
std::size_t SliceCount(std::size_t histograms) {
  const auto threads = static_cast<std::size_t>(std::max(1, cv::getNumThreads()));
  return std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(1, histograms));
}

void PrepareLbph(ModelWork& work, const cv::Mat& face) {
  try {
    work.histograms = work.lbph->getHistograms();
    if (work.histograms.empty()) CV_Error(cv::Error::StsError, "the model is not trained");
    work.labels = work.lbph->getLabels();
    CheckLabels(work.labels, work.histograms.size());
    work.threshold = work.lbph->getThreshold();
    work.query = QueryHistogram(*work.lbph, face);
    const std::size_t slices = SliceCount(work.histograms.size());
    work.slices.assign(slices, NearestSoFar{});
    work.sliceFailed.assign(slices, 0);
    // Slices start at multiples of the distance code's group of 8 histograms, so that only the
    // last slice has a partly filled group.
    for (std::size_t s = 0; s <= slices; ++s) {
      const std::size_t bound = (work.histograms.size() * s / slices + 7) / 8 * 8;
      work.sliceBounds.push_back(std::min(bound, work.histograms.size()));
    }
  } catch (const cv::Exception&) {
    work.failed = true;
  }
}

void RunSlice(ModelWork& work, std::size_t slice) {
  try {
    const std::size_t begin = work.sliceBounds[slice];
    const std::size_t count = work.sliceBounds[slice + 1] - begin;
    // The distances of cv::compareHist(histogram, query, HISTCMP_CHISQR_ALT), bit for bit.
    std::vector<double> distances(count);
    ChiSquareAltDistances(std::span<const cv::Mat>(work.histograms).subspan(begin, count),
                          work.query, distances);
    NearestSoFar nearest;
    for (std::size_t i = 0; i < count; ++i) {
      nearest.Offer(work.labels.at<int>(static_cast<int>(begin + i)), distances[i],
                    work.threshold);
    }
    work.slices[slice] = nearest;
  } catch (const cv::Exception&) {
    work.sliceFailed[slice] = 1;
  }
}

}  // namespace

Nearest PredictLikeOpenCv(const cv::face::FaceRecognizer& recognizer, const cv::Mat& face) {
  if (const auto* subspace = dynamic_cast<const cv::face::BasicFaceRecognizer*>(&recognizer)) {
    cv::Mat projection;
    const NearestSoFar nearest = NearestInSubspace(*subspace, face, projection);
    return {nearest.label, nearest.distance};
  }
  if (const auto* lbph = dynamic_cast<const cv::face::LBPHFaceRecognizer*>(&recognizer)) {
    ModelWork work;
    work.lbph = lbph;
    PrepareLbph(work, face);
    if (work.failed) CV_Error(cv::Error::StsError, "LBPH prediction failed");
    for (std::size_t s = 0; s < work.slices.size(); ++s) RunSlice(work, s);
    if (std::find(work.sliceFailed.begin(), work.sliceFailed.end(), 1) != work.sliceFailed.end()) {
      CV_Error(cv::Error::StsError, "LBPH prediction failed");
    }
    NearestSoFar nearest = work.slices.front();
    for (std::size_t s = 1; s < work.slices.size(); ++s) nearest.Merge(work.slices[s]);
    return {nearest.label, nearest.distance};
  }
  int label = 0;
  double confidence = 0.0;
  recognizer.predict(face, label, confidence);
  return {label, confidence};
}

std::vector<Answer> EvaluateModels(const ModelSet& models, std::span<const std::size_t> which,
                                   const cv::Mat& face, const AcceptanceSettings& settings,
                                   ConfidenceTest test, const LabelFilter& filter) {
  std::vector<ModelWork> works(which.size());
  std::vector<Task> tasks;
  for (std::size_t w = 0; w < which.size(); ++w) {
    ModelWork& work = works[w];
    work.model = &models.at(which[w]);
    work.subspace = dynamic_cast<const cv::face::BasicFaceRecognizer*>(work.model->recognizer.get());
    work.lbph = dynamic_cast<const cv::face::LBPHFaceRecognizer*>(work.model->recognizer.get());
    if (work.lbph != nullptr) {
      PrepareLbph(work, face);
      if (work.failed) continue;
      for (std::size_t s = 0; s < work.slices.size(); ++s) tasks.push_back({w, s});
    } else {
      tasks.push_back({w, 0});
    }
  }

  auto runTask = [&](const Task& task) {
    ModelWork& work = works[task.work];
    if (work.lbph != nullptr) {
      RunSlice(work, task.slice);
    } else {
      work.answer = EvaluateWhole(work, face, settings, test, filter);
    }
  };
  if (tasks.size() > 1) {
    cv::parallel_for_(
        cv::Range(0, static_cast<int>(tasks.size())),
        [&](const cv::Range& range) {
          for (int t = range.start; t < range.end; ++t) runTask(tasks[static_cast<std::size_t>(t)]);
        },
        static_cast<double>(tasks.size()));
  } else {
    for (const Task& task : tasks) runTask(task);
  }

  std::vector<Answer> answers;
  answers.reserve(works.size());
  for (const ModelWork& work : works) {
    if (work.answer) {
      answers.push_back(*work.answer);
      continue;
    }
    if (work.failed || work.slices.empty() ||
        std::find(work.sliceFailed.begin(), work.sliceFailed.end(), 1) != work.sliceFailed.end()) {
      answers.push_back({kNoMatch, 0.0});
      continue;
    }
    NearestSoFar nearest = work.slices.front();
    for (std::size_t s = 1; s < work.slices.size(); ++s) nearest.Merge(work.slices[s]);
    try {
      answers.push_back(Accept(nearest.label, nearest.distance, *work.model, face, settings, test,
                               filter, [] { return cv::Mat(); }));
    } catch (const cv::Exception&) {
      answers.push_back({kNoMatch, 0.0});
    }
  }
  return answers;
}

}  // namespace orvane::recognition::detail
