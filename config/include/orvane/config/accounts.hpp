#pragma once
// Account records: the `u` children of the `users` element.
//
// An account's label in recognition is its 1-based position in `users`; removing an account
// renumbers the ones after it. Reading a record creates its missing attributes (empty) and its
// missing `bitmaps` element, which reach the file at the next save.
#include <orvane/xml/xml.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::config {

inline constexpr std::string_view kAccountElement = "u";
inline constexpr std::string_view kUserAttribute = "u";            // user name, UTF-8
inline constexpr std::string_view kDomainAttribute = "d";          // domain or computer name
inline constexpr std::string_view kPasswordAttribute = "p";        // protected password, base64
inline constexpr std::string_view kDisabledAttribute = "disabled";
inline constexpr std::string_view kApplicationAttribute = "application";
inline constexpr std::string_view kFailedAttribute = "failed";
inline constexpr std::string_view kBitmapsElement = "bitmaps";     // one `b` per photograph
inline constexpr std::string_view kBitmapElement = "b";

// Where an account may log on with its face (`application`).
inline constexpr int kLogonScreenOnly = 0;
inline constexpr int kCredentialDialogOnly = 1;
inline constexpr int kBothPlaces = 2;

struct AccountRecord {
  std::string user;      // `u`
  std::string domain;    // `d`
  std::string password;  // `p`: base64 of the protected password block; empty: none stored
  int disabled = 0;      // "%i"; 1: photographs left out of training
  int application = 0;   // "%i"; each reader maps values other than 0 / 1 / 2 its own way
  int failed = 0;        // "%i"; 1: verifying the credentials failed when saved
  std::size_t photographs = 0;  // children of `bitmaps`

  bool IsDisabled() const { return disabled == 1; }
  bool IsFailed() const { return failed == 1; }
};

// Reads a record (creating what is missing, see above).
AccountRecord ReadAccount(xml::XMLElement& account);

// The account's `bitmaps` element, created empty when missing.
xml::XMLElement& AccountBitmaps(xml::XMLElement& account);

// The number of children of `users` (every child is an account, whatever its name).
std::size_t AccountCount(xml::XMLDocument& document);

// The account with this label (1 for the first), or nullptr when there is none.
std::shared_ptr<xml::XMLElement> AccountByLabel(xml::XMLDocument& document, long long label);

// How the users list shows `application`: "Login + UI" for 2, "UI" for 1, "Login" for any
// other value.
std::string_view ScenarioText(int application);

// The accounts that can use face logon on the logon screen and in the credential dialog, as
// the users list counts them: `application` 2 counts for both, 1 for the dialog, any other
// value for the logon screen. Disabled accounts count too.
struct ScenarioCounts {
  std::size_t logon = 0;
  std::size_t ui = 0;
};
void CountScenario(ScenarioCounts& counts, int application);
ScenarioCounts CountScenarios(xml::XMLDocument& document);

}  // namespace orvane::config
