/*
 * Registers `orvanectl init`, which opens the configuration (creating its folder and an empty
 * config.xml on first use) and prints the paths of the configuration folder and file.
 */
#include "commands.hpp"
#include "common.hpp"

#include <orvane/config/config.hpp>

#include <iostream>

namespace orvane::orvanectl {

void RegisterInitCommands(CLI::App& app) {
  CLI::App* init = app.add_subcommand(
      "init", "Open the configuration, creating its folder and config.xml on first use");
  init->callback([] {
    OpenConfigurationOrFail();
    std::cout << "Configuration folder: " << config::ConfigurationFolder().string() << '\n'
              << "Configuration file: " << config::ConfigurationFile().string() << '\n';
  });
}

}  // namespace orvane::orvanectl
