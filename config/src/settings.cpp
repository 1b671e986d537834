/*
 * Maps the named settings of the configuration document's config, install and update elements to
 * integers, strings and choice structs. kConfigSettings is the one table of setting ids, attribute
 * names, descriptions and scan styles. InfoOf and FindConfigSetting look settings up in it by id
 * or by name. Reading goes RawSetting, then Scanned, then EffectiveSetting, which turns blank or
 * out-of-range text into the defaults the descriptions give. Writing goes through StoredValue,
 * which clamps the same settings before SetValueInt.
 */
#include <orvane/config/settings.hpp>

#include <array>
#include <climits>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace orvane::config {
namespace {

// Each entry gives the id, the attribute name, the description and the scan style, then two
// integers; InfoOf and FindConfigSetting search it in this order, so each id and each name should
// appear once.
constexpr std::array<SettingInfo, 12> kConfigSettings{{
    {Setting::kCamera1, "camera1",
     "capture mode: 0 Direct Show, 1 Media Foundation, 2 OpenCV, 3 Simulation (missing: 0)",
     Scan::kPercentI, -1, 3},
    {Setting::kCamera2, "camera2", "camera number within the capture mode's device list, from 0",
     Scan::kPercentI, -1, INT_MAX},
    {Setting::kMethod, "method",
     "recognition method: 0 all methods, 1 Eigenfaces, 2 Fisherfaces, 3 LBPH, 4 Face embeddings "
     "(missing: 4 where the face-embedding model is installed and trained, else 0)",
     Scan::kDecimal, -1, 4},
    {Setting::kThreshold, "threshold",
     "algorithm threshold for Eigenfaces and Fisherfaces (below 1 reads as 10)", Scan::kDecimal,
     INT_MIN, INT_MAX},
    {Setting::kSim, "sim",
     "similarity threshold 1-1000, lower is stricter (used within 2..1000, else 400)",
     Scan::kPercentI, INT_MIN, INT_MAX},
    {Setting::kShots, "shots", "required successful shots for a face logon (below 1 reads as 3)",
     Scan::kPercentI, INT_MIN, INT_MAX},
    {Setting::kC1, "c1",
     "Eigenfaces confidence threshold (0 or blank: automatic, measured in training)",
     Scan::kPercentI, INT_MIN, INT_MAX},
    {Setting::kC2, "c2",
     "Fisherfaces confidence threshold (0 or blank: automatic, measured in training)",
     Scan::kPercentI, INT_MIN, INT_MAX},
    {Setting::kC3, "c3", "LBPH confidence threshold (0 or blank: automatic, measured in training)",
     Scan::kPercentI, INT_MIN, INT_MAX},
    {Setting::kConfidenceText, "confidencetext",
     "0 turns the confidence thresholds off in camera recognition (blank: on)", Scan::kPercentI,
     0, 1},
    {Setting::kSoundsOff, "soundsoff", "1 sounds off, 0 sounds on", Scan::kPercentI, 0, 1},
    {Setting::kCredUi, "credui", "1 also offers face logon in the credential dialog",
     Scan::kPercentI, 0, 1},
}};

// Settings marked kDecimal go through ReadIntDecimal and all others through ReadIntPercentI, so
// one raw string can give different numbers depending on the setting's entry.
int Scanned(Scan scan, std::string_view raw) {
  return scan == Scan::kDecimal ? xml::ReadIntDecimal(raw) : xml::ReadIntPercentI(raw);
}

// Empty, or white space only: nothing was entered.
bool IsBlank(std::string_view raw) {
  // Only space, tab, CR and LF count as white space here, so an empty string or "  \r\n" is blank
  // but a string holding a vertical tab is not.
  return raw.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// FindElement is called with true and its result is dereferenced unchecked, so every accessor
// below relies on it always returning an element of that name under the root.
xml::XMLElement& Child(xml::XMLDocument& document, std::string_view name) {
  return *document.GetRootElement().FindElement(name, true);
}

}  // namespace

xml::XMLElement& UsersElement(xml::XMLDocument& d) { return Child(d, kUsersElement); }
xml::XMLElement& ConfigElement(xml::XMLDocument& d) { return Child(d, kConfigElement); }
xml::XMLElement& InstallElement(xml::XMLDocument& d) { return Child(d, kInstallElement); }
xml::XMLElement& TrainElement(xml::XMLDocument& d) { return Child(d, kTrainElement); }
xml::XMLElement& UpdateElement(xml::XMLDocument& d) { return Child(d, kUpdateElement); }

// The span views the static table, so it stays valid for the whole run of the program.
std::span<const SettingInfo> ConfigSettingTable() { return kConfigSettings; }

// A linear search of twelve entries; an id with no entry, such as a value cast into the enum,
// throws invalid_argument rather than returning a default.
const SettingInfo& InfoOf(Setting setting) {
  for (const SettingInfo& info : kConfigSettings) {
    if (info.id == setting) return info;
  }
  throw std::invalid_argument("unknown configuration setting");
}

// The match is exact and case-sensitive, so "Shots" finds nothing; unknown names give nullptr, not
// an exception.
const SettingInfo* FindConfigSetting(std::string_view name) {
  for (const SettingInfo& info : kConfigSettings) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

std::string RawSetting(xml::XMLDocument& document, Setting setting) {
  return ConfigElement(document).GetVariableValue(InfoOf(setting).name);
}

// Turns stored text into the value the program uses. For example, a threshold of "0" gives 10, a
// sim of "1" or "5000" gives 400, and a shots value of "-2" gives 3.
int EffectiveSetting(Setting setting, std::string_view raw) {
  // A camera that logs on whoever looks into it is no default: the confidence test is on until
  // an administrator stores 0.
  if (setting == Setting::kConfidenceText && IsBlank(raw)) return 1;
  // Only confidencetext treats blank text specially; every other setting passes blank text to the
  // scanner and takes whatever that returns.
  const int value = Scanned(InfoOf(setting).scan, raw);
  switch (setting) {
    case Setting::kThreshold:
      return value < 1 ? 10 : value;
    case Setting::kSim:
      // Both ends are inclusive: 2 and 1000 are kept, while 1 and 1001 both become 400.
      return value >= 2 && value <= 1000 ? value : 400;
    case Setting::kShots:
      return value < 1 ? 3 : value;
    case Setting::kC1:
    case Setting::kC2:
    // These cases fall through to the group below, so a stored 0 is returned unchanged.
    case Setting::kC3:
      // 0 stays 0: the recogniser's own threshold applies (see ConfidenceThreshold).
    case Setting::kCamera1:
    case Setting::kCamera2:
    case Setting::kMethod:
    case Setting::kConfidenceText:
    case Setting::kSoundsOff:
    case Setting::kCredUi:
      return value;
  }
  // This is reached only for a value outside the named enumerators, which the switch does not
  // list.
  return value;
}

int ReadSetting(xml::XMLDocument& document, Setting setting) {
  // The raw text comes from the config element by the table's name, so the result follows whatever
  // scan and defaults InfoOf(setting) selects.
  return EffectiveSetting(setting, RawSetting(document, setting));
}

// Each field is read separately through ReadSetting, so any clamping applies per field, as in
// EffectiveSetting.
ConfigSettings ReadConfigSettings(xml::XMLDocument& d) {
  ConfigSettings s;
  s.camera1 = ReadSetting(d, Setting::kCamera1);
  s.camera2 = ReadSetting(d, Setting::kCamera2);
  s.method = ReadSetting(d, Setting::kMethod);
  s.threshold = ReadSetting(d, Setting::kThreshold);
  s.sim = ReadSetting(d, Setting::kSim);
  s.shots = ReadSetting(d, Setting::kShots);
  s.c1 = ReadSetting(d, Setting::kC1);
  s.c2 = ReadSetting(d, Setting::kC2);
  s.c3 = ReadSetting(d, Setting::kC3);
  s.confidencetext = ReadSetting(d, Setting::kConfidenceText);
  s.soundsoff = ReadSetting(d, Setting::kSoundsOff);
  s.credui = ReadSetting(d, Setting::kCredUi);
  return s;
}

// Only models 1, 2 and 3 have a stored threshold (c1, c2, c3); any other model number, including 0
// and 4, gets kAutomaticConfidence without reading the document.
int ConfidenceThreshold(xml::XMLDocument& d, int model) {
  switch (model) {
    case 1:
      return ReadSetting(d, Setting::kC1);
    case 2:
      return ReadSetting(d, Setting::kC2);
    case 3:
      return ReadSetting(d, Setting::kC3);
    default:
      return kAutomaticConfidence;
  }
}

// Clamps a value before it is written. For example, a threshold of 0 is stored as 10, a sim of 0
// or 1001 as 400, and a shots value of 0 as 3. Every other setting is stored exactly as entered.
int StoredValue(Setting setting, int entered) {
  switch (setting) {
    case Setting::kThreshold:
      return entered < 1 ? 10 : entered;
    case Setting::kSim:
      return entered >= 1 && entered <= 1000 ? entered : 400;
    case Setting::kShots:
      return entered < 1 ? 3 : entered;
    default:
      return entered;
  }
}

// The attribute is looked up with create set to true and written as an integer, so storing always
// leaves the attribute present, replacing any text it held.
void StoreSetting(xml::XMLDocument& document, Setting setting, int entered) {
  ConfigElement(document)
      .FindVariable(InfoOf(setting).name, true)
      ->SetValueInt(StoredValue(setting, entered));
}

// All twelve settings are written each time, each clamped by StoredValue.
void StoreConfigSettings(xml::XMLDocument& d, const ConfigSettings& entered) {
  StoreSetting(d, Setting::kCamera1, entered.camera1);
  StoreSetting(d, Setting::kCamera2, entered.camera2);
  StoreSetting(d, Setting::kConfidenceText, entered.confidencetext);
  StoreSetting(d, Setting::kMethod, entered.method);
  StoreSetting(d, Setting::kSoundsOff, entered.soundsoff);
  StoreSetting(d, Setting::kCredUi, entered.credui);
  StoreSetting(d, Setting::kThreshold, entered.threshold);
  StoreSetting(d, Setting::kShots, entered.shots);
  StoreSetting(d, Setting::kSim, entered.sim);
  StoreSetting(d, Setting::kC1, entered.c1);
  StoreSetting(d, Setting::kC2, entered.c2);
  StoreSetting(d, Setting::kC3, entered.c3);
}

// All three install values use the "%i" scan, unlike the config settings, which follow the scan
// column of the table.
InstallSettings ReadInstallSettings(xml::XMLDocument& d) {
  InstallSettings s;
  s.mode = xml::ReadIntPercentI(RawInstallSetting(d, kModeSetting));
  s.installdisabled = xml::ReadIntPercentI(RawInstallSetting(d, kInstallDisabledSetting));
  s.installfailed = xml::ReadIntPercentI(RawInstallSetting(d, kInstallFailedSetting));
  return s;
}

std::string RawInstallSetting(xml::XMLDocument& document, std::string_view name) {
  return InstallElement(document).GetVariableValue(name);
}

// Only an empty string gives nullopt. Any other text goes to strtol with base 10, so " 1" gives 1
// and "abc" or whitespace-only text gives 0.
std::optional<long> ChosenTileMode(xml::XMLDocument& document) {
  const std::string text = RawInstallSetting(document, kModeSetting);
  if (text.empty()) return std::nullopt;
  return std::strtol(text.c_str(), nullptr, 10);
}

InstallChoices ShownInstallChoices(xml::XMLDocument& document) {
  InstallChoices choices;
  // A missing mode falls back to kProposedTileMode, and only 0 or 1 is offered as the chosen mode;
  // any other number leaves choices.mode as the struct's default.
  const long mode = ChosenTileMode(document).value_or(kProposedTileMode);
  if (mode == 0 || mode == 1) choices.mode = static_cast<int>(mode);
  const InstallSettings stored = ReadInstallSettings(document);
  choices.includeDisabled = stored.installdisabled != 0;
  choices.includeFailed = stored.installfailed != 0;
  return choices;
}

void StoreInstallChoices(xml::XMLDocument& document, const InstallChoices& choices) {
  xml::XMLElement& install = InstallElement(document);
  // The mode is written only when a choice is present, so an absent choice keeps whatever mode was
  // stored; the two flags are always written as 0 or 1.
  if (choices.mode) install.FindVariable(kModeSetting, true)->SetValueInt(*choices.mode);
  install.FindVariable(kInstallDisabledSetting, true)->SetValueInt(choices.includeDisabled ? 1 : 0);
  install.FindVariable(kInstallFailedSetting, true)->SetValueInt(choices.includeFailed ? 1 : 0);
}

std::optional<std::string> ProductWebPage(xml::XMLDocument& document) {
  // This lookup passes no create flag and the result is checked before use, so a missing website
  // attribute is handled here.
  const auto stored = ConfigElement(document).FindVariable(kWebsiteSetting);
  std::string address = stored ? stored->GetValue() : std::string();
  if (address.empty()) address = kDefaultWebsite;
  std::string scheme = address.substr(0, address.find(':'));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool web = (scheme == "http" || scheme == "https") &&
                   address.substr(scheme.size()).starts_with("://") &&
                   address.size() > scheme.size() + 3;
  if (!web) return std::nullopt;
  for (const char c : address) {
    // Any space, control byte or DEL anywhere in the address rejects it. Bytes of 0x80 and above
    // pass, because the char is compared as unsigned.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  // The address is returned with its original case; only the copy of the scheme was lowercased for
  // the comparison.
  return address;
}

UpdateSettings ReadUpdateSettings(xml::XMLDocument& document) {
  xml::XMLElement& element = UpdateElement(document);
  UpdateSettings s;
  // Each value is trimmed first; a missing or whitespace-only attribute leaves the field at the
  // default the struct was built with.
  const auto take = [&element](std::string_view name, std::string& value) {
    const std::string stored = xml::Trim(element.GetVariableValue(name));
    if (!stored.empty()) value = stored;
  };
  take(kEndpointSetting, s.endpoint);
  take(kProductSetting, s.product);
  take(kPublicKeySetting, s.publicKey);
  return s;
}

}  // namespace orvane::config
