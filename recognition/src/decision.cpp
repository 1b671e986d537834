#include <orvane/recognition/decision.hpp>

#include "evaluation.hpp"

#include <orvane/config/config.hpp>
#include <orvane/recognition/embedding_model.hpp>

#include <cstddef>

namespace orvane::recognition {

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The account at label `label` (1-based), or nullptr when the label names none.
const AccountInfo* AccountAt(const std::vector<AccountInfo>& accounts, int label) {
  if (label < 1 || static_cast<std::size_t>(label - 1) >= accounts.size()) return nullptr;
  return &accounts[static_cast<std::size_t>(label - 1)];
}

detail::LabelFilter MakeFilter(const TileFilter& tile, const std::vector<AccountInfo>& accounts) {
  if (tile.mode == 1) {
    // One tile per account: another registered account's face is left to its own tile.
    return [&tile, &accounts](int label) {
      const AccountInfo* account = AccountAt(accounts, label);
      return account == nullptr || SameAccountName(account->user, tile.tileUser);
    };
  }
  if (tile.mode == 0) {
    // The shared tile: each account only where it may log on with its face.
    return [&tile, &accounts](int label) {
      const AccountInfo* account = AccountAt(accounts, label);
      if (account == nullptr) return true;
      if (account->application == 0 && tile.credentialDialog) return false;
      if (account->application == 1 && !tile.credentialDialog) return false;
      return true;
    };
  }
  return {};
}

}  // namespace

bool SameAccountName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::vector<AccountInfo> ReadAccountInfos(xml::XMLDocument& document) {
  std::vector<AccountInfo> accounts;
  for (const auto& child : config::UsersElement(document).GetChildren()) {
    const config::AccountRecord record = config::ReadAccount(*child);
    accounts.push_back({record.user, record.application, record.IsDisabled()});
  }
  return accounts;
}

DecisionSettings ReadDecisionSettings(xml::XMLDocument& document) {
  DecisionSettings settings;
  settings.acceptance.similarity = config::SimilarityThreshold(document);
  settings.acceptance.confidenceOn = config::ConfidenceTestOn(document);
  settings.method = EffectiveRecognitionMethod(document);
  return settings;
}

FaceAnswers AnswerFace(const cv::Mat& face, const ModelSet& models, const DecisionSettings& settings) {
  FaceAnswers answers;
  answers.labels.assign(models.size(), kNoMatch);
  auto run = [&](std::vector<std::size_t> which) {
    const std::vector<Answer> found = detail::EvaluateModels(models, which, face, settings.acceptance,
                                                             ConfidenceTest::kSwitched);
    for (std::size_t i = 0; i < which.size(); ++i) answers.labels[which[i]] = found[i].label;
  };
  // The face-embedding model follows the OpenCV recognisers and takes part only in method 4, so
  // methods 0 to 3 see the same models at the same positions as without it.
  const auto isEmbedding = [&](std::size_t i) { return models[i].method == Method::kEmbeddings; };
  if (settings.method >= 1 && settings.method <= 3) {
    // Only the model at that position counts.
    const auto index = static_cast<std::size_t>(settings.method - 1);
    if (index < models.size() && !isEmbedding(index)) run({index});
  } else if (settings.method == 0) {
    // All models at once: they run side by side, which is quicker than waiting for the first
    // two to see whether the third is needed (with the default thresholds it always is).
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < models.size(); ++i) {
      if (!isEmbedding(i)) all.push_back(i);
    }
    run(all);
  } else if (settings.method == static_cast<int>(Method::kEmbeddings)) {
    for (std::size_t i = 0; i < models.size(); ++i) {
      if (isEmbedding(i)) {
        run({i});
        break;
      }
    }
  }
  return answers;
}

Decision DecideForTile(const FaceAnswers& answers, const DecisionSettings& settings,
                       const std::vector<AccountInfo>& accounts, const TileFilter& tile) {
  Decision decision;
  decision.labels = answers.labels;
  // The filter sits between a model's confidence test and its similarity test, and rejecting
  // there gives kNoMatch: a label that passed both tests stays exactly when the filter keeps
  // it, and a kNoMatch stays kNoMatch whatever the filter says.
  if (const detail::LabelFilter filter = MakeFilter(tile, accounts)) {
    for (int& label : decision.labels) {
      if (label != kNoMatch && !filter(label)) label = kNoMatch;
    }
  }
  decision.combined = CombinePredictions(decision.labels, settings.method, accounts.size());
  if (decision.combined >= 0 && static_cast<std::size_t>(decision.combined) < accounts.size() &&
      !accounts[static_cast<std::size_t>(decision.combined)].disabled) {
    decision.account = decision.combined;
  }
  return decision;
}

Decision DecideFace(const cv::Mat& face, const ModelSet& models, const DecisionSettings& settings,
                    const std::vector<AccountInfo>& accounts, const TileFilter& tile) {
  return DecideForTile(AnswerFace(face, models, settings), settings, accounts, tile);
}

}  // namespace orvane::recognition
