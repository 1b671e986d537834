#pragma once
// The account changes the management application makes, each in one call, so that the user
// editor, the users list and "Add all users" keep accounts, photographs and trained models
// consistent the same way orvanectl does.
#include <orvane/credentials/user_accounts.hpp>
#include <orvane/recognition/models.hpp>
#include <orvane/xml/xml.hpp>

#include <cstddef>
#include <vector>

namespace orvane::app {

using Photo = std::vector<unsigned char>;  // the JPEG bytes of one face image

// The photographs stored in an account record, in order; a `b` without bytes is left out.
std::vector<Photo> StoredPhotos(xml::XMLElement& account);

// The user editor's OK. The credentials are stored by credentials::SaveAccountCredentials on a
// scratch copy of the record (`account`, or a new record when null), and only when that ends
// with Saved does the copy reach the document: the record's attributes are replaced, its
// photographs become `photos`, a new record is appended to `users`, and `credui` is set when
// the scratch copy set it. Any other outcome leaves the document exactly as it was, so a
// declined question followed by Cancel writes nothing, and a second OK adds one record.
// The caller saves.
credentials::SaveCredentialsResult SaveAccountEdit(
    xml::XMLDocument& document, xml::XMLElement* account, const credentials::AccountEntry& entry,
    const std::vector<Photo>& photos, const credentials::SaveConfirmation& confirm,
    const credentials::CredentialVerifier& verify);

// Deletes the account at `position` (0-based) and retrains at once, so that the saved document
// never holds models whose labels point at the renumbered accounts. The one save is
// TrainRecognizers'. Nothing is changed when there is no account at `position`.
recognition::TrainingSummary RemoveAccountAndRetrain(xml::XMLDocument& document,
                                                     std::size_t position);

// "Add all users" with this run's local account list; returns the records added. The caller
// saves.
std::size_t AddAllLocalUsers(xml::XMLDocument& document);

}  // namespace orvane::app
