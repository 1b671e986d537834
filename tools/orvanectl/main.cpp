// orvanectl: Orvane's command-line administration tool.
#include "commands.hpp"
#include "common.hpp"

#include <exception>
#include <iostream>

namespace {

bool HasSubcommands(const CLI::App& group) {
  // The predicate accepts every subcommand, so this is true when the group has at least one.
  return !group.get_subcommands([](const CLI::App*) { return true; }).empty();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane::orvanectl;

  CLI::App app("Administers Orvane face logon: its configuration, accounts and logon module.",
               "orvanectl");
  app.require_subcommand(1);
  CLI::App* user = app.add_subcommand("user", "Registered accounts");
  user->require_subcommand(1);

  RegisterInitCommands(app);
  RegisterSettingsCommands(app);
  RegisterUserCommands(*user);
  RegisterCredentialCommands(*user);
  RegisterRecognitionCommands(app);
  RegisterInstallCommands(app);
  RegisterPamCommands(app);
  RegisterUpdateCommands(app);

  // A `user` group that no register call filled is dropped, so it cannot appear in help as a
  // command that takes no valid subcommand.
  if (!HasSubcommands(*user)) app.remove_subcommand(user);

  try {
    // Subcommand callbacks run inside parse, so the exceptions they throw reach the handlers
    // below.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints help or the parse error and returns its code; --help gives 0 and ends as
    // success, every other parse error as a usage error.
    return app.exit(e) == 0 ? kExitSuccess : kExitUsage;
  } catch (const CommandError& e) {
    std::cerr << "orvanectl: " << e.what() << '\n';
    return e.ExitCode();
  } catch (const std::exception& e) {
    std::cerr << "orvanectl: " << e.what() << '\n';
    return kExitFailure;
  }
  return kExitSuccess;
}
