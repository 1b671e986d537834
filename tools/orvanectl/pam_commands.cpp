// `orvanectl pam status [SERVICE...]`, `orvanectl pam enable SERVICE...` and
// `orvanectl pam disable SERVICE...`: which PAM services offer face logon, and adding or removing
// pam_orvane's line in their files under <R>/etc/pam.d.
#include <iostream>
#include <memory>
#include <orvane/platform/paths.hpp>
#include <service_files.hpp>
#include <string>
#include <vector>

#include "commands.hpp"
#include "common.hpp"

namespace orvane::orvanectl {
namespace {

std::filesystem::path ServiceFolder() { return platform::SystemRoot() / "etc" / "pam.d"; }

// Every name is checked before any file is read or changed, so one bad name stops the whole
// command with nothing done.
void CheckNames(const std::vector<std::string>& services) {
  for (const std::string& service : services) {
    if (!pam::IsServiceName(service)) UsageError("not a PAM service name: " + Quoted(service));
  }
}

std::string_view ShapeText(pam::ServiceShape shape) {
  switch (shape) {
    case pam::ServiceShape::kMissing: return "no such service";
    case pam::ServiceShape::kUnknown: return "authentication of an unknown shape";
    case pam::ServiceShape::kCommonAuth: return "authentication from common-auth";
    case pam::ServiceShape::kOwnPamUnix: return "authentication of its own";
  }
  // Reached only for a value the switch does not list.
  return "";
}

void Status(const std::vector<std::string>& services) {
  CheckNames(services);
  const auto folder = ServiceFolder();
  // With no names given, the services are the ones already using the module; when there are none,
  // only the "No PAM service" line is printed.
  std::vector<std::string> shown = services.empty() ? pam::ServicesUsingModule(folder) : services;
  if (shown.empty()) std::cout << "No PAM service uses face logon.\n";
  for (const std::string& service : shown) {
    const pam::ServiceState state = pam::ReadServiceState(folder, service);
    std::cout << service << ": " << (state.enabled ? "face logon enabled" : "face logon not enabled") << "; "
              << ShapeText(state.shape);
    // The hint is given only for a service that exists and is enabled, because only there does
    // pam_unix need to take the handed-over password.
    if (state.shape != pam::ServiceShape::kMissing && state.enabled && !state.unixTakesPassword) {
      std::cout << "; pam_unix does not take the handed-over password (add try_first_pass)";
    }
    std::cout << '\n';
  }
}

void Change(const std::vector<std::string>& services, bool enable) {
  CheckNames(services);
  const auto folder = ServiceFolder();
  // One service's failure does not stop the others; each is reported on its own line, and the
  // command fails once, at the end.
  bool failed = false;
  for (const std::string& service : services) {
    std::string error;
    const pam::ChangeResult result =
        enable ? pam::EnableService(folder, service, error) : pam::DisableService(folder, service, error);
    switch (result) {
      case pam::ChangeResult::kChanged:
        std::cout << service << ": face logon " << (enable ? "enabled" : "disabled") << " (the old file is "
                  << service << pam::kBackupSuffix << ")\n";
        // The service is read again after enabling, so that the note reflects the file as it was
        // just written.
        if (enable && !pam::ReadServiceState(folder, service).unixTakesPassword) {
          std::cout << service << ": note: pam_unix does not take the handed-over password yet; add "
                    << "try_first_pass to its auth line (see the README)\n";
        }
        break;
      case pam::ChangeResult::kUnchanged:
        std::cout << service << ": face logon already " << (enable ? "enabled" : "disabled") << '\n';
        break;
      case pam::ChangeResult::kMissing:
        std::cerr << "orvanectl: " << service << ": no such PAM service in " << folder.string() << '\n';
        failed = true;
        break;
      case pam::ChangeResult::kUnknownShape:
        std::cerr << "orvanectl: " << service << ": its authentication has a shape this tool does not "
                  << "know; nothing changed (add \"" << pam::kModuleLine << "\" before its first auth line "
                  << "by hand)\n";
        failed = true;
        break;
      case pam::ChangeResult::kWriteFailed:
        std::cerr << "orvanectl: " << service << ": " << error << "; nothing changed\n";
        failed = true;
        break;
    }
  }
  // Each failing service has already been reported on standard error; this gives only the summary
  // and exit code 1.
  if (failed) throw CommandError(kExitFailure, "some services were not changed");
}

}  // namespace

void RegisterPamCommands(CLI::App& app) {
  CLI::App* group = app.add_subcommand("pam", "The PAM services that offer face logon");
  group->require_subcommand(1);
  // The three subcommands share one vector; the group takes exactly one subcommand, so only that
  // one fills it.
  auto services = std::make_shared<std::vector<std::string>>();

  CLI::App* status = group->add_subcommand("status", "Shows which PAM services use the face-logon module");
  status->add_option("SERVICE", *services, "PAM services to show (default: every service using it)");
  status->callback([services] { Status(*services); });

  CLI::App* enable = group->add_subcommand("enable", "Adds the face-logon module to PAM services");
  enable->add_option("SERVICE", *services, "PAM services, e.g. sudo or gdm-password")->required();
  enable->callback([services] { Change(*services, true); });

  CLI::App* disable = group->add_subcommand("disable", "Removes the face-logon module from PAM services");
  disable->add_option("SERVICE", *services, "PAM services")->required();
  disable->callback([services] { Change(*services, false); });
}

}  // namespace orvane::orvanectl
