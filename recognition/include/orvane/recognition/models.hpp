#pragma once
// Training and model files: the three recognisers (Eigenfaces, Fisherfaces, LBPH) trained
// from the photographs of every enabled account, kept as model elements inside the `train`
// element of the configuration document, and loaded back into a recognition model set.
//
// A model element is the document OpenCV writes for a trained recogniser (root
// `opencv_storage`) with one added attribute, `modelname`: "1" Eigenfaces, "2" Fisherfaces,
// "3" LBPH. Labels are 1-based positions in `users`; disabled accounts keep their position.
// A second attribute of ours, `accounts`, records which account each label stood for when the
// model was trained (see AccountKey); other readers ignore it. A label whose position in
// `users` now holds another account answers no match, so a model can never log a face on as
// the account that moved into its old position.
#include <orvane/xml/xml.hpp>

#include <opencv2/core.hpp>
#include <opencv2/face.hpp>

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::recognition {

// The recognition methods by their number in `modelname` and in `config`'s `method`. Face
// embeddings (embedding_model.hpp) come after the three OpenCV recognisers.
enum class Method : int { kEigenfaces = 1, kFisherfaces = 2, kLbph = 3, kEmbeddings = 4 };

// The OpenCV recognisers in training order (a complete `train` element has their model elements
// in this order, followed by the face-embedding element where that method is available).
inline constexpr Method kMethods[] = {Method::kEigenfaces, Method::kFisherfaces, Method::kLbph};

inline constexpr std::string_view kModelNameAttribute = "modelname";
// Per position in `users` at training time, space-separated: the AccountKey of that account.
inline constexpr std::string_view kAccountsAttribute = "accounts";

// Names an account record in a model element: 16 hexadecimal digits of the 64-bit FNV-1a
// digest of its domain, "\" and its user name (UTF-8, as stored).
std::string AccountKey(xml::XMLElement& account);

// The name reports show for a method: "FaceRecognizer.Eigenfaces", "FaceRecognizer.Fisherfaces",
// "FaceRecognizer.LBPH" or "FaceRecognizer.Embeddings".
std::string_view MethodName(Method method);

// The method a `modelname` value stands for: exactly "1", "2", "3" or "4"; nothing otherwise.
std::optional<Method> MethodFromModelName(std::string_view text);

// A fresh recogniser of `method`. Eigenfaces and Fisherfaces keep all components and use the
// algorithm threshold; LBPH uses radius 1, 8 neighbours, an 8 x 8 grid and no threshold; face
// embeddings use the shared network (an empty recogniser when it is unavailable) and their
// reference threshold.
cv::Ptr<cv::face::FaceRecognizer> CreateRecognizer(Method method, double threshold);

// One loaded model: its method, the recogniser and its confidence threshold: c1, c2 or c3 as
// stored, or, where that is 0, the automatic threshold of its model element (thresholds.hpp).
struct LoadedModel {
  Method method;
  cv::Ptr<cv::face::FaceRecognizer> recognizer;
  double confidenceThreshold;
  bool automaticThreshold = false;  // the threshold is the automatic one
  // Per label - 1: 1 when the label still names the account it was trained for. Empty when
  // the model element does not record its accounts (an older file): every label counts.
  std::vector<unsigned char> labelCurrent = {};

  // Whether `label` (1-based) may be answered: it names the account it was trained for.
  [[nodiscard]] bool LabelIsCurrent(int label) const {
    if (labelCurrent.empty()) return true;
    return label >= 1 && static_cast<std::size_t>(label) <= labelCurrent.size() &&
           labelCurrent[static_cast<std::size_t>(label - 1)] != 0;
  }
};

// The recognition model set: the loaded models in the order of the `train` children.
using ModelSet = std::vector<LoadedModel>;

// What a training run did, for callers that tell the administrator.
struct TrainingSummary {
  std::size_t samples = 0;         // photographs trained on
  std::size_t skippedPhotos = 0;   // photographs without bytes or that did not decode
  std::vector<Method> trained;     // the methods now in `train`, in order
  bool saved = false;              // the document was saved
};

// Trains the three recognisers from the photographs of every account whose `disabled` is not
// 1, and the face-embedding model where its network is available (reusing the descriptors of
// unchanged photographs), and replaces the children of `train` with their model elements (a
// method whose training fails is left out), in memory only: `saved` stays false. `train` is
// emptied before anything else, so whatever fails, it never keeps models of an older users list.
// Each model element carries the automatic confidence threshold measured from the photographs
// (`autoconfidence`) where they can tell, and the accounts its labels stand for (`accounts`).
// Never throws for OpenCV errors.
TrainingSummary TrainModels(xml::XMLDocument& document);

// TrainModels, then saves the document to its own file (`saved` tells whether that worked).
// The configuration document is saved through config::SaveConfiguration instead.
TrainingSummary TrainRecognizers(xml::XMLDocument& document);

// The model element of a trained recogniser, without `modelname`. Throws cv::Exception when
// OpenCV cannot write the model.
xml::XMLElement ModelToElement(const cv::face::FaceRecognizer& recognizer);

// Reads a model element into `recognizer` (whose kind must match). Throws when it cannot.
void ReadModelElement(const xml::XMLElement& element, cv::face::FaceRecognizer& recognizer);

// Loads the models of `train` in order with the algorithm threshold `threshold` (already
// defaulted by the caller). Children whose `modelname` is not exactly "1", "2", "3" or "4",
// children OpenCV cannot read, and the face-embedding element where its network is unavailable
// are skipped. Reading `modelname` creates it (empty) where it is
// missing, and the confidence thresholds are read from `config`. The OpenCV models are read
// at the same time, each on a thread of its own.
ModelSet LoadRecognizers(xml::XMLDocument& document, int threshold);

// LoadRecognizers in two steps, for a caller that starts loading before it needs the models.
// The constructor notes the model elements (creating a missing `modelname` as LoadRecognizers
// does) and starts reading them on threads of its own; Finish waits for those reads and gives
// exactly what LoadRecognizers gives. In between, the caller may read the document and change
// anything but the children of `train`; Finish is called at most once, on the caller's thread.
// Destroying an unfinished load waits for its reads.
class ModelLoad {
 public:
  ModelLoad(xml::XMLDocument& document, int threshold);
  ModelLoad(const ModelLoad&) = delete;
  ModelLoad& operator=(const ModelLoad&) = delete;
  ~ModelLoad();

  ModelSet Finish();

 private:
  struct Pending {
    std::shared_ptr<xml::XMLElement> element;
    Method method;
    cv::Ptr<cv::face::FaceRecognizer> recognizer;
  };
  static void Read(Pending& model, int threshold) noexcept;

  xml::XMLDocument& document_;
  int threshold_;
  std::vector<Pending> pending_;  // outlives the reads, which fill it
  std::vector<std::future<void>> reads_;
};

// A fingerprint of a `train` element that changes whenever its model elements are replaced
// (every training run makes new elements) and whenever their attributes or the lengths and
// ends of their texts change. Computing it does not read the matrices' text.
struct TrainFingerprint {
  std::vector<std::uint64_t> parts;
  bool operator==(const TrainFingerprint&) const = default;
};
TrainFingerprint FingerprintTrain(const xml::XMLElement& train);

// Keeps the recognisers of the last LoadRecognizers and hands them out again while the
// `train` element and the threshold are unchanged; confidence thresholds are read anew on
// every call. Decisions are the same as with a fresh load. Safe to share between threads.
class ModelSetCache {
 public:
  ModelSet Load(xml::XMLDocument& document, int threshold);
  void Clear();

 private:
  struct Entry {
    Method method;
    cv::Ptr<cv::face::FaceRecognizer> recognizer;
    double automaticThreshold;
    std::string accounts;  // `accounts` of the model element
  };
  std::mutex mutex_;
  std::optional<TrainFingerprint> fingerprint_;
  int threshold_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace orvane::recognition
