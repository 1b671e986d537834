#include <orvane/credentials/credentials.hpp>

#include <orvane/credentials/packed_credentials.hpp>
#include <orvane/credentials/secret_text.hpp>
#include <orvane/platform/accounts.hpp>
#include <orvane/platform/pam_logon.hpp>

#include <cstdio>

namespace orvane::credentials {

UserCredentials& UserCredentials::operator=(const UserCredentials& other) {
  if (this != &other) {
    ClearPassword();
    domain = other.domain;
    user_name = other.user_name;
    password = other.password;
  }
  return *this;
}

UserCredentials& UserCredentials::operator=(UserCredentials&& other) noexcept {
  if (this != &other) {
    ClearPassword();
    domain = std::move(other.domain);
    user_name = std::move(other.user_name);
    password = std::move(other.password);
    other.ClearPassword();
  }
  return *this;
}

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
  if (!platform::IsLocalDomain(domain_utf8)) return false;
  std::string user_utf8;
  SecretUtf16ToUtf8(UpToNul(user_name), user_utf8);
  std::string password_utf8;
  SecretUtf16ToUtf8(UpToNul(password), password_utf8);
  const bool verified = platform::PamCheckPassword(user_utf8, password_utf8);
  platform::SecureClear(password_utf8);
  return verified;
}

bool PromptForWindowsCredentials(const CredentialDialog& dialog, UserCredentials& credentials) {
  platform::SecretBytes packed;
  const CredentialDialogRequest request{kCredentialPromptMessage, kCredentialPromptCaption};
  const std::uint32_t status = dialog ? dialog(request, packed) : kErrorNotSupported;
  if (status != kErrorSuccess) {
    std::printf("\n CredUIPromptForWindowsCredentials failed: 0x%08x\n",
                static_cast<unsigned>(status));
    platform::SecureZero(packed.data(), packed.size());
    return false;
  }
  UserCredentials unpacked;
  const UnpackResult result = UnpackAuthenticationBuffer(packed, unpacked);
  platform::SecureZero(packed.data(), packed.size());
  if (result != UnpackResult::Ok) {
    std::printf("Unpack failed, err = %d\n", static_cast<int>(result));
    return false;
  }
  credentials = std::move(unpacked);
  return true;
}

}  // namespace orvane::credentials
