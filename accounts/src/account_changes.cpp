/*
 * Carries out each account change as a lambda handed to Apply. Apply snapshots the transaction's
 * document, runs the lambda, and on success retrains the recognisers into the document and saves
 * through the transaction. The lambdas share helpers: AccountAt finds a record by position under
 * users, CheckName refuses empty or duplicate names (letter case ignored), and WriteRecord fills a
 * record's photographs, credentials and attributes. Any outcome other than kDone, including a
 * failed save, restores the snapshot, so no refusal or failed save leaves a change in the
 * document. A transaction that did not open yields kNotOpen with its own message.
 */
#include <orvane/accounts/account_changes.hpp>

#include <orvane/platform/accounts.hpp>

#include <utility>

namespace orvane::accounts {
namespace {

// Only the result and message are set; position, added and training keep their defaults.
ChangeOutcome Refused(ChangeResult result, std::string message) {
  ChangeOutcome outcome;
  outcome.result = result;
  outcome.message = std::move(message);
  return outcome;
}

// An attribute's value without creating it.
std::string ValueOf(const xml::XMLElement& element, std::string_view name) {
  // FindVariable is not const, hence the cast; it is called without the create flag that
  // WriteRecord passes as true.
  const auto variable = const_cast<xml::XMLElement&>(element).FindVariable(name);
  return variable ? variable->GetValue() : std::string();
}

// Example: domain "host" and user "bob" give host\bob; an empty domain gives just bob.
std::string AccountName(std::string_view domain, std::string_view user) {
  return domain.empty() ? std::string(user) : std::string(domain) + "\\" + std::string(user);
}

// The position of another account (not `except`) with this domain and user name.
std::optional<std::size_t> FindSameAccount(xml::XMLDocument& document, std::string_view domain,
                                           std::string_view user,
                                           std::optional<std::size_t> except) {
  // Both fields are compared ignoring letter case, so BOB on host matches bob on host; `except`
  // skips the record being edited, so keeping its own name is no duplicate.
  const auto& accounts = config::UsersElement(document).GetChildren();
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (except && *except == i) continue;
    if (platform::EqualsIgnoringCase(ValueOf(*accounts[i], config::kUserAttribute), user) &&
        platform::EqualsIgnoringCase(ValueOf(*accounts[i], config::kDomainAttribute), domain)) {
      return i;
    }
  }
  return std::nullopt;
}

// Past the end gives null rather than throwing; each caller turns that into kNoSuchAccount.
std::shared_ptr<xml::XMLElement> AccountAt(xml::XMLDocument& document, std::size_t position) {
  const auto& accounts = config::UsersElement(document).GetChildren();
  return position < accounts.size() ? accounts[position] : nullptr;
}

// The message counts from 1: position 3 with 2 accounts reads "there is no account 4 (there are
// 2)", and a count of 1 reads "is 1".
ChangeOutcome NoSuchAccount(xml::XMLDocument& document, std::size_t position) {
  const std::size_t count = config::AccountCount(document);
  return Refused(ChangeResult::kNoSuchAccount,
                 "there is no account " + std::to_string(position + 1) + " (there " +
                     (count == 1 ? "is 1" : "are " + std::to_string(count)) + ")");
}

// Runs `change` on the transaction's document; when it succeeds, retrains in memory and saves
// once. A refused change or a failed save puts the document back as it was.
template <typename Change>
ChangeOutcome Apply(config::ConfigurationTransaction& transaction, Change change) {
  if (!transaction.Ok()) return Refused(ChangeResult::kNotOpen, transaction.Outcome().message);
  xml::XMLDocument& document = transaction.Document();
  // The full copy is what every refusal or failed save restores; without it, AddAccount's appended
  // record would stay behind after WriteRecord refused the credentials.
  xml::XMLDocument before(document);
  ChangeOutcome outcome = change(document);
  if (outcome.Ok()) {
    // Training runs only after a successful change and on the changed document, so the models
    // saved always belong to the users list saved with them.
    outcome.training = recognition::TrainModels(document);
    outcome.training.saved = transaction.Save();
    if (outcome.training.saved) return outcome;
    // A failed save replaces the change's own outcome and training summary with kSaveFailed and
    // falls through to the restore.
    outcome = Refused(ChangeResult::kSaveFailed, "could not write " +
                                                     config::ConfigurationFile().string() +
                                                     "; nothing was changed");
  }
  // Reached on every refusal and on a failed save.
  document = std::move(before);
  return outcome;
}

// Writes the record's fields by the user editor's rules; see AccountEdit.
ChangeOutcome WriteRecord(xml::XMLDocument& document, xml::XMLElement& account,
                          const AccountEdit& edit, bool isNew,
                          const credentials::SaveConfirmation& confirm,
                          const credentials::CredentialVerifier& verify) {
  ChangeOutcome outcome;
  // Photographs are written before the credentials can refuse; those early returns rely on Apply's
  // restore to undo them. A null optional leaves the bitmaps untouched, while an empty list clears
  // them.
  if (edit.photographs) {
    xml::XMLElement& bitmaps = config::AccountBitmaps(account);
    bitmaps.GetChildren().clear();
    for (const auto& photo : *edit.photographs) {
      bitmaps.AddElement(config::kBitmapElement)->AddContent("")->SetBinaryValue(photo);
    }
  }
  if (edit.storeCredentials) {
    // Each of the three results handled here returns, so the attribute writes below run only when
    // storeCredentials is false.
    switch (credentials::SaveAccountCredentials(document, account, edit.entry, confirm, verify)) {
      case credentials::SaveCredentialsResult::Saved:
        // Saved can still mean the credentials did not verify and the confirmation agreed; reading
        // the written record reports that.
        outcome.credentialsFailed = config::ReadAccount(account).IsFailed();
        return outcome;
      case credentials::SaveCredentialsResult::NotConfirmed:
        return Refused(ChangeResult::kNotConfirmed,
                       std::string(credentials::kVerificationFailedQuestion) + " (not saved)");
      case credentials::SaveCredentialsResult::ProtectionFailed:
        return Refused(ChangeResult::kProtectionFailed,
                       std::string(credentials::kStoringPasswordFailed));
    }
  }
  const int scenario = edit.entry.scenario;
  account.FindVariable(config::kApplicationAttribute, true)->SetValueInt(scenario);
  // Choosing the credential dialog alone or both places also switches on credui for the whole
  // document; other scenarios leave that setting as it is.
  if (scenario == config::kCredentialDialogOnly || scenario == config::kBothPlaces) {
    config::StoreSetting(document, config::Setting::kCredUi, 1);
  }
  // Only a new record gets failed 0 and an empty password; an edited record keeps the values it
  // had.
  if (isNew) {
    account.FindVariable(config::kFailedAttribute, true)->SetValueInt(0);
    account.FindVariable(config::kPasswordAttribute, true)->SetValue("");
  }
  account.FindVariable(config::kUserAttribute, true)
      ->SetValue(xml::Utf16ToUtf8(edit.entry.credentials.user_name));
  account.FindVariable(config::kDomainAttribute, true)
      ->SetValue(xml::Utf16ToUtf8(edit.entry.credentials.domain));
  account.FindVariable(config::kDisabledAttribute, true)->SetValueInt(edit.entry.disabled ? 1 : 0);
  return outcome;
}

// The checks an added or edited account must pass; an outcome that is Ok() when it does.
ChangeOutcome CheckName(xml::XMLDocument& document, const AccountEdit& edit,
                        std::optional<std::size_t> except) {
  // The same UTF-16 to UTF-8 conversion is used as for the stored attributes, so the comparison
  // matches what gets written. Only the user name must be non-empty; the domain may be empty.
  const std::string user = xml::Utf16ToUtf8(edit.entry.credentials.user_name);
  const std::string domain = xml::Utf16ToUtf8(edit.entry.credentials.domain);
  if (user.empty()) return Refused(ChangeResult::kEmptyUserName, "the user name must not be empty");
  // Example: an edit whose name matches the record at position 2 reads "account 3 is already
  // registered for host\carol".
  if (const auto same = FindSameAccount(document, domain, user, except)) {
    return Refused(ChangeResult::kDuplicateAccount,
                   "account " + std::to_string(*same + 1) + " is already registered for " +
                       AccountName(domain, user) + "; edit that account instead");
  }
  // A default outcome is kDone, which the callers read as passed.
  return {};
}

}  // namespace

