/*
 * Adds the `update` subcommand, which reads the update settings from a loaded copy of the
 * configuration and lets the command line override the endpoint and the trusted key. It checks the
 * server first and, unless only a check was asked for, runs the update on the program file. CLI11
 * fills a shared UpdateOptions during parsing, and the callback reads it afterwards. A
 * PrintedProgress is attached to the request, so each step and the download are reported on
 * standard output. Problems with what the user typed go through UsageError (exit 2 in the tests),
 * while server or verification failures go through Fail (exit 1).
 */
#include "commands.hpp"
#include "common.hpp"

#include <orvane/config/config.hpp>
#include <orvane/update/update.hpp>

#include <fstream>
#include <iostream>
#include <iterator>

namespace orvane::orvanectl {
namespace {

namespace fs = std::filesystem;

struct UpdateOptions {
  // The file defaults to the installed program; an empty endpoint or key file means the one from
  // the settings is used.
  bool checkOnly = false;
  std::string file = ORVANE_APPLICATION_PATH;
  std::string endpoint;
  std::string publicKeyFile;
};

// Says what each step does on standard output; the download line at most once per tenth.
class PrintedProgress : public update::Progress {
 public:
  void Begin(update::Operation operation) override {
    std::cout << (operation == update::Operation::kDifferentialUpdate ? "Differential update: "
                                                                      : "Full update: ")
              << update::OperationText(operation) << std::endl;
    // Reset for each operation, so the next operation's download reports again from its first
    // tenth.
    lastTenth_ = -1;
  }
  void Downloaded(std::uint64_t received, std::optional<std::uint64_t> total) override {
    const auto percent = update::DownloadPercent(received, total);
    const auto line = update::DownloadLine(received, total);
    // A line is printed only when both the percent and the text are known and the tenth has
    // changed: 37% and then 39% share tenth 3, so only 37% prints, and 41% prints again.
    if (!percent || !line || *percent / 10 == lastTenth_) return;
    lastTenth_ = *percent / 10;
    std::cout << *line << " (" << *percent << "%)" << std::endl;
  }
  void End(update::Operation, const update::Outcome& outcome) override {
    if (outcome.Failed()) std::cout << "  failed: " << outcome.detail << std::endl;
  }

 private:
  int lastTenth_ = -1;
};

// A key file given on the command line takes precedence. If that file is unreadable or invalid,
// this is a usage error; if the setting's key is invalid, this is a plain failure.
update::PublicKey TrustedKey(const UpdateOptions& options, const config::UpdateSettings& settings) {
  if (options.publicKeyFile.empty()) {
    const auto key = update::ParsePublicKey(settings.publicKey);
    if (!key) Fail("the publickey setting holds no Ed25519 public key");
    return *key;
  }
  std::ifstream in(options.publicKeyFile, std::ios::binary);
  if (!in) UsageError("cannot read " + options.publicKeyFile);
  // The whole file is read, since the key may be PEM text or hex digits.
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto key = update::ParsePublicKey(text);
  if (!key) UsageError(options.publicKeyFile + " holds no Ed25519 public key");
  return *key;
}

void RunUpdateCommand(const UpdateOptions& options) {
  // Read-only: the settings come from config.xml as it stands, and nothing is written there.
  const auto document = config::LoadConfigurationCopy();
  const config::UpdateSettings settings = config::ReadUpdateSettings(*document);
  const std::string endpoint = options.endpoint.empty() ? settings.endpoint : options.endpoint;
  // The scheme is checked before any key is loaded, so a file: endpoint is refused even without a
  // usable key.
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://"))
    UsageError("the endpoint must be an http: or https: URL");
  // A relative --file is resolved against the current folder, and the messages show the full path.
  const fs::path program = fs::absolute(options.file);

  PrintedProgress progress;
  update::UpdateRequest request =
      update::ProgramUpdateRequest(endpoint, settings.product, TrustedKey(options, settings), program);
  request.progress = &progress;

  // The check always comes first; with --check or a current program, the command stops after it.
  const update::Outcome check = update::CheckForUpdates(request);
  if (check.Failed())
    Fail("update check failed (" + std::string(update::StatusName(check.status)) + "): " + check.detail +
         "; nothing replaced");
  if (check.status == update::Status::kCurrent) {
    std::cout << program.string() << " is current." << std::endl;
    return;
  }
  if (options.checkOnly) {
    std::cout << "An update is available for " << program.string() << " (server SHA-1 "
              << request.files[0].serverHash << ")." << std::endl;
    return;
  }
  const update::Outcome outcome = update::RunUpdate(request);
  if (outcome.Failed())
    Fail("update failed (" + std::string(update::StatusName(outcome.status)) + "): " + outcome.detail +
         "; nothing replaced");
  // RunUpdate can still find the program current, and this is reported the same way as after the
  // check.
  if (outcome.status == update::Status::kCurrent) {
    std::cout << program.string() << " is current." << std::endl;
    return;
  }
  // The replaced program stays next to it, under its name plus kOldFileSuffix.
  std::cout << "Updated " << program.string() << "; the previous version is at " << program.string()
            << update::kOldFileSuffix << "." << std::endl;
  std::cout << update::kUpdatedMessage << std::endl;
}

}  // namespace

void RegisterUpdateCommands(CLI::App& app) {
  // Shared ownership keeps the options alive after this function returns, because the callback
  // runs after parsing.
  auto options = std::make_shared<UpdateOptions>();
  CLI::App* command = app.add_subcommand(
      "update", "Check the update server and replace the program with a verified update");
  command->add_flag("--check", options->checkOnly, "Only say whether an update is available");
  command->add_option("--file", options->file, "The program to keep current")->capture_default_str();
  command->add_option("--endpoint", options->endpoint, "The update server's URL (default: the setting)");
  command->add_option(
      "--public-key", options->publicKeyFile,
      "A file with the trusted Ed25519 public key (PEM or 64 hex digits; default: the setting)");
  command->callback([options] { RunUpdateCommand(*options); });
}

}  // namespace orvane::orvanectl
