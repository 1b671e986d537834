/*
 * Splits qualified user names, checks a local logon through PAM, and runs the credential dialog
 * and then unpacks the buffer it returns. The packed buffer is zeroed on every path once it has
 * been used.
 */
#include <orvane/credentials/credentials.hpp>

#include <orvane/credentials/packed_credentials.hpp>
#include <orvane/credentials/secret_text.hpp>
#include <orvane/platform/accounts.hpp>
#include <orvane/platform/pam_logon.hpp>

#include <cstdio>

namespace orvane::credentials {

void SplitQualifiedUserName(UserCredentials& credentials) {
  const std::u16string name = credentials.user_name;
  const auto slash = name.find(u'\\');
  if (slash == std::u16string::npos) return;
  credentials.domain = name.substr(0, slash);
  credentials.user_name = name.substr(slash + 1);
}

bool VerifyLogonCredentials(std::u16string_view domain, std::u16string_view user_name,
                            std::u16string_view password) {
  std::string domain_utf8;
  SecretUtf16ToUtf8(UpToNul(domain), domain_utf8);
  // The domain is checked first, so a non-local domain fails without a PAM call.
  if (!platform::IsLocalDomain(domain_utf8)) return false;
  std::string user_utf8;
  SecretUtf16ToUtf8(UpToNul(user_name), user_utf8);
  platform::SecretString password_utf8;
  // Unpaired surrogates in the password become U+FFFD instead of failing, and PAM checks the
  // password in that converted form.
  platform::SecretUtf16ToUtf8(UpToNul(password), password_utf8, platform::UnpairedSurrogate::kReplace);
  return platform::PamCheckPassword(user_utf8, password_utf8);
}

bool PromptForWindowsCredentials(const CredentialDialog& dialog, UserCredentials& credentials) {
  platform::SecretBytes packed;
  const CredentialDialogRequest request{kCredentialPromptMessage, kCredentialPromptCaption};
  // An empty dialog function counts as kErrorNotSupported and takes the failure path.
  const std::uint32_t status = dialog ? dialog(request, packed) : kErrorNotSupported;
  if (status != kErrorSuccess) {
    std::printf("\n CredUIPromptForWindowsCredentials failed: 0x%08x\n",
                static_cast<unsigned>(status));
    // Zeroed even on failure, since a dialog may have filled the buffer before returning an error.
    platform::SecureZero(packed.data(), packed.size());
    return false;
  }
  UserCredentials unpacked;
  const UnpackResult result = UnpackAuthenticationBuffer(packed, unpacked);
  // Cleared before the result is checked, so both outcomes leave no packed secret behind.
  platform::SecureZero(packed.data(), packed.size());
  if (result != UnpackResult::Ok) {
    std::printf("Unpack failed, err = %d\n", static_cast<int>(result));
    return false;
  }
  // Unpacking goes into a local record first, so `credentials` stays untouched on every failure
  // path.
  credentials = std::move(unpacked);
  return true;
}

}  // namespace orvane::credentials