ChangeOutcome AddAccount(config::ConfigurationTransaction& transaction, const AccountEdit& edit,
                         const credentials::SaveConfirmation& confirm,
                         const credentials::CredentialVerifier& verify) {
  return Apply(transaction, [&](xml::XMLDocument& document) {
    // The check runs before the record is appended, so the new record cannot match itself.
    if (ChangeOutcome checked = CheckName(document, edit, std::nullopt); !checked.Ok()) return checked;
    const auto account = config::UsersElement(document).AddElement(config::kAccountElement);
    ChangeOutcome outcome = WriteRecord(document, *account, edit, true, confirm, verify);
    // The new record is the last child of users, so its position is the count less one.
    outcome.position = config::AccountCount(document) - 1;
    return outcome;
  });
}

ChangeOutcome EditAccount(config::ConfigurationTransaction& transaction, std::size_t position,
                          const AccountEdit& edit, const credentials::SaveConfirmation& confirm,
                          const credentials::CredentialVerifier& verify) {
  return Apply(transaction, [&](xml::XMLDocument& document) {
    const auto account = AccountAt(document, position);
    if (!account) return NoSuchAccount(document, position);
    // Passing the edited position as `except` lets an account keep its own name or change only its
    // letter case.
    if (ChangeOutcome checked = CheckName(document, edit, position); !checked.Ok()) return checked;
    ChangeOutcome outcome = WriteRecord(document, *account, edit, false, confirm, verify);
    outcome.position = position;
    return outcome;
  });
}

