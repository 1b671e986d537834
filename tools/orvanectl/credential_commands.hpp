#pragma once
// Pieces of the credential commands that other account commands share (`user add
// --password-stdin` stores its password the same way as `user password`).
#include <orvane/credentials/user_accounts.hpp>
#include <orvane/xml/xml.hpp>

#include <string>

namespace orvane::orvanectl {

// Reads the password from standard input (one line; see credentials::ReadPasswordLine) into
// `password` (overwriting what it held), or fails with a usage error that never shows the
// password. Callers keep it in a credentials::UserCredentials, which clears it on every way out.
void ReadPasswordFromStdinOrFail(platform::SecretU16String& password);

// Stores an account's credentials by the user editor's rules. `force` answers Yes to the
// question asked when verification fails; without it that case fails with the question's text.
// A protection failure fails with "Storing the password securely failed.". On failure nothing
// is saved; on success the caller saves the document. Returns true when the credentials did
// not verify and were stored anyway (`failed` 1).
bool StoreCredentialsOrFail(xml::XMLDocument& document, xml::XMLElement& account,
                            const credentials::AccountEntry& entry, bool force);

}  // namespace orvane::orvanectl
