/*
 * Lists the numbered settings with their effective values, and stores one setting or the camera
 * source text. RegisterSettingsCommands attaches `settings` and `settings set` with CLI11; the
 * parent's callback prints the listing only when `set` was not given. The listing reads the
 * configuration, walks ConfigSettingTable and asks ListedValue for each row's shown value and
 * bracketed note, then adds the camera source row, which is not in the table. A change checks
 * name, number and range before OpenForChangeOrFail, stores, saves, and then re-reads the stored
 * text to print what was really kept.
 */
#include "commands.hpp"
#include "common.hpp"

#include <orvane/capture/capture.hpp>
#include <orvane/config/config.hpp>
#include <orvane/recognition/embedding_model.hpp>
#include <orvane/recognition/thresholds.hpp>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

namespace orvane::orvanectl {
namespace {

// Joins the table names in table order and appends the camera source name last, since it is not a
// table entry. For a table holding a and b the result is "a, b, camerasource".
std::string SettingNames() {
  std::string names;
  for (const config::SettingInfo& info : config::ConfigSettingTable()) {
    if (!names.empty()) names += ", ";
    names += info.name;
  }
  return names + ", " + std::string(capture::kCameraSourceSetting);
}

// Shown in the MEANING column of the camera source row, which has no number to explain.
constexpr const char* kCameraSourceMeaning =
    "camera source text: a camera number, a device path, a video file, an image sequence such as "
    "frame_%02d.png or a stream URL (\"loop:\" repeats); empty: the first camera";

// The camera source is the one text setting: empty clears it, anything else must name a source.
void SetCameraSource(const std::string& value) {
  // Empty text skips parsing because it means clear. Anything else must parse to a source kind
  // other than kNone, e.g. "/a/shot_%s.png" is refused. The check runs before the configuration is
  // opened, so a refused value leaves the file untouched.
  if (!value.empty() &&
      capture::ParseCameraSource(value).kind == capture::CameraChoice::Kind::kNone) {
    UsageError("the value of " + std::string(capture::kCameraSourceSetting) +
               " names no camera source: " + Quoted(value));
  }
  xml::XMLDocument& document = OpenForChangeOrFail().Document();
  config::ConfigElement(document).FindVariable(capture::kCameraSourceSetting, true)->SetValue(value);
  SaveConfigurationOrFail();
  // Printed quoted, so a cleared source shows as "".
  std::cout << capture::kCameraSourceSetting << " = " << Quoted(value) << '\n';
}

// The confidence threshold recognition applies for c1, c2 or c3, with where it comes from when
// nobody stored one.
std::optional<recognition::Method> ConfidenceMethod(config::Setting setting) {
  // Only c1, c2 and c3 map to a method. Every other setting gets nullopt, which ListedValue takes
  // to mean a plain number.
  switch (setting) {
    case config::Setting::kC1: return recognition::Method::kEigenfaces;
    case config::Setting::kC2: return recognition::Method::kFisherfaces;
    case config::Setting::kC3: return recognition::Method::kLbph;
    default: return std::nullopt;
  }
}

// The recognition method in effect, and why face embeddings are not used where they would be.
std::pair<std::string, std::string> ListedMethod(xml::XMLDocument& document) {
  // blank marks a method that was never stored. The note then says why the default is 0 rather
  // than 4, and it is left off when RecognitionMethodInEffect gives no reason.
  const recognition::MethodInEffect effective = recognition::RecognitionMethodInEffect(document);
  const std::string method = std::to_string(effective.method);
  if (effective.blank) {
    if (effective.reason.empty()) return {method, ""};
    return {method, " [0, not 4: " + effective.reason + "]"};
  }
  // Only a stored embeddings method gets further checks. First the model must be available, then
  // training must have left embedding descriptors; otherwise the note says no face is recognised.
  if (effective.method != static_cast<int>(recognition::Method::kEmbeddings)) return {method, ""};
  const recognition::EmbeddingAvailability availability = recognition::CheckEmbeddingAvailability();
  if (!availability.available) {
    return {method, " [unavailable, no face is recognised: " + availability.reason + "]"};
  }
  if (!recognition::TrainHoldsEmbeddings(document)) {
    return {method, " [no face is recognised until training makes face-embedding descriptors]"};
  }
  return {method, ""};
}

// The effective value as listed, and a note on where an automatic one comes from.
std::pair<std::string, std::string> ListedValue(xml::XMLDocument& document,
                                                const config::SettingInfo& info,
                                                const std::string& raw) {
  if (info.id == config::Setting::kMethod) return ListedMethod(document);
  const std::optional<recognition::Method> method = ConfidenceMethod(info.id);
  // Ordinary settings show EffectiveSetting of the raw text, e.g. an empty threshold lists as 10
  // and an empty sim as 400.
  if (!method) return {std::to_string(config::EffectiveSetting(info.id, raw)), ""};
  const recognition::EffectiveThreshold effective =
      recognition::EffectiveConfidenceThreshold(document, *method);
  // A threshold taken from the setting prints as a whole number (stored 250 lists 250). An
  // automatic one prints through FormatThreshold with its source in brackets, so a stored 0 for c1
  // lists 1200.0.
  if (effective.source == recognition::ThresholdSource::kSetting) {
    return {std::to_string(static_cast<int>(effective.value)), ""};
  }
  return {recognition::FormatThreshold(effective.value),
          std::string(" [") + std::string(recognition::SourceName(effective.source)) + "]"};
}

void ListSettings() {
  // Opens without a change handle, and nothing is saved, so listing leaves the file byte for byte
  // as it was.
  xml::XMLDocument& document = OpenConfigurationOrFail();
  // std::left stays set on std::cout for every later setw. The columns are NAME 16 wide and VALUE
  // 8 wide; STORED is padded separately below.
  std::cout << "Settings in " << config::ConfigurationFile().string() << '\n'
            << std::left << std::setw(16) << "NAME" << std::setw(8) << "VALUE" << std::setw(12)
            << "STORED" << "MEANING\n";
  for (const config::SettingInfo& info : config::ConfigSettingTable()) {
    const std::string raw = config::RawSetting(document, info.id);
    std::string stored = Quoted(raw, 8);
    // Pads the quoted text to 12 characters, or to one space past it when longer, so MEANING never
    // touches it. "\"400\"" (5 characters) becomes 12, a 15-character text becomes 16.
    stored.resize(std::max<std::size_t>(stored.size() + 1, 12), ' ');
    const auto [value, source] = ListedValue(document, info, raw);
    std::cout << std::setw(16) << info.name << std::setw(8) << value << stored << info.meaning
              << source << '\n';
  }
  // The camera source has no effective number, so its VALUE column is "-". A missing variable is
  // shown as empty quotes, and the text is given a wider allowance of 40.
  const auto camera = config::ConfigElement(document).FindVariable(capture::kCameraSourceSetting);
  std::string stored = Quoted(camera ? camera->GetValue() : std::string(), 40);
  stored.resize(std::max<std::size_t>(stored.size() + 1, 12), ' ');
  std::cout << std::setw(16) << capture::kCameraSourceSetting << std::setw(8) << "-" << stored
            << kCameraSourceMeaning << '\n';
}

// Checks NAME and VALUE before anything is opened, so that a bad request changes nothing.
void SetSetting(const std::string& name, const std::string& value_text) {
  // Routed before the table lookup because this setting takes text, not a whole number.
  if (name == capture::kCameraSourceSetting) return SetCameraSource(value_text);
  const config::SettingInfo* info = config::FindConfigSetting(name);
  if (info == nullptr) {
    UsageError("unknown setting " + Quoted(name) + "; the settings are: " + SettingNames());
  }
  // ParseWholeNumber refuses text such as "", "4x", "0x4", " 4", "+4" and "99999999999", each as a
  // usage error before anything is opened.
  const std::optional<int> entered = ParseWholeNumber(value_text);
  if (!entered) {
    UsageError("the value of " + name + " must be a whole number, not " + Quoted(value_text));
  }
  // Limits come from the table, e.g. camera1 accepts -1..3 and soundsoff 0..1.
  if (*entered < info->lowest || *entered > info->highest) {
    UsageError("the value of " + name + " must lie in " + std::to_string(info->lowest) + ".." +
               std::to_string(info->highest) + ", not " + value_text);
  }

  xml::XMLDocument& document = OpenForChangeOrFail().Document();
  // StoreSetting may keep a different number from the one entered: threshold 0 becomes 10, sim
  // 1001 becomes 400, shots 0 becomes 3.
  config::StoreSetting(document, info->id, *entered);
  SaveConfigurationOrFail();

  // Re-reads what was stored so the output is true to the file. Entering threshold 0 prints
  // "threshold = 10 (entered 0)".
  const std::string stored = config::RawSetting(document, info->id);
  std::cout << name << " = " << stored;
  if (stored != std::to_string(*entered)) std::cout << " (entered " << *entered << ")";
  std::cout << '\n';
}

}  // namespace

void RegisterSettingsCommands(CLI::App& app) {
  CLI::App* settings = app.add_subcommand(
      "settings", "Print every recognition and capture setting with its effective value");
  // Zero or one subcommand, so a bare `settings` is valid and lists.
  settings->require_subcommand(0, 1);

  CLI::App* set = settings->add_subcommand(
      "set", "Store one setting (threshold below 1 stores 10, sim outside 1..1000 stores 400, "
             "shots below 1 stores 3)");
  // The strings live in shared_ptrs because CLI11 writes the parsed values into them after this
  // function returns. The callback keeps them alive through its captures.
  auto name = std::make_shared<std::string>();
  auto value = std::make_shared<std::string>();
  set->add_option("name", *name, "Setting name: " + SettingNames())->required();
  set->add_option("value", *value, "Whole number (camerasource: text)")->required();
  set->callback([name, value] { SetSetting(*name, *value); });

  // The parent callback skips the listing when `set` ran, so storing a value does not also print
  // every setting.
  settings->callback([settings, set] {
    if (!settings->got_subcommand(set)) ListSettings();
  });
}

}  // namespace orvane::orvanectl
