/*
 * Backs the management application's account edits. SaveAccountEdit stores credentials on a copy
 * in a scratch document, and only after Saved does it move attributes, photographs and the credui
 * setting into the real document. RemoveAccountAndRetrain deletes and retrains in one call.
 * StoredPhotos reads a record's photographs back, and AddAllLocalUsers adds records for the
 * platform's local accounts.
 */
#include "account_changes.hpp"

#include <orvane/config/config.hpp>
#include <orvane/platform/accounts.hpp>

namespace orvane::app {

std::vector<Photo> StoredPhotos(xml::XMLElement& account) {
  std::vector<Photo> photos;
  for (const auto& b : config::AccountBitmaps(account).GetChildren()) {
    // A bitmap with no content node or with empty bytes is skipped, so the result can be shorter
    // than the bitmap list.
    if (b->GetContents().empty()) continue;
    Photo bytes = b->GetContents().front()->GetBinaryValue();
    if (!bytes.empty()) photos.push_back(std::move(bytes));
  }
  return photos;
}

namespace {

void CopyAttributes(const xml::XMLElement& from, xml::XMLElement& to) {
  for (const auto& variable : from.GetVariables()) {
    // Copies by name, creating attributes the target lacks; attributes only the target has are
    // kept.
    to.FindVariable(variable->GetName(), true)->SetValue(variable->GetValue());
  }
}

void ReplacePhotos(xml::XMLElement& account, const std::vector<Photo>& photos) {
  xml::XMLElement& bitmaps = config::AccountBitmaps(account);
  bitmaps.GetChildren().clear();
  for (const Photo& photo : photos) {
    bitmaps.AddElement(config::kBitmapElement)->AddContent("", 0)->SetBinaryValue(photo);
  }
}

}  // namespace

credentials::SaveCredentialsResult SaveAccountEdit(
    xml::XMLDocument& document, xml::XMLElement* account, const credentials::AccountEntry& entry,
    const std::vector<Photo>& photos, const credentials::SaveConfirmation& confirm,
    const credentials::CredentialVerifier& verify) {
  // The scratch document lets SaveAccountCredentials write the record and credui without touching
  // the real document until the result is Saved.
  xml::XMLDocument scratch;
  const auto copy = config::UsersElement(scratch).AddElement(config::kAccountElement);
  if (account != nullptr) CopyAttributes(*account, *copy);
  const credentials::SaveCredentialsResult result =
      credentials::SaveAccountCredentials(scratch, *copy, entry, confirm, verify);
  if (result != credentials::SaveCredentialsResult::Saved) return result;

  // Here credui can only be raised to 1; any other scratch value is not copied.
  if (config::ReadSetting(scratch, config::Setting::kCredUi) == 1) {
    config::StoreSetting(document, config::Setting::kCredUi, 1);
  }
  xml::XMLElement* target = account;
  // A new record is appended only now, after success, so a refused save adds nothing.
  if (target == nullptr) {
    target = config::UsersElement(document).AddElement(config::kAccountElement).get();
  }
  CopyAttributes(*copy, *target);
  ReplacePhotos(*target, photos);
  return result;
}

recognition::TrainingSummary RemoveAccountAndRetrain(xml::XMLDocument& document,
                                                     std::size_t position) {
  xml::XMLElement& users = config::UsersElement(document);
  // An out-of-range position returns a default summary without changing or training anything.
  if (position >= users.GetChildren().size()) return {};
  users.RemoveElement(users.GetChildren()[position].get());
  return recognition::TrainRecognizers(document);
}

std::size_t AddAllLocalUsers(xml::XMLDocument& document) {
  return credentials::AddAllUsers(document, platform::LocalAccountList());
}

}  // namespace orvane::app
