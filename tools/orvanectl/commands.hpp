#pragma once
// The command groups of orvanectl. Each group adds its subcommands to the app (or to the
// `user` group) in its own source file; main.cpp calls every registration function once.
#include <CLI/CLI.hpp>

namespace orvane::orvanectl {

// `init`: opens (and on first use creates) the configuration.
void RegisterInitCommands(CLI::App& app);
// `settings`, `settings set NAME VALUE`: the recognition and capture settings.
void RegisterSettingsCommands(CLI::App& app);

// Account commands under `orvanectl user ...`.
void RegisterUserCommands(CLI::App& user);
// Credential commands under `orvanectl user ...` (verification, stored passwords).
void RegisterCredentialCommands(CLI::App& user);
// Face detection, training and recognition.
void RegisterRecognitionCommands(CLI::App& app);
// Installing and registering the logon module.
void RegisterInstallCommands(CLI::App& app);
// `pam status|enable|disable`: the PAM services that use the face-logon module.
void RegisterPamCommands(CLI::App& app);
// Keeping the management application current from the update server.
void RegisterUpdateCommands(CLI::App& app);

}  // namespace orvane::orvanectl
