#pragma once
// Account changes: adding, editing, removing, enabling and disabling accounts, "Add all
// users" and retraining, each as one step on a configuration transaction.
//
// An account's label in recognition is its position in `users`, so every change of the list
// may renumber the accounts that the trained models name. Each function here therefore
// changes the document, retrains the recognisers in memory and saves once: the saved file
// always pairs the users list with models trained on that very list (a method that fails to
// train is simply missing from `train`, never left over from an older list). When the save
// fails, or the change is refused, the document is put back as it was and nothing is written.
//
// Every front end (orvanectl, the management application) goes through these functions, so
// the rules live here only. They run on the caller's thread; training takes a while, so a
// window program runs them off its user-interface thread.
#include <orvane/config/config.hpp>
#include <orvane/credentials/user_accounts.hpp>
#include <orvane/recognition/models.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane::accounts {

enum class ChangeResult {
  kDone,
  kNotOpen,           // the transaction did not open the configuration
  kNoSuchAccount,     // no account at that position
  kEmptyUserName,     // the user name is empty
  kDuplicateAccount,  // another account has the same domain and user name (any letter case)
  kNotConfirmed,      // the credentials did not verify and the confirmation said No
  kProtectionFailed,  // "Storing the password securely failed."
  kSaveFailed,        // config.xml could not be written; it is as it was
};

// What a change did. `message` is a sentence for the administrator whenever !Ok().
struct ChangeOutcome {
  ChangeResult result = ChangeResult::kDone;
  std::string message;
  std::size_t position = 0;        // the account added or changed (0-based position)
  bool credentialsFailed = false;  // stored although they did not verify (`failed` 1)
  std::size_t added = 0;           // AddAllLocalUsers: records added
  recognition::TrainingSummary training;  // the retraining saved with the change

  [[nodiscard]] bool Ok() const noexcept { return result == ChangeResult::kDone; }
};

// An account as the user editor's OK writes it.
struct AccountEdit {
  credentials::AccountEntry entry;  // domain, user name, password, scenario, disabled
  // true: the credentials are verified and the password protected and stored, by the user
  // editor's rules (credentials::SaveAccountCredentials; `confirm` answers its question).
  // false: the record is written without a password (`p` empty, `failed` 0).
  bool storeCredentials = true;
  // The face photographs (JPEG bytes of face images), replacing the account's `bitmaps`;
  // nothing keeps the photographs an edited account has.
  std::optional<std::vector<std::vector<unsigned char>>> photographs;
};

// Appends a new account. Refused when the user name is empty or an account with the same
// domain and user name exists.
ChangeOutcome AddAccount(config::ConfigurationTransaction& transaction, const AccountEdit& edit,
                         const credentials::SaveConfirmation& confirm,
                         const credentials::CredentialVerifier& verify =
                             credentials::VerifyLogonCredentials);

// Rewrites the account at `position` (0-based). Refused as AddAccount is, comparing with the
// other accounts only.
ChangeOutcome EditAccount(config::ConfigurationTransaction& transaction, std::size_t position,
                          const AccountEdit& edit, const credentials::SaveConfirmation& confirm,
                          const credentials::CredentialVerifier& verify =
                              credentials::VerifyLogonCredentials);

// Deletes the account at `position` (0-based); the accounts after it move up by one.
ChangeOutcome RemoveAccount(config::ConfigurationTransaction& transaction, std::size_t position);

// Sets or clears `disabled` of the account at `position` (0-based).
ChangeOutcome SetAccountDisabled(config::ConfigurationTransaction& transaction,
                                 std::size_t position, bool disabled);

// "Add all users": a record carrying only `u` for every local account that no record names
// yet (credentials::AddAllUsers).
ChangeOutcome AddAllLocalUsers(config::ConfigurationTransaction& transaction,
                               std::span<const std::string> localAccounts);

// Retrains from the document as it stands and saves (after a change of the settings that
// training reads, or on request).
ChangeOutcome TrainAndSave(config::ConfigurationTransaction& transaction);

}  // namespace orvane::accounts
