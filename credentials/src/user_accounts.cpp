/*
 * Writes one account's logon settings into an XML configuration document, and adds account
 * elements for local users not yet listed. SaveAccountCredentials first records the scenario and
 * the failure flag. It may then stop for a confirmation when verification fails, and only after
 * that stores the protected password, user, domain and disabled flag. AddAllUsers compares names
 * without regard to case.
 */
#include <orvane/credentials/user_accounts.hpp>

#include <orvane/config/config.hpp>
#include <orvane/credentials/password_protection.hpp>
#include <orvane/credentials/secret_text.hpp>
#include <orvane/platform/accounts.hpp>

#include <algorithm>
#include <vector>

namespace orvane::credentials {
namespace {

void SetInt(xml::XMLElement& element, std::string_view name, int value) {
  element.FindVariable(name, true)->SetValueInt(value);
}

void SetText(xml::XMLElement& element, std::string_view name, std::string_view value) {
  element.FindVariable(name, true)->SetValue(value);
}

// Any other value, including unknown numbers, is stored as kLogonScreenOnly.
int NormalisedScenario(int scenario) {
  return (scenario == config::kCredentialDialogOnly || scenario == config::kBothPlaces)
             ? scenario
             : config::kLogonScreenOnly;
}

}  // namespace

SaveCredentialsResult SaveAccountCredentials(xml::XMLDocument& document, xml::XMLElement& account,
                                             const AccountEntry& entry,
                                             const SaveConfirmation& confirm,
                                             const CredentialVerifier& verify) {
  const UserCredentials& credentials = entry.credentials;
  const int scenario = NormalisedScenario(entry.scenario);
  SetInt(account, config::kApplicationAttribute, scenario);
  if (scenario != config::kLogonScreenOnly) {
    config::StoreSetting(document, config::Setting::kCredUi, 1);
  }
  // Reset before verification, so a save that passes leaves it at 0.
  SetInt(account, config::kFailedAttribute, 0);

  if (!entry.disabled) {
    // An empty verifier counts as a failed verification. Disabled accounts skip verification, and
    // failure is ignored for the credential-dialog-only scenario.
    const bool verified = verify && verify(credentials.domain, credentials.user_name,
                                           credentials.password);
    if (!verified && scenario != config::kCredentialDialogOnly) {
      SetInt(account, config::kFailedAttribute, 1);
      // Returning here keeps the scenario and the failure flag of 1 already written, but stores no
      // password, user or domain.
      if (!confirm || !confirm()) return SaveCredentialsResult::NotConfirmed;
    }
  }

  const auto blob = ProtectPassword(credentials.password);
  if (!blob) return SaveCredentialsResult::ProtectionFailed;
  account.FindVariable(config::kPasswordAttribute, true)->SetBinaryValue(*blob);
  // User and domain are stored only up to their first NUL.
  SetText(account, config::kUserAttribute, xml::Utf16ToUtf8(UpToNul(credentials.user_name)));
  SetText(account, config::kDomainAttribute, xml::Utf16ToUtf8(UpToNul(credentials.domain)));
  SetInt(account, config::kDisabledAttribute, entry.disabled ? 1 : 0);
  return SaveCredentialsResult::Saved;
}

std::size_t AddAllUsers(xml::XMLDocument& document, std::span<const std::string> local_accounts) {
  std::vector<std::string> missing(local_accounts.begin(), local_accounts.end());
  xml::XMLElement& users = config::UsersElement(document);
  for (const auto& child : users.GetChildren()) {
    const auto name = child->FindVariable(config::kUserAttribute);
    if (!name) continue;
    const std::string& registered = name->GetValue();
    // Removes every matching entry, so a name listed twice in local_accounts goes at once.
    // Children without a user attribute match nothing.
    std::erase_if(missing, [&](const std::string& account) {
      return platform::EqualsIgnoringCase(account, registered);
    });
  }
  for (const std::string& account : missing) {
    users.AddElement(config::kAccountElement)->AddVariable(config::kUserAttribute, account);
  }
  // The count of elements added, which is 0 when every local account was already listed.
  return missing.size();
}

}  // namespace orvane::credentials
