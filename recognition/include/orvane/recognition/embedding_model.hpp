#pragma once
// The face-embedding recognition method (method 4): one descriptor per photograph of every
// enabled account, and a face is the account of the nearest descriptor when that lies within
// the acceptance threshold.
//
// Its model element in `train` is written like the recognisers' (an OpenCV storage document
// with `modelname` "4" and `autoconfidence`, the threshold measured in training); readers that
// know only "1", "2" and "3" skip it. It holds, per photograph, the account's 1-based position
// in `users`, the descriptor and the SHA-256 of the photograph's stored bytes, so that a later
// training run reuses the descriptors of photographs that did not change. It also names the
// chip geometry and the network it was computed with; an element made with another is not
// loaded (training makes it anew).
#include <orvane/recognition/embedding.hpp>
#include <orvane/recognition/thresholds.hpp>
#include <orvane/xml/xml.hpp>

#include <opencv2/core.hpp>
#include <opencv2/face.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::recognition {

// The acceptance threshold when the photographs cannot tell, and the bound training never
// goes above. See embedding_model.cpp for how it was validated.
inline constexpr double kEmbeddingReferenceThreshold = 0.36;

// The network's input for a face image (as DetectFace gives it, the detector's box): the
// centre of the box, scaled to 150 x 150 and given three channels (R, G, B; a grey face in
// all three). Every stored photograph and every camera face goes through this one function.
cv::Mat EmbeddingChip(const cv::Mat& face);

// The recogniser of method 4. `predict` reports every stored descriptor's distance to the
// face's descriptor, so a collector with the model's threshold (the plain predict) answers
// the nearest account within it, or -1. Without a network it is empty and answers nobody.
class EmbeddingRecognizer : public cv::face::FaceRecognizer {
 public:
  explicit EmbeddingRecognizer(std::shared_ptr<const EmbeddingNetwork> network);

  // Computes a descriptor for every face image (no cache).
  void train(cv::InputArrayOfArrays faces, cv::InputArray labels) override;
  void predict(cv::InputArray face, cv::Ptr<cv::face::PredictCollector> collector) const override;
  void write(cv::FileStorage& storage) const override;
  // Throws cv::Exception for an element that is damaged or made with another chip or network.
  void read(const cv::FileNode& node) override;
  bool empty() const override;
  cv::String getDefaultName() const override { return "opencv_face_embeddings"; }
  double getThreshold() const override { return threshold_; }
  void setThreshold(double value) override { threshold_ = value; }

  struct Sample {
    int label = 0;
    Descriptor descriptor{};
    std::string photo;  // SHA-256 of the photograph's bytes (hex); empty when unknown
  };
  const std::vector<Sample>& Samples() const { return samples_; }
  void SetSamples(std::vector<Sample> samples) { samples_ = std::move(samples); }
  const EmbeddingNetwork* Network() const { return network_.get(); }

 private:
  std::shared_ptr<const EmbeddingNetwork> network_;
  std::vector<Sample> samples_;
  double threshold_ = kEmbeddingReferenceThreshold;
};

// What training does for method 4: the model element (with `modelname` "4" and, where the
// photographs tell, `autoconfidence`) from the photographs of every enabled account of
// `users`, reusing the descriptors of `previous` (the element of the last run, or null) for
// photographs whose bytes are unchanged. Nothing when no photograph gives a descriptor.
std::optional<xml::XMLElement> TrainEmbeddings(const EmbeddingNetwork& network, xml::XMLElement& users,
                                               const xml::XMLElement* previous);

// Held-out distances of the stored descriptors: for each photograph of an account with two or
// more, the nearest other photograph of the same account; for each photograph, the nearest
// photograph of another account. Copies of one photograph (distance 0) are not counted.
HoldOutDistances EmbeddingHoldOutDistances(const std::vector<EmbeddingRecognizer::Sample>& samples);

// The acceptance threshold for these distances, or nothing when no other account is enrolled.
std::optional<double> DeriveEmbeddingThreshold(const HoldOutDistances& distances);

// The threshold stored on a face-embedding element (`autoconfidence`): a number above 0, and
// never above the reference (a looser value in a file is taken as the reference); nothing when
// it is missing or not a number.
std::optional<double> MeasuredEmbeddingThreshold(const xml::XMLElement& model);

// ---- The `method` setting -------------------------------------------------------------------

// Whether method 4 can run here (its model files load), and if not, why.
struct EmbeddingAvailability {
  bool available = false;
  std::string reason;  // empty when available
};
EmbeddingAvailability CheckEmbeddingAvailability();

// Whether `train` holds a face-embedding element that loads: written with today's chip and
// network, undamaged, with at least one descriptor. The network itself is not needed for this.
bool TrainHoldsEmbeddings(xml::XMLDocument& document);

// Whether the stored `method` is blank (missing, empty or only spaces).
bool MethodSettingBlank(xml::XMLDocument& document);

// The recognition method in effect, and for a blank `method` why it does not mean 4.
struct MethodInEffect {
  int method = 0;
  bool blank = false;  // `method` is blank
  std::string reason;  // blank but not 4: why (the model is unavailable, or `train` lacks it)
};
MethodInEffect RecognitionMethodInEffect(xml::XMLDocument& document);

// The recognition method in effect: the stored `method` when it holds a number; a blank or
// missing `method` means 4 where the last training made face-embedding descriptors and the
// network loads, and 0 (all of the other methods) elsewhere, so that a blank never chooses a
// method that can answer nobody. The settings, the camera test, orvanectl and the logon module
// all take the method from here.
int EffectiveRecognitionMethod(xml::XMLDocument& document);

}  // namespace orvane::recognition
