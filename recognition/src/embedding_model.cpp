#include <orvane/recognition/embedding_model.hpp>

#include <orvane/config/config.hpp>
#include <orvane/recognition/face_detector.hpp>
#include <orvane/recognition/models.hpp>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <map>
#include <new>

namespace orvane::recognition {

namespace {

// ---- The chip -------------------------------------------------------------------------------
//
// Stored photographs are the detector's box only (DetectFace's 100 x 100 crop), so the chip is
// cut from inside that box; a wider chip would need picture outside it, which no stored
// photograph has. Widening does not pay anyway: on the Yale faces (162 detected faces, every
// pair of photographs), the share of same-person pairs and of different-person pairs within
// 0.40 were
//
//   chip                                       same     different
//   centre 90 % of the box                     64 %     0.11 %
//   the whole box                              58 %     0.15 %
//   box widened to 1.18 x with picture around  54 %     0.16 %   (cut from the full photograph)
//   box widened to 1.18 x, edges repeated      49 %     0.20 %
//
// The network looks at the inner face; the Haar box's margins of hair, ears and background add
// variation rather than identity. Between 75 % and 90 % of the box, the decision itself
// (nearest of the enrolled photographs, below the threshold; splits of 1, 5 and 10 enrolled
// people with 6 photographs each) did best with 80 %: see the threshold below. Equalising the
// histogram, CLAHE and averaging with the mirrored chip were tried too and did worse.
constexpr double kChipShare = 0.80;

// Bumped whenever the chip geometry changes: descriptors of another chip are not comparable.
constexpr int kChipVersion = 1;

// ---- The acceptance threshold ---------------------------------------------------------------
//
// The reference kEmbeddingReferenceThreshold (0.36) was validated on the Yale faces as
// `orvanectl eval --photos 6` measures it: 1, 5 and 10 enrolled people, everybody else a
// stranger, a face accepted when its nearest enrolled photograph lies below the threshold.
//
//   threshold   own photographs accepted (1 / 5 / 10)   strangers' photographs accepted
//   0.34        75 / 86 / 86 %                           0 / 0 / 0 %
//   0.35       100 / 93 / 91 %                           0 / 0 / 0 %
//   0.36       100 / 93 / 93 %                           0 / 0 / 0 %
//   0.37       100 / 93 / 95 %                           0 / 0.8 / 1.7 %
//   0.40       100 / 96 / 98 %                           0 / 3.4 / 6.8 %
//
// with no photograph ever accepted as a wrong account. 0.36 is the loosest value at which no
// stranger got in; the nearest stranger came to 0.360 (two young men of similar looks), so it
// leaves no room to spare and is not to be raised. dlib's figure 0.6 for colour photographs of
// the web is far too loose for small grey faces (a fifth to a half of strangers got in).
//
// The installation's own photographs can only make it stricter: the closest 5 % of distances
// between photographs of different enrolled accounts, less a margin, bound how near another
// face may come. It never goes below kLowestThreshold, where owners would hardly be recognised.
constexpr double kOtherQuantile = 0.05;
constexpr double kOtherMargin = 0.95;
constexpr double kLowestThreshold = 0.30;

constexpr std::string_view kModelName = "4";
// Photograph hashes are stored behind a word, so that OpenCV writes them as plain words (a text
// that starts with a digit would be quoted, and the quotes do not survive the document's
// escaping).
constexpr std::string_view kPhotoPrefix = "sha256_";
constexpr std::string_view kDisabledAttribute = "disabled";
constexpr std::string_view kBitmapsElement = "bitmaps";

// The network's identity as stored with the descriptors.
std::string NetworkName() { return std::string(ORVANE_EMBEDDING_SHARD_SHA256).substr(0, 16); }

// Descriptors of the previous training run by photograph hash.
std::map<std::string, Descriptor> PreviousDescriptors(const xml::XMLElement* previous) {
  std::map<std::string, Descriptor> known;
  if (previous == nullptr) return known;
  try {
    EmbeddingRecognizer old(nullptr);
    ReadModelElement(*previous, old);
    for (const auto& sample : old.Samples()) {
      if (!sample.photo.empty()) known.emplace(sample.photo, sample.descriptor);
    }
  } catch (const std::exception&) {
    // A damaged or outdated element: every descriptor is computed anew.
  }
  return known;
}

}  // namespace

cv::Mat EmbeddingChip(const cv::Mat& face) {
  if (face.empty() || face.depth() != CV_8U || (face.channels() != 1 && face.channels() != 3)) {
    CV_Error(cv::Error::StsBadArg, "a face image is 8-bit grey or colour");
  }
  const int cutX = static_cast<int>(std::lround(face.cols * (1.0 - kChipShare) / 2));
  const int cutY = static_cast<int>(std::lround(face.rows * (1.0 - kChipShare) / 2));
  const cv::Mat centre = face(cv::Rect(cutX, cutY, face.cols - 2 * cutX, face.rows - 2 * cutY));
  cv::Mat resized;
  cv::resize(centre, resized, cv::Size(kChipSize, kChipSize), 0, 0, cv::INTER_LINEAR);
  cv::Mat chip;
  cv::cvtColor(resized, chip, face.channels() == 1 ? cv::COLOR_GRAY2RGB : cv::COLOR_BGR2RGB);
  return chip;
}

EmbeddingRecognizer::EmbeddingRecognizer(std::shared_ptr<const EmbeddingNetwork> network)
    : network_(std::move(network)) {}

void EmbeddingRecognizer::train(cv::InputArrayOfArrays faces, cv::InputArray labels) {
  if (network_ == nullptr) CV_Error(cv::Error::StsError, "the face-embedding model is not available");
  std::vector<cv::Mat> images;
  faces.getMatVector(images);
  const cv::Mat labelMat = labels.getMat();
  if (labelMat.total() != images.size() || labelMat.type() != CV_32SC1) {
    CV_Error(cv::Error::StsBadArg, "one label per face is needed");
  }
  std::vector<Sample> samples;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const Descriptor descriptor = network_->Compute(EmbeddingChip(images[i]));
    samples.push_back({labelMat.at<int>(static_cast<int>(i)), descriptor, {}});
  }
  samples_ = std::move(samples);
}

