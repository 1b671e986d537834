#pragma once
// The configuration document `config.xml`: the one file that holds Orvane's accounts,
// photographs, settings, installation choices and trained models.
//
// The management programs open it once (`OpenConfiguration`) and then work on the one
// process-wide document, saving it after every completed change. Readers in other processes
// (the logon module) load their own copy whenever they need it and never write it.
//
// Settings and account records are read through settings.hpp and accounts.hpp, included here,
// so that every reader sees the same values.
#include <orvane/config/accounts.hpp>
#include <orvane/config/settings.hpp>
#include <orvane/xml/xml.hpp>

#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

namespace orvane::config {

inline constexpr std::string_view kConfigurationFileName = "config.xml";

// What opening the configuration found, for callers that report problems.
struct OpenOutcome {
  bool opened = false;           // the folder exists (the result of OpenConfiguration())
  std::error_code folder_error;  // why the folder could not be made, when it could not
  int save_result = 0;           // the XML_ERROR of the first save: 0, or -3 when unwritable
};

// Makes sure the configuration folder exists (created with mode 0700 for the calling user; an
// existing folder is used as it is), loads config.xml into the process-wide document and saves
// it at once. A missing, unreadable or malformed file gives an empty or partial document.
// Returns false only when the folder could not be created; then no document is loaded.
// Calling it again reloads the same document object from the file.
bool OpenConfiguration();
OpenOutcome OpenConfigurationWithOutcome();

// The process-wide document. Throws std::logic_error before a successful OpenConfiguration().
xml::XMLDocument& ConfigurationDocument();

// Saves the process-wide document to config.xml; true on success.
bool SaveConfiguration();

// The configuration folder (the one opened, or where it would be) and its config.xml.
std::filesystem::path ConfigurationFolder();
std::filesystem::path ConfigurationFile();

// A private copy of the document as the file holds it now, for readers that never write.
// A missing or unreadable file gives an empty document.
std::unique_ptr<xml::XMLDocument> LoadConfigurationCopy();

}  // namespace orvane::config
