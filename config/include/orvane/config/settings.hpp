#pragma once
// The settings of the configuration document: attributes of its `config` and `install`
// elements, each read with the scan and default that every reader shares.
//
// Values are stored as decimal text. A reader asks for the raw text (creating a missing
// attribute with an empty value, which reaches the file at the next save) and turns it into
// the effective value in one place, `EffectiveSetting`; nothing else applies defaults.
#include <orvane/xml/xml.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::config {

// Children of the document's root, each created on first use.
inline constexpr std::string_view kUsersElement = "users";
inline constexpr std::string_view kConfigElement = "config";
inline constexpr std::string_view kInstallElement = "install";
inline constexpr std::string_view kTrainElement = "train";

xml::XMLElement& UsersElement(xml::XMLDocument& document);
xml::XMLElement& ConfigElement(xml::XMLDocument& document);
xml::XMLElement& InstallElement(xml::XMLDocument& document);
xml::XMLElement& TrainElement(xml::XMLDocument& document);

// ---- `config`: recognition, capture and behaviour -------------------------------------------

enum class Setting {
  kCamera1,         // capture mode
  kCamera2,         // camera number within the mode's device list
  kMethod,          // recognition method
  kThreshold,       // algorithm threshold for Eigenfaces and Fisherfaces
  kSim,             // similarity threshold
  kShots,           // required successful shots
  kC1,              // Eigenfaces confidence threshold
  kC2,              // Fisherfaces confidence threshold
  kC3,              // LBPH confidence threshold
  kConfidenceText,  // apply the confidence thresholds in camera recognition
  kSoundsOff,       // 1 sounds off
  kCredUi,          // also offer face logon in the credential dialog
};

enum class Scan {
  kPercentI,  // "%i": decimal, hexadecimal after "0x", octal after a leading "0"
  kDecimal,   // leading decimal digits
};

struct SettingInfo {
  Setting id;
  std::string_view name;     // the attribute name
  std::string_view meaning;  // one line for people, including what a missing value reads as
  Scan scan;                 // how its readers scan the stored text
  int lowest;                // the range an administrator may enter (the Settings dialog's)
  int highest;
};

// Every `config` setting in the Settings dialog's order.
std::span<const SettingInfo> ConfigSettingTable();
const SettingInfo& InfoOf(Setting setting);
// The setting with this attribute name (exact), or nullptr.
const SettingInfo* FindConfigSetting(std::string_view name);

// A confidence threshold of 0 (stored 0, blank or missing): the recogniser uses the threshold
// that training measured from the stored photographs, or its reference value (recognition's
// EffectiveConfidenceThreshold). Any other value applies as stored.
inline constexpr int kAutomaticConfidence = 0;

// The stored text of a setting; a missing attribute is created with an empty value.
std::string RawSetting(xml::XMLDocument& document, Setting setting);

// The value every reader uses for a stored text: the setting's scan, then its default
// (threshold below 1 reads as 10, sim outside 2..1000 as 400, shots below 1 as 3; a missing or
// empty value scans as 0). Two settings keep the logon safe when nobody chose a value: a blank
// confidencetext reads as 1 (only a stored 0 turns the test off), and c1..c3 of 0 read as
// kAutomaticConfidence.
int EffectiveSetting(Setting setting, std::string_view raw);

// EffectiveSetting of the stored text.
int ReadSetting(xml::XMLDocument& document, Setting setting);

// All `config` settings as effective values.
struct ConfigSettings {
  int camera1 = 0;
  int camera2 = 0;
  int method = 0;
  int threshold = 10;
  int sim = 400;
  int shots = 3;
  int c1 = kAutomaticConfidence;
  int c2 = kAutomaticConfidence;
  int c3 = kAutomaticConfidence;
  int confidencetext = 1;
  int soundsoff = 0;
  int credui = 0;
};
ConfigSettings ReadConfigSettings(xml::XMLDocument& document);

// Named readers of single settings (effective values).
inline int CaptureMode(xml::XMLDocument& d) { return ReadSetting(d, Setting::kCamera1); }
inline int CameraIndex(xml::XMLDocument& d) { return ReadSetting(d, Setting::kCamera2); }
inline int RecognitionMethod(xml::XMLDocument& d) { return ReadSetting(d, Setting::kMethod); }
inline int AlgorithmThreshold(xml::XMLDocument& d) { return ReadSetting(d, Setting::kThreshold); }
inline int SimilarityThreshold(xml::XMLDocument& d) { return ReadSetting(d, Setting::kSim); }
inline int RequiredShots(xml::XMLDocument& d) { return ReadSetting(d, Setting::kShots); }
// `model` 1 (Eigenfaces), 2 (Fisherfaces) or 3 (LBPH); any other number gives
// kAutomaticConfidence.
int ConfidenceThreshold(xml::XMLDocument& d, int model);
inline bool ConfidenceTestOn(xml::XMLDocument& d) { return ReadSetting(d, Setting::kConfidenceText) != 0; }
inline bool SoundsOff(xml::XMLDocument& d) { return ReadSetting(d, Setting::kSoundsOff) != 0; }
inline bool CredUiEnabled(xml::XMLDocument& d) { return ReadSetting(d, Setting::kCredUi) != 0; }