void EmbeddingRecognizer::predict(cv::InputArray face, cv::Ptr<cv::face::PredictCollector> collector) const {
  if (network_ == nullptr || samples_.empty()) {
    CV_Error(cv::Error::StsError, "the face-embedding model is not available or not trained");
  }
  const Descriptor descriptor = network_->Compute(EmbeddingChip(face.getMat()));
  collector->init(samples_.size());
  for (const Sample& sample : samples_) {
    if (!collector->collect(sample.label, DescriptorDistance(sample.descriptor, descriptor))) break;
  }
}

void EmbeddingRecognizer::write(cv::FileStorage& storage) const {
  cv::Mat labels(static_cast<int>(samples_.size()), 1, CV_32S);
  cv::Mat descriptors(static_cast<int>(samples_.size()), kDescriptorSize, CV_32F);
  for (std::size_t i = 0; i < samples_.size(); ++i) {
    labels.at<int>(static_cast<int>(i)) = samples_[i].label;
    std::copy(samples_[i].descriptor.begin(), samples_[i].descriptor.end(),
              descriptors.ptr<float>(static_cast<int>(i)));
  }
  storage << "chip" << kChipVersion;
  storage << "network" << NetworkName();
  storage << "labels" << labels;
  storage << "descriptors" << descriptors;
  storage << "photos" << "[";
  for (const Sample& sample : samples_) storage << std::string(kPhotoPrefix) + sample.photo;
  storage << "]";
}

void EmbeddingRecognizer::read(const cv::FileNode& node) {
  if (static_cast<int>(node["chip"]) != kChipVersion ||
      static_cast<std::string>(node["network"]) != NetworkName()) {
    CV_Error(cv::Error::StsBadArg, "the descriptors were made with another chip or network");
  }
  cv::Mat labels;
  cv::Mat descriptors;
  node["labels"] >> labels;
  node["descriptors"] >> descriptors;
  const cv::FileNode photos = node["photos"];
  if (descriptors.empty() || descriptors.type() != CV_32F || descriptors.cols != kDescriptorSize ||
      labels.type() != CV_32S || labels.total() != static_cast<std::size_t>(descriptors.rows) ||
      !cv::checkRange(descriptors)) {
    CV_Error(cv::Error::StsBadArg, "the face-embedding model element is damaged");
  }
  std::vector<Sample> samples(static_cast<std::size_t>(descriptors.rows));
  for (int i = 0; i < descriptors.rows; ++i) {
    Sample& sample = samples[static_cast<std::size_t>(i)];
    sample.label = labels.at<int>(i);
    std::copy_n(descriptors.ptr<float>(i), kDescriptorSize, sample.descriptor.begin());
    std::string photo;
    if (photos.isSeq() && static_cast<std::size_t>(i) < photos.size() && photos[i].isString()) {
      photo = photos[i].string();
    } else if (photos.isString() && descriptors.rows == 1) {
      photo = photos.string();  // OpenCV's XML reads a list of one text as the text
    }
    if (photo.starts_with(kPhotoPrefix)) sample.photo = photo.substr(kPhotoPrefix.size());
  }
  samples_ = std::move(samples);
}

bool EmbeddingRecognizer::empty() const { return samples_.empty(); }

HoldOutDistances EmbeddingHoldOutDistances(const std::vector<EmbeddingRecognizer::Sample>& samples) {
  HoldOutDistances distances;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    double own = DBL_MAX;
    double other = DBL_MAX;
    for (std::size_t j = 0; j < samples.size(); ++j) {
      if (i == j) continue;
      const double distance = DescriptorDistance(samples[i].descriptor, samples[j].descriptor);
      if (distance <= 0.0) continue;
      double& nearest = samples[i].label == samples[j].label ? own : other;
      nearest = std::min(nearest, distance);
    }
    if (own < DBL_MAX) distances.own.push_back(own);
    if (other < DBL_MAX) distances.other.push_back(other);
  }
  return distances;
}

