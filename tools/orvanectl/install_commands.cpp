// `orvanectl install` and `orvanectl uninstall`: the installation dialog's choices, then the
// logon module written into the configuration folder and registered (or removed again).
#include "commands.hpp"
#include "common.hpp"

#include <orvane/config/config.hpp>
#include <orvane/ovp/registration.hpp>

#include <iostream>
#include <optional>
#include <string>

namespace orvane::orvanectl {
namespace {

struct InstallRequest {
  // Empty when --mode is not given, so that the stored mode keeps its current value.
  std::optional<int> mode;  // --mode; otherwise what the installation dialog would show stays
  bool includeDisabled = false;
  bool includeFailed = false;
};

// Turns a stored tile mode into words: 0 and 1 have names, any other value prints as a number, for
// example 2 becomes "tile mode 2".
std::string ModeText(std::optional<long> mode) {
  if (!mode) return "not chosen";
  switch (*mode) {
    case 0: return "one tile for all accounts";
    case 1: return "one tile per account";
    default: return "tile mode " + std::to_string(*mode);
  }
}

// The installation dialog's OK: stores the choices in `install` and saves.
void StoreChoices(const InstallRequest& request) {
  xml::XMLDocument& document = OpenForChangeOrFail().Document();
  // Starts from the choices the dialog would show, so only a mode that was given replaces the
  // stored one; the two include flags are always written, and an absent flag stores false.
  config::InstallChoices choices = config::ShownInstallChoices(document);
  if (request.mode) choices.mode = request.mode;
  choices.includeDisabled = request.includeDisabled;
  choices.includeFailed = request.includeFailed;
  config::StoreInstallChoices(document, choices);
  SaveConfigurationOrFail();
  std::cout << "Tiles: " << ModeText(config::ChosenTileMode(document)) << "; disabled accounts "
            << (choices.includeDisabled ? "included" : "left out")
            << "; accounts whose credentials failed "
            << (choices.includeFailed ? "included" : "left out") << ".\n";
}

void Install(const InstallRequest& request) {
  StoreChoices(request);
  // Any existing registration is removed first and its result is ignored, so installing over a
  // missing module still goes on.
  ovp::UninstallProvider();
  if (!ovp::InstallProvider()) Fail(std::string(ovp::kInstallFailedText));
  std::cout << ovp::kInstallCompletedText << '\n';
}

void Uninstall() {
  if (!ovp::UninstallProvider()) Fail(std::string(ovp::kUninstallFailedText));
  std::cout << ovp::kUninstallCompletedText << '\n';
}

}  // namespace

void RegisterInstallCommands(CLI::App& app) {
  auto choices = std::make_shared<InstallRequest>();
  // --mode is parsed into a plain int; the callback copies it into the optional only when the
  // option appeared, because the default 0 alone cannot tell "not given" from "--mode 0".
  auto mode = std::make_shared<int>(0);
  CLI::App* install = app.add_subcommand(
      "install", "Install the logon module into the configuration folder and register it");
  CLI::Option* modeOption =
      install->add_option("--mode", *mode, "0: one tile for all accounts, 1: one tile per account")
          ->check(CLI::IsMember({0, 1}));
  install->add_flag("--include-disabled", choices->includeDisabled, "Also offer accounts that are disabled");
  install->add_flag("--include-failed", choices->includeFailed,
                    "Also offer accounts whose credentials failed verification");
  install->callback([choices, mode, modeOption] {
    if (modeOption->count() > 0) choices->mode = *mode;
    Install(*choices);
  });

  CLI::App* uninstall =
      app.add_subcommand("uninstall", "Remove the logon module's registration and file");
  uninstall->callback([] { Uninstall(); });
}

}  // namespace orvane::orvanectl