// The Settings dialog's rule for storing an entered value: threshold below 1 stores 10, sim
// outside 1..1000 stores 400, shots below 1 stores 3, everything else as entered.
int StoredValue(Setting setting, int entered);

// Writes one setting by that rule ("%i", creating the attribute when missing). The caller saves.
void StoreSetting(xml::XMLDocument& document, Setting setting, int entered);

// The Settings dialog's OK: writes every setting by that rule, in the dialog's order.
// `entered` holds what the controls show (check boxes as 0 / 1). The caller saves.
void StoreConfigSettings(xml::XMLDocument& document, const ConfigSettings& entered);

// ---- `install`: the logon module's installation choices -------------------------------------

inline constexpr std::string_view kModeSetting = "mode";
inline constexpr std::string_view kInstallDisabledSetting = "installdisabled";
inline constexpr std::string_view kInstallFailedSetting = "installfailed";

// As the logon module reads them: "%i", missing or empty reads as 0.
struct InstallSettings {
  int mode = 0;             // 1: one tile per account; anything else: one shared tile
  int installdisabled = 0;  // 0: leave out accounts whose `disabled` is 1
  int installfailed = 0;    // 0: leave out accounts whose `failed` is 1
};
InstallSettings ReadInstallSettings(xml::XMLDocument& document);

// The stored text of an `install` setting; a missing attribute is created empty.
std::string RawInstallSetting(xml::XMLDocument& document, std::string_view name);

// The tile mode as the install dialog reads it: nothing when the stored text is empty (not
// chosen yet), else its base-10 value (leading digits; text without them reads 0).
std::optional<long> ChosenTileMode(xml::XMLDocument& document);

// The tile mode proposed when none was chosen yet: one tile per account (the choice for
// current logon screens).
inline constexpr int kProposedTileMode = 1;

// The installation choices as the install dialog shows and stores them.
struct InstallChoices {
  // 0 or 1: that choice is ticked. Nothing: neither is (a stored mode outside 0 and 1), and
  // storing keeps the stored mode as it is.
  std::optional<int> mode;
  bool includeDisabled = false;  // "Do not install providers for disabled users." unticked
  bool includeFailed = false;    // "Do not install providers for credentials that fail." unticked
};

// What the dialog shows on opening: the chosen mode, or kProposedTileMode when none was chosen.
InstallChoices ShownInstallChoices(xml::XMLDocument& document);

// The dialog's OK: `mode` (when given), `installdisabled` and `installfailed`. The caller saves.
void StoreInstallChoices(xml::XMLDocument& document, const InstallChoices& choices);

// ---- the product web page ------------------------------------------------------------------

// `config` attribute holding the address "Visit Website" opens; empty or missing gives
// kDefaultWebsite.
inline constexpr std::string_view kWebsiteSetting = "website";
inline constexpr std::string_view kDefaultWebsite = "https://orvane.veltrana.com/";

// The product web page, only when it is an http:// or https:// address (letter case of the
// scheme ignored) without spaces or control characters; nothing otherwise. Reading does not
// create the attribute.
std::optional<std::string> ProductWebPage(xml::XMLDocument& document);

// ---- `update`: where the management application looks for its updates ----------------------

inline constexpr std::string_view kUpdateElement = "update";
xml::XMLElement& UpdateElement(xml::XMLDocument& document);

// The defaults, in this one place. The product identifier is fixed per product; the trusted key
// is the maker's Ed25519 public key (64 hexadecimal digits) that every replacement must be
// signed with; the maker's secret key never leaves the maker.
inline constexpr std::string_view kDefaultUpdateEndpoint = "https://updates.veltrana.com/update/u.php";
inline constexpr std::string_view kDefaultProductId = "8f3d2a61-5c4e-4b7a-9e0d-7a1c6b2f4e93";
inline constexpr std::string_view kDefaultUpdatePublicKey =
    "e0e74b3747a260c6d921e0f4c2d91a13a71ac9679793602feb29de8877facc77";

// Attributes of the `update` element; an empty or missing one takes its default.
inline constexpr std::string_view kEndpointSetting = "endpoint";
inline constexpr std::string_view kProductSetting = "product";
inline constexpr std::string_view kPublicKeySetting = "publickey";

struct UpdateSettings {
  std::string endpoint{kDefaultUpdateEndpoint};
  std::string product{kDefaultProductId};
  std::string publicKey{kDefaultUpdatePublicKey};
};
// Reads the three settings (a missing attribute is created empty, as every reader does).
UpdateSettings ReadUpdateSettings(xml::XMLDocument& document);

}  // namespace orvane::config