std::optional<double> DeriveEmbeddingThreshold(const HoldOutDistances& distances) {
  if (distances.other.empty()) return std::nullopt;
  const double others = kOtherMargin * Quantile(distances.other, kOtherQuantile);
  const double threshold = std::clamp(others, kLowestThreshold, kEmbeddingReferenceThreshold);
  return std::floor(threshold * 1000.0) / 1000.0;
}

std::optional<xml::XMLElement> TrainEmbeddings(const EmbeddingNetwork& network, xml::XMLElement& users,
                                               const xml::XMLElement* previous) {
  const std::map<std::string, Descriptor> known = PreviousDescriptors(previous);
  std::vector<EmbeddingRecognizer::Sample> samples;
  int position = 0;
  for (const auto& account : users.GetChildren()) {
    ++position;
    if (account->FindVariable(kDisabledAttribute, true, "")->GetValueInt() == 1) continue;
    for (const auto& photo : account->FindElement(kBitmapsElement, true)->GetChildren()) {
      const auto& contents = photo->GetContents();
      if (contents.empty()) continue;
      const std::vector<unsigned char> bytes = contents.front()->GetBinaryValue();
      const std::string hash = Sha256Hex(bytes);
      if (const auto found = known.find(hash); found != known.end() && !hash.empty()) {
        samples.push_back({position, found->second, hash});
        continue;
      }
      const cv::Mat image = DecodeGrayscaleImage(bytes);
      if (image.empty()) continue;
      try {
        samples.push_back({position, network.Compute(EmbeddingChip(image)), hash});
      } catch (const cv::Exception&) {
        // A photograph the network cannot take is left out, as one that does not decode.
      }
    }
  }
  if (samples.empty()) return std::nullopt;

  auto recognizer = cv::makePtr<EmbeddingRecognizer>(nullptr);
  const std::optional<double> threshold = DeriveEmbeddingThreshold(EmbeddingHoldOutDistances(samples));
  recognizer->SetSamples(std::move(samples));
  try {
    xml::XMLElement element = ModelToElement(*recognizer);
    element.FindVariable(kModelNameAttribute, true)->SetValue(kModelName);
    if (threshold) {
      char text[32];
      std::snprintf(text, sizeof text, "%.3f", *threshold);
      element.FindVariable(kAutoConfidenceAttribute, true)->SetValue(text);
    }
    return element;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

std::optional<double> MeasuredEmbeddingThreshold(const xml::XMLElement& model) {
  for (const auto& variable : model.GetVariables()) {
    if (variable->GetName() != kAutoConfidenceAttribute) continue;
    const std::string& text = variable->GetValue();
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0.0) {
      return std::nullopt;
    }
    return std::min(value, kEmbeddingReferenceThreshold);
  }
  return std::nullopt;
}

EmbeddingAvailability CheckEmbeddingAvailability() {
  if (!EmbeddingModelInstalled()) {
    return {false, "the face-embedding model is not installed in " + EmbeddingModelFolder().string()};
  }
  const EmbeddingNetwork::Loaded& loaded = SharedEmbeddingNetwork();
  if (!loaded.network) return {false, loaded.error};
  return {true, {}};
}

bool TrainHoldsEmbeddings(xml::XMLDocument& document) {
  for (const auto& child : config::TrainElement(document).GetChildren()) {
    const auto name = child->FindVariable(kModelNameAttribute);
    if (!name || MethodFromModelName(name->GetValue()) != Method::kEmbeddings) continue;
    try {
      EmbeddingRecognizer recognizer(nullptr);
      ReadModelElement(*child, recognizer);
      return !recognizer.empty();
    } catch (const std::exception&) {
      return false;  // LoadRecognizers leaves such an element out as well
    }
  }
  return false;
}

bool MethodSettingBlank(xml::XMLDocument& document) {
  return config::RawSetting(document, config::Setting::kMethod).find_first_not_of(" \t\r\n") ==
         std::string::npos;
}

MethodInEffect RecognitionMethodInEffect(xml::XMLDocument& document) {
  if (!MethodSettingBlank(document)) return {config::RecognitionMethod(document), false, {}};
  // The network is loaded only when the descriptors are there to be compared with.
  const bool trained = TrainHoldsEmbeddings(document);
  if (!trained && EmbeddingModelInstalled()) {
    return {0, true,
            "the last training left no usable face-embedding descriptors; training again makes them"};
  }
  EmbeddingAvailability availability = CheckEmbeddingAvailability();
  if (!availability.available) return {0, true, std::move(availability.reason)};
  return {static_cast<int>(Method::kEmbeddings), true, {}};
}

int EffectiveRecognitionMethod(xml::XMLDocument& document) {
  return RecognitionMethodInEffect(document).method;
}

}  // namespace orvane::recognition
