// `orvanectl user verify N`, `user password N --password-stdin`, `user add-all`.
#include "credential_commands.hpp"

#include "commands.hpp"
#include "common.hpp"
#include "recognition_support.hpp"

#include <orvane/config/config.hpp>
#include <orvane/credentials/credentials.hpp>
#include <orvane/credentials/password_protection.hpp>
#include <orvane/credentials/secret_text.hpp>
#include <orvane/platform/accounts.hpp>
#include <orvane/platform/data_protection.hpp>

#include <iostream>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

namespace orvane::orvanectl {
namespace {

// The account with label `label_text` (1 for the first), or a usage error.
xml::XMLElement& AccountOrFail(xml::XMLDocument& document, const std::string& label_text) {
  // Reads the number with ParseWholeNumber, so "x", "+1", "0" and "-3" all end in the first usage
  // error. The count is taken before the checks only so that the second message can name it:
  // asking for 5 when there are 3 gives "there is no account 5 (there are 3)".
  const std::optional<int> label = ParseWholeNumber(label_text);
  const std::size_t count = config::AccountCount(document);
  if (!label || *label < 1) {
    UsageError("an account is named by its number (1 for the first), not " + Quoted(label_text));
  }
  const auto account = config::AccountByLabel(document, *label);
  if (!account) {
    UsageError("there is no account " + std::to_string(*label) + " (there are " +
               std::to_string(count) + ")");
  }
  // UsageError never returns, so `label` and `account` are set whenever this line is reached.
  return *account;
}

// The account's name, domain, scenario and disabled flag as stored.
void FillFromRecord(credentials::AccountEntry& entry, xml::XMLElement& account) {
  // The stored user and domain are UTF-8 and are turned into the UTF-16 strings that the
  // credentials code works with.
  const config::AccountRecord record = config::ReadAccount(account);
  entry.credentials.domain = xml::Utf8ToUtf16(record.domain);
  entry.credentials.user_name = xml::Utf8ToUtf16(record.user);
  entry.scenario = record.application;
  entry.disabled = record.IsDisabled();
}

void VerifyAccount(const std::string& label) {
  // Opened for reading only: no writers' lock is taken and nothing is saved, because a check
  // changes nothing.
  xml::XMLDocument& document = OpenConfigurationOrFail();
  xml::XMLElement& account = AccountOrFail(document, label);
  credentials::AccountEntry entry;
  FillFromRecord(entry, account);
  // No stored password (or one this machine cannot unprotect) is checked as an empty one,
  // as the user editor would with its empty password field.
  if (auto password = credentials::ReadStoredPassword(account)) {
    entry.credentials.password = std::move(*password);
    platform::SecureClear(*password);
  }
  const bool verified = credentials::VerifyLogonCredentials(
      entry.credentials.domain, entry.credentials.user_name, entry.credentials.password);
  // The password is cleared before Fail can throw, so it leaves memory on both the success path
  // and the failure path.
  entry.credentials.ClearPassword();
  if (!verified) Fail(std::string(credentials::kLoginFailed));
  std::cout << credentials::kLoginSuccessful << '\n';
}

void StorePassword(const std::string& label, bool force) {
  // The entry's credentials hold the password from here until the entry goes out of scope.
  credentials::AccountEntry entry;
  // Read first: a password that cannot be read changes nothing.
  ReadPasswordFromStdinOrFail(entry.credentials.password);
  // The writers' lock is taken only after standard input has been read, so a slow or failing read
  // never holds it.
  xml::XMLDocument& document = OpenForChangeOrFail().Document();
  xml::XMLElement& account = AccountOrFail(document, label);
  // Fills in the name, domain, scenario and disabled flag after the password, which it leaves
  // alone.
  FillFromRecord(entry, account);
  const bool failed = StoreCredentialsOrFail(document, account, entry, force);
  // Reached only when storing succeeded, since StoreCredentialsOrFail throws otherwise; a refused
  // or failed store therefore leaves config.xml untouched.
  SaveConfigurationOrFail();
  std::cout << "Stored the password of account " << label
            << (failed ? " (it did not verify; the account is marked as failed)" : "") << ".\n";
}

void AddAll() {
  // The local account list is gathered before the lock is taken.
  const std::vector<std::string> local = platform::LocalAccountList();
  const accounts::ChangeOutcome outcome = accounts::AddAllLocalUsers(OpenForChangeOrFail(), local);
  // A refused or failed change throws here, so nothing below is printed.
  ChangeOrFail(outcome);
  const std::size_t added = outcome.added;
  std::cout << "Added " << added << (added == 1 ? " account" : " accounts") << ".\n";
  ReportTraining(outcome.training);
}

}  // namespace

void ReadPasswordFromStdinOrFail(std::u16string& password) {
  std::string error;
  std::optional<std::u16string> read = credentials::ReadPasswordLine(STDIN_FILENO, error);
  if (!read) UsageError(error);
  // Whatever the target held is cleared before the new password replaces it.
  platform::SecureClear(password);
  // Room for the whole password is made first, so that assign never has to grow the buffer partway
  // through the copy.
  password.reserve(read->size());
  password.assign(*read);
  platform::SecureClear(*read);
}

bool StoreCredentialsOrFail(xml::XMLDocument& document, xml::XMLElement& account,
                            const credentials::AccountEntry& entry, bool force) {
  // The confirmation callback answers the question asked when verification fails: Yes with
  // --force, otherwise No, which returns NotConfirmed.
  switch (credentials::SaveAccountCredentials(document, account, entry, [force] { return force; })) {
    case credentials::SaveCredentialsResult::Saved:
      // After a save the account's stored failed flag shows whether the credentials verified; a
      // forced save of credentials that did not verify returns true.
      return config::ReadAccount(account).IsFailed();
    case credentials::SaveCredentialsResult::NotConfirmed:
      Fail(std::string(credentials::kVerificationFailedQuestion) +
           " (add --force to save it anyway)");
    case credentials::SaveCredentialsResult::ProtectionFailed:
      Fail(std::string(credentials::kStoringPasswordFailed));
  }
  // Reached only for a result that none of the cases lists, since every case returns or calls
  // Fail, which never returns.
  Fail(std::string(credentials::kStoringPasswordFailed));
}

void RegisterCredentialCommands(CLI::App& user) {
  CLI::App* verify = user.add_subcommand(
      "verify", "Check account N's stored credentials by a logon (nothing is changed)");
  // CLI11 writes the option into this string by reference; the shared_ptr captured by the callback
  // keeps it alive after this function returns.
  auto verify_label = std::make_shared<std::string>();
  verify->add_option("N", *verify_label, "Account number (1 for the first)")->required();
  verify->callback([verify_label] { VerifyAccount(*verify_label); });

  CLI::App* password = user.add_subcommand(
      "password",
      "Store a new password for account N, verified by a logon unless the account is disabled");
  auto password_label = std::make_shared<std::string>();
  auto from_stdin = std::make_shared<bool>(false);
  auto force = std::make_shared<bool>(false);
  password->add_option("N", *password_label, "Account number (1 for the first)")->required();
  password->add_flag("--password-stdin", *from_stdin,
                     "Read the password from standard input (one line)")
      ->required();
  password->add_flag("--force", *force,
                     "Store the password even when it does not verify (marks the account failed)");
  password->callback([password_label, force] { StorePassword(*password_label, *force); });

  CLI::App* add_all = user.add_subcommand(
      "add-all", "Add an account record for every local account that has none yet");
  add_all->callback([] { AddAll(); });
}

}  // namespace orvane::orvanectl
