/*
 * Turns each child of `users` into an AccountRecord and counts where accounts may use face logon.
 * Reading goes through ReadAccount and AccountBitmaps, which add missing attributes and `bitmaps`
 * to the document, so a later save writes them.
 */
#include <orvane/config/accounts.hpp>

#include <orvane/config/settings.hpp>

namespace orvane::config {

AccountRecord ReadAccount(xml::XMLElement& account) {
  AccountRecord record;
  record.user = account.GetVariableValue(kUserAttribute);
  record.domain = account.GetVariableValue(kDomainAttribute);
  record.password = account.GetVariableValue(kPasswordAttribute);
  record.disabled = xml::ReadIntPercentI(account.GetVariableValue(kDisabledAttribute));
  record.application = xml::ReadIntPercentI(account.GetVariableValue(kApplicationAttribute));
  record.failed = xml::ReadIntPercentI(account.GetVariableValue(kFailedAttribute));
  // AccountBitmaps creates an empty `bitmaps` when it is missing, so a record without one reads 0
  // photographs.
  record.photographs = AccountBitmaps(account).GetChildren().size();
  return record;
}

xml::XMLElement& AccountBitmaps(xml::XMLElement& account) {
  return *account.FindElement(kBitmapsElement, true);
}

std::size_t AccountCount(xml::XMLDocument& document) {
  return UsersElement(document).GetChildren().size();
}

std::shared_ptr<xml::XMLElement> AccountByLabel(xml::XMLDocument& document, long long label) {
  const auto& accounts = UsersElement(document).GetChildren();
  // Labels are 1-based. With 3 accounts, label 3 gives index 2 and label 4 gives nullptr; the
  // unsigned cast is done only after ruling out values below 1.
  if (label < 1 || static_cast<unsigned long long>(label) > accounts.size()) return nullptr;
  return accounts[static_cast<std::size_t>(label - 1)];
}

std::string_view ScenarioText(int application) {
  if (application == kBothPlaces) return "Login + UI";
  if (application == kCredentialDialogOnly) return "UI";
  return "Login";
}

void CountScenario(ScenarioCounts& counts, int application) {
  // Value 2 counts for both places, 1 only for ui, and 0 or any other value (e.g. 5) only for
  // logon.
  if (application == kBothPlaces || application == kCredentialDialogOnly) ++counts.ui;
  if (application != kCredentialDialogOnly) ++counts.logon;
}

ScenarioCounts CountScenarios(xml::XMLDocument& document) {
  ScenarioCounts counts;
  for (const auto& child : UsersElement(document).GetChildren()) {
    // Disabled accounts are counted too.
    CountScenario(counts, ReadAccount(*child).application);
  }
  return counts;
}

}  // namespace orvane::config
