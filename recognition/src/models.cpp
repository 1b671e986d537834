#include <orvane/recognition/models.hpp>

#include <orvane/config/config.hpp>
#include <orvane/recognition/embedding_model.hpp>
#include <orvane/recognition/face_detector.hpp>
#include <orvane/recognition/thresholds.hpp>

#include "model_reader.hpp"
#include "training.hpp"

#include <cfloat>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace orvane::recognition {

namespace {

constexpr std::string_view kDisabledAttribute = "disabled";
constexpr std::string_view kBitmapsElement = "bitmaps";

// The header OpenCV expects before a model's root element.
constexpr std::string_view kModelHeader = "<?xml version=\"1.0\"?>\n";

// LBPH parameters: radius 1, 8 neighbours, 8 x 8 cells, no threshold.
constexpr int kLbphRadius = 1;
constexpr int kLbphNeighbours = 8;
constexpr int kLbphGrid = 8;

std::string_view ModelNameText(Method method) {
  switch (method) {
    case Method::kEigenfaces: return "1";
    case Method::kFisherfaces: return "2";
    case Method::kLbph: return "3";
    case Method::kEmbeddings: return "4";
  }
  return "";
}

// The AccountKey of every child of `users`, in order.
std::vector<std::string> AccountKeys(xml::XMLElement& users) {
  std::vector<std::string> keys;
  for (const auto& account : users.GetChildren()) keys.push_back(AccountKey(*account));
  return keys;
}

std::string JoinKeys(const std::vector<std::string>& keys) {
  std::string text;
  for (const std::string& key : keys) {
    if (!text.empty()) text += ' ';
    text += key;
  }
  return text;
}

// Per label - 1: whether the account recorded for it at training (`recorded`) is the one at
// that position now. Empty when nothing was recorded.
std::vector<unsigned char> CurrentLabels(xml::XMLDocument& document, std::string_view recorded) {
  std::vector<unsigned char> current;
  if (recorded.empty()) return current;
  const std::vector<std::string> now = AccountKeys(config::UsersElement(document));
  std::size_t position = 0;
  while (!recorded.empty()) {
    const std::size_t space = recorded.find(' ');
    const std::string_view key = recorded.substr(0, space);
    current.push_back(position < now.size() && now[position] == key ? 1 : 0);
    ++position;
    recorded = space == std::string_view::npos ? std::string_view() : recorded.substr(space + 1);
  }
  return current;
}

std::string RecordedAccounts(const xml::XMLElement& element) {
  const auto variable = const_cast<xml::XMLElement&>(element).FindVariable(kAccountsAttribute);
  return variable ? variable->GetValue() : std::string();
}

// The training samples of every enabled account, labelled by 1-based position in `users`.
struct Samples {
  std::vector<cv::Mat> images;
  std::vector<int> labels;
  std::size_t skipped = 0;
};

Samples CollectSamples(xml::XMLElement& users) {
  Samples samples;
  int position = 0;
  for (const auto& account : users.GetChildren()) {
    ++position;
    if (account->FindVariable(kDisabledAttribute, true, "")->GetValueInt() == 1) continue;
    const auto bitmaps = account->FindElement(kBitmapsElement, true);
    for (const auto& photo : bitmaps->GetChildren()) {
      const auto& contents = photo->GetContents();
      const std::vector<unsigned char> bytes =
          contents.empty() ? std::vector<unsigned char>{} : contents.front()->GetBinaryValue();
      cv::Mat image = DecodeGrayscaleImage(bytes);
      if (image.empty()) {
        ++samples.skipped;
        continue;
      }
      samples.images.push_back(std::move(image));
      samples.labels.push_back(position);
    }
  }
  return samples;
}

// The model element of a trained method with `modelname`, `accounts` and, where its held-out
// distances tell, `autoconfidence`; nothing when the method did not train or OpenCV could not
// write it.
std::optional<xml::XMLElement> ModelElement(detail::TrainedMethod& trained,
                                            const std::string& accounts) {
  if (!trained.element) return std::nullopt;
  xml::XMLElement element = std::move(*trained.element);
  element.FindVariable(kModelNameAttribute, true)->SetValue(ModelNameText(trained.method));
  element.FindVariable(kAccountsAttribute, true)->SetValue(accounts);
  if (const std::optional<double> automatic = DeriveThreshold(trained.method, trained.distances)) {
    element.FindVariable(kAutoConfidenceAttribute, true)->SetValue(FormatThreshold(*automatic));
  }
  return element;
}

// Appends the element's opening tag with its attributes.
void AppendOpeningTag(std::string& out, const xml::XMLElement& element) {
  out += '<';
  out += element.GetName();
  for (const auto& variable : element.GetVariables()) {
    out += ' ';
    out += variable->GetName();
    out += "=\"";
    xml::AppendEscaped(out, variable->GetValue());
    out += '"';
  }
  out += '>';
}

// The text of the contents that stand before child `index` (-1: after the last child).
void AppendContentsAt(std::string& out, const xml::XMLElement& element, std::int64_t index) {
  const auto childCount = static_cast<std::int64_t>(element.GetChildren().size());
  for (const auto& content : element.GetContents()) {
    std::int64_t position = content->GetPosition();
    if (position < 0 || position > childCount) position = childCount;
    if (position == (index < 0 ? childCount : index)) xml::AppendEscaped(out, content->GetText());
  }
}

// A model element as OpenCV's reader takes it: every element written with an opening and a
// closing tag (the reader refuses the short form of empty elements), text in its place between
// the children, no indentation. Written without recursion, so any depth is safe.
std::string ModelText(const xml::XMLElement& model) {
  std::string out(kModelHeader);
  struct Frame {
    const xml::XMLElement* element;
    std::size_t next;  // the next child to write
  };
  std::vector<Frame> stack;
  AppendOpeningTag(out, model);
  stack.push_back({&model, 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const auto& children = frame.element->GetChildren();
    if (frame.next < children.size()) {
      const std::size_t index = frame.next++;
      AppendContentsAt(out, *frame.element, static_cast<std::int64_t>(index));
      const xml::XMLElement* child = children[index].get();
      if (child == nullptr) continue;
      AppendOpeningTag(out, *child);
      stack.push_back({child, 0});
      continue;
    }
    AppendContentsAt(out, *frame.element, -1);
    out += "</";
    out += frame.element->GetName();
    out += '>';
    stack.pop_back();
  }
  return out;
}

// Rebuilds a recogniser from its model element. Throws when OpenCV cannot read it.
cv::Ptr<cv::face::FaceRecognizer> ReadModel(const xml::XMLElement& element, Method method,
                                            int threshold) {
  if (cv::Ptr<cv::face::FaceRecognizer> direct =
          detail::ReadModelDirect(element, method, static_cast<double>(threshold))) {
    return direct;
  }
  cv::Ptr<cv::face::FaceRecognizer> recognizer =
      CreateRecognizer(method, static_cast<double>(threshold));
  ReadModelElement(element, *recognizer);
  if (method == Method::kEmbeddings) recognizer->setThreshold(AutomaticThreshold(element, method));
  return recognizer;
}

// The face-embedding element of `train`, if any.
std::shared_ptr<xml::XMLElement> EmbeddingElement(xml::XMLElement& train) {
  for (const auto& child : train.GetChildren()) {
    const auto name = child->FindVariable(kModelNameAttribute);
    if (name && MethodFromModelName(name->GetValue()) == Method::kEmbeddings) return child;
  }
  return nullptr;
}

// A loaded model with its confidence threshold (c1, c2 or c3 as stored, or the automatic
// one) and which of its labels still name the accounts they were trained for.
LoadedModel WithConfidence(xml::XMLDocument& document, Method method,
                           cv::Ptr<cv::face::FaceRecognizer> recognizer, double automatic,
                           std::string_view accounts) {
  const int setting = config::ConfidenceThreshold(document, static_cast<int>(method));
  LoadedModel model = setting == config::kAutomaticConfidence
                          ? LoadedModel{method, std::move(recognizer), automatic, true}
                          : LoadedModel{method, std::move(recognizer), static_cast<double>(setting), false};
  model.labelCurrent = CurrentLabels(document, accounts);
  return model;
}

// Hash helpers for the fingerprint.
std::uint64_t Mix(std::uint64_t seed, std::uint64_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
std::uint64_t HashText(std::string_view text) { return std::hash<std::string_view>{}(text); }

// Length and both ends of a text: enough to see a text replaced, without reading megabytes.
std::uint64_t HashTextShape(std::string_view text) {
  constexpr std::size_t kEnd = 64;
  std::uint64_t hash = text.size();
  hash = Mix(hash, HashText(text.substr(0, kEnd)));
  if (text.size() > kEnd) hash = Mix(hash, HashText(text.substr(text.size() - kEnd)));
  return hash;
}

void FingerprintElement(const xml::XMLElement& top, std::vector<std::uint64_t>& parts) {
  std::vector<const xml::XMLElement*> pending{&top};
  while (!pending.empty()) {
    const xml::XMLElement* element = pending.back();
    pending.pop_back();
    std::uint64_t hash = Mix(element->GetId(), HashText(element->GetName()));
    for (const auto& variable : element->GetVariables()) {
      hash = Mix(hash, HashText(variable->GetName()));
      hash = Mix(hash, HashText(variable->GetValue()));
    }
    for (const auto& content : element->GetContents()) {
      hash = Mix(hash, HashTextShape(content->GetText()));
      hash = Mix(hash, static_cast<std::uint64_t>(content->GetPosition()));
    }
    for (const auto& cdata : element->GetCDatas()) hash = Mix(hash, HashTextShape(cdata->GetText()));
    hash = Mix(hash, element->GetChildren().size());
    parts.push_back(hash);
    for (const auto& child : element->GetChildren()) pending.push_back(child.get());
  }
}

}  // namespace

std::string_view MethodName(Method method) {
  switch (method) {
    case Method::kEigenfaces: return "FaceRecognizer.Eigenfaces";
    case Method::kFisherfaces: return "FaceRecognizer.Fisherfaces";
    case Method::kLbph: return "FaceRecognizer.LBPH";
    case Method::kEmbeddings: return "FaceRecognizer.Embeddings";
  }
  return "";
}

std::optional<Method> MethodFromModelName(std::string_view text) {
  for (Method method : kMethods) {
    if (text == ModelNameText(method)) return method;
  }
  if (text == ModelNameText(Method::kEmbeddings)) return Method::kEmbeddings;
  return std::nullopt;
}

cv::Ptr<cv::face::FaceRecognizer> CreateRecognizer(Method method, double threshold) {
  switch (method) {
    case Method::kEigenfaces: return cv::face::EigenFaceRecognizer::create(0, threshold);
    case Method::kFisherfaces: return cv::face::FisherFaceRecognizer::create(0, threshold);
    case Method::kLbph:
      return cv::face::LBPHFaceRecognizer::create(kLbphRadius, kLbphNeighbours, kLbphGrid,
                                                  kLbphGrid, DBL_MAX);
    case Method::kEmbeddings:
      return cv::makePtr<EmbeddingRecognizer>(SharedEmbeddingNetwork().network);
  }
  return {};
}

std::string AccountKey(xml::XMLElement& account) {
  // Read without creating: keys are taken from documents that are never written, too.
  const auto value = [&account](std::string_view name) {
    const auto variable = account.FindVariable(name);
    return variable ? variable->GetValue() : std::string();
  };
  const std::string text = value(config::kDomainAttribute) + "\\" + value(config::kUserAttribute);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key(16, '0');
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[key.size() - 1 - i] = kDigits[(hash >> (4 * i)) & 0xF];
  }
  return key;
}

TrainingSummary TrainModels(xml::XMLDocument& document) {
  TrainingSummary summary;
  xml::XMLElement& users = config::UsersElement(document);
  xml::XMLElement& train = config::TrainElement(document);
  // The last run's descriptors, reused for photographs that did not change.
  const std::shared_ptr<xml::XMLElement> previousEmbeddings = EmbeddingElement(train);
  train.GetChildren().clear();

  try {
    const Samples samples = CollectSamples(users);
    summary.samples = samples.images.size();
    summary.skippedPhotos = samples.skipped;
    const std::string accounts = JoinKeys(AccountKeys(users));
    const double threshold = static_cast<double>(config::AlgorithmThreshold(document));
    for (detail::TrainedMethod& trained :
         detail::TrainOpenCvMethods(samples.images, samples.labels, threshold)) {
      std::optional<xml::XMLElement> element = ModelElement(trained, accounts);
      if (!element) continue;
      train.AddElement(*element);  // the child takes over the element's lists
      summary.trained.push_back(trained.method);
    }
    if (const auto& network = SharedEmbeddingNetwork().network) {
      std::optional<xml::XMLElement> element =
          TrainEmbeddings(*network, users, previousEmbeddings.get());
      if (element) {
        element->FindVariable(kAccountsAttribute, true)->SetValue(accounts);
        train.AddElement(*element);
        summary.trained.push_back(Method::kEmbeddings);
      }
    }
  } catch (const std::bad_alloc&) {
    // Out of memory while collecting: whatever trained stays, the rest is left out.
  }
  return summary;
}

TrainingSummary TrainRecognizers(xml::XMLDocument& document) {
  TrainingSummary summary = TrainModels(document);
  summary.saved = document.Save() == xml::XML_OK;
  return summary;
}

xml::XMLElement ModelToElement(const cv::face::FaceRecognizer& recognizer) {
  // What FaceRecognizer::save writes to a file, written to memory instead.
  cv::FileStorage storage(".xml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
  storage << recognizer.getDefaultName() << "{";
  recognizer.write(storage);
  storage << "}";
  const std::string text = storage.releaseAndGetString();
  xml::XMLDocument model{std::string_view(text)};
  return std::move(model.GetRootElement());
}

void ReadModelElement(const xml::XMLElement& element, cv::face::FaceRecognizer& recognizer) {
  const std::string text = ModelText(element);
  const cv::FileStorage storage(text, cv::FileStorage::READ | cv::FileStorage::MEMORY |
                                          cv::FileStorage::FORMAT_XML);
  if (!storage.isOpened()) throw std::runtime_error("model element not readable");
  recognizer.read(storage.getFirstTopLevelNode());
}

ModelLoad::ModelLoad(xml::XMLDocument& document, int threshold)
    : document_(document), threshold_(threshold) {
  xml::XMLElement& train = config::TrainElement(document);
  for (const auto& child : train.GetChildren()) {
    const std::optional<Method> method =
        MethodFromModelName(child->FindVariable(kModelNameAttribute, true, "")->GetValue());
    if (!method) continue;
    if (method == Method::kEmbeddings && !SharedEmbeddingNetwork().network) continue;
    pending_.push_back({child, *method, nullptr});
  }
  // Face embeddings share their network: Finish reads them on the caller's thread.
  for (Pending& model : pending_) {
    if (model.method == Method::kEmbeddings) continue;
    try {
      reads_.push_back(std::async(std::launch::async, &ModelLoad::Read, std::ref(model), threshold));
    } catch (const std::system_error&) {
      Read(model, threshold);  // no thread to spare: read it here
    }
  }
}

// A read touches its own model element only; a damaged element is left out and the rest load
// as usual.
void ModelLoad::Read(Pending& model, int threshold) noexcept {
  try {
    model.recognizer = ReadModel(*model.element, model.method, threshold);
  } catch (...) {
    model.recognizer = nullptr;
  }
}

ModelLoad::~ModelLoad() {
  for (std::future<void>& done : reads_) {
    if (done.valid()) done.wait();
  }
}

ModelSet ModelLoad::Finish() {
  for (std::future<void>& done : reads_) {
    if (done.valid()) done.get();
  }
  ModelSet models;
  for (Pending& model : pending_) {
    if (model.method == Method::kEmbeddings) Read(model, threshold_);
    if (!model.recognizer) continue;
    try {
      models.push_back(WithConfidence(document_, model.method, std::move(model.recognizer),
                                      AutomaticThreshold(*model.element, model.method),
                                      RecordedAccounts(*model.element)));
    } catch (const std::exception&) {
      // A model element whose thresholds cannot be read is left out like a damaged one.
    }
  }
  pending_.clear();
  return models;
}

ModelSet LoadRecognizers(xml::XMLDocument& document, int threshold) {
  return ModelLoad(document, threshold).Finish();
}

TrainFingerprint FingerprintTrain(const xml::XMLElement& train) {
  TrainFingerprint fingerprint;
  FingerprintElement(train, fingerprint.parts);
  return fingerprint;
}

ModelSet ModelSetCache::Load(xml::XMLDocument& document, int threshold) {
  std::lock_guard lock(mutex_);
  xml::XMLElement& train = config::TrainElement(document);
  // Reading `modelname` may add an empty attribute: do it first so the fingerprint is stable.
  for (const auto& child : train.GetChildren()) child->FindVariable(kModelNameAttribute, true, "");

  TrainFingerprint fingerprint = FingerprintTrain(train);
  if (!fingerprint_ || *fingerprint_ != fingerprint || threshold_ != threshold) {
    ModelSet fresh = LoadRecognizers(document, threshold);
    entries_.clear();
    std::size_t index = 0;
    for (const auto& child : train.GetChildren()) {
      // The loaded models are the readable children in order; match them up by method.
      if (index == fresh.size()) break;
      const auto method = MethodFromModelName(child->GetVariableValue(kModelNameAttribute));
      if (method != fresh[index].method) continue;
      entries_.push_back({fresh[index].method, fresh[index].recognizer,
                          AutomaticThreshold(*child, fresh[index].method), RecordedAccounts(*child)});
      ++index;
    }
    fingerprint_ = std::move(fingerprint);
    threshold_ = threshold;
    return fresh;
  }
  ModelSet models;
  models.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    models.push_back(WithConfidence(document, entry.method, entry.recognizer,
                                    entry.automaticThreshold, entry.accounts));
  }
  return models;
}

void ModelSetCache::Clear() {
  std::lock_guard lock(mutex_);
  fingerprint_.reset();
  entries_.clear();
}

}  // namespace orvane::recognition