ChangeOutcome RemoveAccount(config::ConfigurationTransaction& transaction, std::size_t position) {
  return Apply(transaction, [&](xml::XMLDocument& document) {
    const auto account = AccountAt(document, position);
    if (!account) return NoSuchAccount(document, position);
    // Every later account moves up one position, and so does its recognition label; Apply's
    // retraining writes models for the new numbering.
    config::UsersElement(document).RemoveElement(account.get());
    ChangeOutcome outcome;
    outcome.position = position;
    return outcome;
  });
}

ChangeOutcome SetAccountDisabled(config::ConfigurationTransaction& transaction,
                                 std::size_t position, bool disabled) {
  return Apply(transaction, [&](xml::XMLDocument& document) {
    const auto account = AccountAt(document, position);
    if (!account) return NoSuchAccount(document, position);
    // Positions do not change, but Apply still retrains, so the models follow the flag.
    account->FindVariable(config::kDisabledAttribute, true)->SetValueInt(disabled ? 1 : 0);
    ChangeOutcome outcome;
    outcome.position = position;
    return outcome;
  });
}

ChangeOutcome AddAllLocalUsers(config::ConfigurationTransaction& transaction,
                               std::span<const std::string> localAccounts) {
  return Apply(transaction, [&](xml::XMLDocument& document) {
    ChangeOutcome outcome;
    // Adding no records still retrains and saves.
    outcome.added = credentials::AddAllUsers(document, localAccounts);
    return outcome;
  });
}

ChangeOutcome TrainAndSave(config::ConfigurationTransaction& transaction) {
  // This change always succeeds, so Apply only retrains and saves.
  return Apply(transaction, [](xml::XMLDocument&) { return ChangeOutcome(); });
}

}  // namespace orvane::accounts
