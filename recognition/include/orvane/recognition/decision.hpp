#pragma once
// The decision for one camera face: the rule the logon module applies for each of its tiles,
// and that the camera test and `orvanectl eval` share. Per model: predict, the switched
// confidence test, the tile's filter, the similarity test; then the answers are combined by the
// recognition method, and a disabled account is refused.
#include <orvane/recognition/models.hpp>
#include <orvane/recognition/prediction.hpp>
#include <orvane/xml/xml.hpp>

#include <opencv2/core.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::recognition {

// What the rule needs to know about one account (a child of `users`, in order).
struct AccountInfo {
  std::string user;      // `u`
  int application = 0;   // `application` ("%i"): 0 logon screen only, 1 credential dialog only
  bool disabled = false; // `disabled` ("%i") is 1
};
std::vector<AccountInfo> ReadAccountInfos(xml::XMLDocument& document);

// The tile a face is recognised for.
struct TileFilter {
  // `install` `mode`: 1 one tile per account (only that account is accepted), 0 one shared tile
  // (each account only in its own scenario); any other value filters nothing.
  int mode = -1;
  // mode 1: the account name the tile stands for (compared ignoring ASCII case).
  std::string tileUser;
  // mode 0: the tile serves the credential dialog rather than the logon screen.
  bool credentialDialog = false;

  static TileFilter None() { return {}; }
  static TileFilter SharedTile(bool credentialDialog) { return {0, {}, credentialDialog}; }
  static TileFilter AccountTile(std::string user) { return {1, std::move(user), false}; }
};

// The settings the rule reads from `config`.
struct DecisionSettings {
  AcceptanceSettings acceptance;  // `sim` (D) and `confidencetext`
  int method = 0;                 // `method` (EffectiveRecognitionMethod: blank means 4 or 0)
};
DecisionSettings ReadDecisionSettings(xml::XMLDocument& document);

struct Decision {
  std::vector<int> labels;  // the per-model labels after every test (kNoMatch where not run)
  int combined = -1;        // CombinePredictions' answer
  int account = -1;         // the accepted account's 0-based position, or -1
  bool Accepted() const { return account >= 0; }
};

// Decides which account `face` shows for `tile`, or none. With a single method (1..3) only
// the model at that position runs (and with 4 only the face-embedding model) (the others' labels read kNoMatch); the result is the same
// as running all of them.
Decision DecideFace(const cv::Mat& face, const ModelSet& models, const DecisionSettings& settings,
                    const std::vector<AccountInfo>& accounts, const TileFilter& tile);

// The same decision in two steps, for several tiles asking about one face: the models answer
// once, without a tile's filter, and each tile's decision follows from those answers alone.
// A tile's filter only ever turns a label into kNoMatch, and whether it does depends on the
// label only, so DecideForTile(AnswerFace(face, ...), ...) equals DecideFace(face, ...) for
// every tile. Both steps must be given the same settings.
struct FaceAnswers {
  std::vector<int> labels;  // per model, after the confidence and similarity tests
};
FaceAnswers AnswerFace(const cv::Mat& face, const ModelSet& models, const DecisionSettings& settings);
Decision DecideForTile(const FaceAnswers& answers, const DecisionSettings& settings,
                       const std::vector<AccountInfo>& accounts, const TileFilter& tile);

// Whether two account names are equal ignoring ASCII case, as the per-account tile compares.
bool SameAccountName(std::string_view a, std::string_view b);

}  // namespace orvane::recognition
