#pragma once
// Registering accounts: the rules by which an edited account's credentials are stored, and
// "Add all users".
#include <orvane/credentials/credentials.hpp>
#include <orvane/xml/xml.hpp>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::credentials {

inline constexpr std::string_view kLoginSuccessful = "Login was successful.";
inline constexpr std::string_view kLoginFailed = "Login failed.";
inline constexpr std::string_view kVerificationFailedQuestion =
    "Login credentials verification failed. Are you sure you want to save this user?";
inline constexpr std::string_view kStoringPasswordFailed = "Storing the password securely failed.";

// What the administrator entered for one account.
struct AccountEntry {
  UserCredentials credentials;
  int scenario = 0;       // 0 logon screen only, 1 credential dialogs only, 2 both
  bool disabled = false;  // "Disabled account"
};

enum class SaveCredentialsResult {
  Saved,             // `application`, `failed`, `p`, `u`, `d` and `disabled` written
  NotConfirmed,      // verification failed and the administrator declined to save
  ProtectionFailed,  // show kStoringPasswordFailed; `p`, `u`, `d`, `disabled` unchanged
};

// Checks credentials (VerifyLogonCredentials, or a stand-in in tests).
using CredentialVerifier = std::function<bool(std::u16string_view domain,
                                              std::u16string_view user_name,
                                              std::u16string_view password)>;
// Asks kVerificationFailedQuestion; true for "Yes".
using SaveConfirmation = std::function<bool()>;

// Stores an account's credentials into its record the way the user editor's OK does, in this
// order: `application` = the scenario (1 or 2, anything else 0); for scenario 1 or 2 `credui`
// of `config` = 1; `failed` = 0; unless the account is disabled, the credentials are verified,
// and when that fails for scenario 0 or 2, `failed` = 1 and `confirm` decides (No stops here,
// keeping what was written so far); scenario 1 is stored without asking. Then the password is
// protected (failure stops here) and `p`, `u`, `d` (UTF-8) and `disabled` are written.
// The caller saves the document; photographs are not touched.
SaveCredentialsResult SaveAccountCredentials(xml::XMLDocument& document, xml::XMLElement& account,
                                             const AccountEntry& entry,
                                             const SaveConfirmation& confirm,
                                             const CredentialVerifier& verify =
                                                 VerifyLogonCredentials);

// "Add all users": appends to `users` a record carrying only `u` for every name of
// `local_accounts`, in order, that no existing record's `u` names in any letter case (the
// domain is not compared). Returns the number of records added; the caller saves.
std::size_t AddAllUsers(xml::XMLDocument& document, std::span<const std::string> local_accounts);

}  // namespace orvane::credentials
