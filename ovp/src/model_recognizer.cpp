// Recognition for the tiles from the trained models of the run's configuration copy.
//
// The configuration copy does not change during a run, so the accounts, the settings and the
// model set are read once per run; the face of a shot is detected and answered by the models
// once per attempt and shared by all tiles. Each tile then applies the common decision rule
// with its own filter to those answers, so the decisions are exactly those of a fresh
// detection, load and prediction for every tile.
#include "credential.hpp"
#include "module.hpp"
#include "recognition_thread.hpp"

#include <orvane/config/config.hpp>
#include <orvane/platform/credential_provider.hpp>
#include <orvane/recognition/decision.hpp>
#include <orvane/recognition/face_detector.hpp>
#include <orvane/recognition/models.hpp>

#include <future>
#include <optional>
#include <system_error>
#include <vector>

namespace orvane::ovp {
namespace {

class ModelRecognizer final : public ShotRecognizer {
 public:
  explicit ModelRecognizer(xml::XMLDocument& document)
      : document_(document),
        settings_(recognition::ReadDecisionSettings(document)),
        mode_(config::ReadInstallSettings(document).mode),
        accounts_(recognition::ReadAccountInfos(document)) {
    for (const auto& element : config::UsersElement(document).GetChildren()) elements_.push_back(element);
  }

  void Prepare(int threshold) override {
    if (modelsThreshold_ || load_) return;
    load_.emplace(document_, threshold);
    loadThreshold_ = threshold;
    // The face detector builds its cascade on first use: build it now, beside the models.
    try {
      detectorReady_ = std::async(std::launch::async, [] {
        const int side = recognition::kFaceSize;
        recognition::DetectFace(cv::Mat(side, side, CV_8UC1, cv::Scalar(0)));
      });
    } catch (const std::system_error&) {
      // No thread to spare: the first attempt builds it.
    }
  }

  void BeginAttempt(const cv::Mat& shot) override {
    shot_ = shot;
    face_.reset();
    answers_.reset();
  }

  int RecognizeForTile(MyCPC& tile) override {
    const cv::Mat* face = Face();
    if (face == nullptr) return 0;

    recognition::DecisionSettings settings = settings_;
    settings.method = tile.RecognitionMethod();
    recognition::TileFilter filter = recognition::TileFilter::None();
    if (mode_ == 1) {
      filter = recognition::TileFilter::AccountTile(xml::WideToUtf8(tile.Label()));
    } else if (mode_ == 0) {
      filter = recognition::TileFilter::SharedTile(tile.Scenario() == platform::CPUS_CREDUI);
    }
    const recognition::Decision decision =
        recognition::DecideForTile(Answers(*face, tile.AlgorithmThreshold(), settings), settings, accounts_, filter);
    if (!decision.Accepted() || static_cast<std::size_t>(decision.account) >= elements_.size()) return 0;
    StoreAccountRecord(tile, *elements_[static_cast<std::size_t>(decision.account)]);
    return decision.account + 1;
  }

 private:
  // The face of the current shot, detected on first use; null when the shot shows none.
  const cv::Mat* Face() {
    if (!face_) {
      std::optional<cv::Mat> face = recognition::DetectFace(shot_);
      face_ = face ? std::move(*face) : cv::Mat();
    }
    return face_->empty() ? nullptr : &*face_;
  }

  // The models' answers for the current face, computed once per attempt for the tiles that
  // share a model set and a method (in practice all of them).
  const recognition::FaceAnswers& Answers(const cv::Mat& face, int threshold,
                                          const recognition::DecisionSettings& settings) {
    if (!answers_ || answers_->threshold != threshold || answers_->method != settings.method) {
      answers_ = CachedAnswers{threshold, settings.method,
                               recognition::AnswerFace(face, Models(threshold), settings)};
    }
    return answers_->answers;
  }

  // The model set for an algorithm threshold, loaded once per run and threshold.
  const recognition::ModelSet& Models(int threshold) {
    if (modelsThreshold_ != threshold) {
      if (load_ && loadThreshold_ == threshold) {
        models_ = load_->Finish();  // waits for the load Prepare started
      } else {
        load_.reset();
        models_ = recognition::LoadRecognizers(document_, threshold);
      }
      load_.reset();
      modelsThreshold_ = threshold;
      if (models_.empty()) {
        LogModule(platform::LogLevel::kWarning,
                  "the configuration holds no trained recognition model: no face can be recognised");
      }
    }
    return models_;
  }

  xml::XMLDocument& document_;
  const recognition::DecisionSettings settings_;
  const int mode_;
  const std::vector<recognition::AccountInfo> accounts_;
  std::vector<std::shared_ptr<xml::XMLElement>> elements_;

  std::optional<int> modelsThreshold_;
  recognition::ModelSet models_;
  std::optional<recognition::ModelLoad> load_;  // started by Prepare, finished on first use
  int loadThreshold_ = 0;
  std::future<void> detectorReady_;  // waited for when the recognizer goes

  cv::Mat shot_;
  std::optional<cv::Mat> face_;

  struct CachedAnswers {
    int threshold;
    int method;
    recognition::FaceAnswers answers;
  };
  std::optional<CachedAnswers> answers_;
};

}  // namespace

std::unique_ptr<ShotRecognizer> MakeModelRecognizer(xml::XMLDocument& document) {
  return std::make_unique<ModelRecognizer>(document);
}

void StoreAccountRecord(MyCPC& tile, const xml::XMLElement& account) {
  xml::XMLElement copy(account);
  if (const auto bitmaps = copy.FindElement("bitmaps", false)) copy.RemoveElement(bitmaps.get());
  tile.SetAccountRecord(copy.Serialize());
}

}  // namespace orvane::ovp
