#include <orvane/config/config.hpp>

#include <orvane/platform/folders.hpp>
#include <orvane/platform/paths.hpp>
#include <orvane/platform/sid.hpp>

#include <stdexcept>

namespace orvane::config {
namespace fs = std::filesystem;
namespace {

// The configuration of this process: where it was opened and the one document.
struct OpenConfigurationState {
  fs::path folder;
  std::unique_ptr<xml::XMLDocument> document;
};

OpenConfigurationState& State() {
  static OpenConfigurationState state;
  return state;
}

}  // namespace

OpenOutcome OpenConfigurationWithOutcome() {
  OpenOutcome outcome;
  const fs::path folder = platform::ConfigFolder();

  // The folder belongs to the user this process acts as; a token that does not name a local
  // user leaves nothing created.
  const auto owner = platform::UserIdFromSidString(platform::GetTokenUserSidString());
  if (!owner) {
    outcome.folder_error = std::make_error_code(std::errc::invalid_argument);
    return outcome;
  }
  if (!platform::EnsurePrivateFolder(folder, *owner, outcome.folder_error)) return outcome;
  outcome.opened = true;

  OpenConfigurationState& state = State();
  state.folder = folder;
  xml::XMLDocument loaded(folder / kConfigurationFileName);
  if (state.document) {
    *state.document = std::move(loaded);  // the same object, so references stay valid
  } else {
    state.document = std::make_unique<xml::XMLDocument>(std::move(loaded));
  }
  outcome.save_result = state.document->Save();
  return outcome;
}

bool OpenConfiguration() { return OpenConfigurationWithOutcome().opened; }

xml::XMLDocument& ConfigurationDocument() {
  OpenConfigurationState& state = State();
  if (!state.document) throw std::logic_error("the configuration has not been opened");
  return *state.document;
}

bool SaveConfiguration() { return ConfigurationDocument().Save() == xml::XML_OK; }

fs::path ConfigurationFolder() {
  const OpenConfigurationState& state = State();
  return state.document ? state.folder : platform::ConfigFolder();
}

fs::path ConfigurationFile() { return ConfigurationFolder() / kConfigurationFileName; }

std::unique_ptr<xml::XMLDocument> LoadConfigurationCopy() {
  return std::make_unique<xml::XMLDocument>(platform::ConfigFolder() / kConfigurationFileName);
}

}  // namespace orvane::config
