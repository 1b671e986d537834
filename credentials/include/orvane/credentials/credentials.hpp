#pragma once
// Accounts and their passwords as the management programs handle them: the credentials record,
// splitting qualified names, verifying a logon, and asking for credentials in the credential
// dialog.
//
// The identifier of the account this process runs as comes from the platform layer
// (orvane/platform/sid.hpp, GetTokenUserSidString()).
#include <orvane/platform/data_protection.hpp>
#include <orvane/platform/secret_string.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::credentials {

// Domain, user name and password of one account, in that order. The password is a secret
// text: copies and moves of the record leave no stray copy of it, and it is overwritten when
// the record is destroyed or assigned over; a holder that is done with it earlier calls
// ClearPassword().
struct UserCredentials {
  std::u16string domain;
  std::u16string user_name;
  platform::SecretU16String password;

  UserCredentials() = default;
  UserCredentials(std::u16string domain_, std::u16string user_name_, std::u16string_view password_)
      : domain(std::move(domain_)), user_name(std::move(user_name_)), password(password_) {}

  void ClearPassword() noexcept { password.clear(); }
};

// "DOMAIN\user" in the user name becomes domain "DOMAIN" and user name "user", split at the
// first backslash ("A\b\c" gives "A" and "b\c"); the domain it had is replaced. A user name
// without a backslash leaves the record as it is.
void SplitQualifiedUserName(UserCredentials& credentials);

// True when the account logs on with this password, as an interactive logon would: a wrong
// password, an unknown, disabled, locked or expired account, or one that may not log on here
// all give false, without a reason. Each text is read up to its first NUL. The domain must
// name this computer: empty, ".", or its name in any letter case; any other domain fails.
bool VerifyLogonCredentials(std::u16string_view domain, std::u16string_view user_name,
                            std::u16string_view password);

// ---------------------------------------------------------------------------------------------
// The credential dialog

inline constexpr std::string_view kCredentialPromptMessage =
    "Please enter the credentials of the chosen account.";
inline constexpr std::string_view kCredentialPromptCaption = "Secure Area";

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorCancelled = 1223;
inline constexpr std::uint32_t kErrorNotSupported = 50;

struct CredentialDialogRequest {
  std::string_view message;
  std::string_view caption;
};

// Shows the credential dialog with the tiles of every installed credential provider, modal to
// the window the dialog was made for. When the user submits a tile, fills `packed` with that
// tile's packed credential buffer (see packed_credentials.hpp) and returns kErrorSuccess;
// otherwise returns another code, kErrorCancelled when the user cancelled.
using CredentialDialog =
    std::function<std::uint32_t(const CredentialDialogRequest& request, platform::SecretBytes& packed)>;

// Asks for credentials with `dialog` and unpacks what the chosen tile produced. True with
// `credentials` filled; false with `credentials` untouched when the dialog failed or was
// cancelled, or its buffer could not be unpacked. A failure writes one diagnostic line to
// standard output. The packed buffer and every unpacking buffer are overwritten afterwards.
bool PromptForWindowsCredentials(const CredentialDialog& dialog, UserCredentials& credentials);

}  // namespace orvane::credentials
