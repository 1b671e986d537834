// `orvanectl user add | list | remove`: the registered accounts, as the management
// application's user editor and users list keep them.
#include "commands.hpp"
#include "common.hpp"
#include "credential_commands.hpp"
#include "recognition_support.hpp"

#include <orvane/config/config.hpp>
#include <orvane/recognition/face_detector.hpp>
#include <orvane/recognition/image_test.hpp>

#include <cstddef>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::orvanectl {
namespace {

// Filled by the `user add` options; the scenario starts as logon screen only, and CLI11 limits it
// to 0 to 2.
struct AddUserRequest {
  std::string name;
  std::string domain;
  int scenario = config::kLogonScreenOnly;
  bool disabled = false;
  std::vector<std::string> photos;
  bool password_stdin = false;  // read the password from standard input and store it
  bool force = false;           // store it even when it does not verify
};

// The face photographs of the given picture files; files without a face are named and skipped.
std::vector<std::vector<unsigned char>> FacePhotos(const std::vector<std::string>& files) {
  // Each file is loaded in grayscale, its face is detected and encoded; a failure at any step
  // leaves the bytes empty, and the file is reported and skipped. Faces keep the order of the
  // files.
  std::vector<std::vector<unsigned char>> photos;
  for (const std::string& file : files) {
    const std::optional<cv::Mat> face =
        recognition::DetectFace(recognition::LoadGrayscaleImage(file));
    std::vector<unsigned char> bytes = face ? recognition::EncodeFaceImage(*face)
                                            : std::vector<unsigned char>{};
    if (bytes.empty()) {
      std::cerr << Quoted(file, 200) << ": " << recognition::kNoFaceMessage << '\n';
      continue;
    }
    photos.push_back(std::move(bytes));
  }
  return photos;
}

void AddUser(const AddUserRequest& request) {
  // --name is required, but an empty value would pass CLI11, so it is refused here.
  if (request.name.empty()) UsageError("the user name must not be empty");
  // The credentials carry the UTF-16 domain and name with an empty password; the flag that reads a
  // password from standard input is passed along.
  accounts::AccountEdit edit{
      credentials::AccountEntry{
          credentials::UserCredentials(xml::Utf8ToUtf16(request.domain),
                                       xml::Utf8ToUtf16(request.name), {}),
          request.scenario, request.disabled},
      request.password_stdin, std::nullopt};
  if (request.password_stdin) ReadPasswordFromStdinOrFail(edit.entry.credentials.password);
  // The photographs are read before the configuration is locked: detection takes a while.
  edit.photographs = FacePhotos(request.photos);
  // Failing here, before the configuration is opened for change, leaves nothing stored (exit 1).
  if (edit.photographs->empty()) Fail("none of the photographs shows a face; no account was added");

  const bool force = request.force;
  // The callback answers whether to save when the credentials do not verify: yes only with
  // --force, otherwise the result is kNotConfirmed.
  const accounts::ChangeOutcome outcome =
      accounts::AddAccount(OpenForChangeOrFail(), edit, [force] { return force; });
  if (outcome.result == accounts::ChangeResult::kNotConfirmed) {
    Fail(std::string(credentials::kVerificationFailedQuestion) + " (add --force to save it anyway)");
  }
  ChangeOrFail(outcome);
  if (outcome.credentialsFailed) {
    std::cout << "The credentials did not verify; the account is marked as failed.\n";
  }
  const std::size_t photos = edit.photographs->size();
  // Positions count from 0, and rows from 1: the first account, at position 0, is reported as
  // "Added account 1".
  std::cout << "Added account " << outcome.position + 1 << ' ' << Quoted(request.name, 200)
            << " with " << photos << " photograph" << (photos == 1 ? "" : "s") << ".\n";
  ReportTraining(outcome.training);
}

// Control bytes of a stored name are shown escaped, so a name cannot disturb the table.
std::string Printable(const std::string& text) {
  // Quoted with the full length as the limit, then the first and last characters (the surrounding
  // quotes) are removed.
  const std::string quoted = Quoted(text, text.size());
  return quoted.substr(1, quoted.size() - 2);
}

void ListUsers() {
  // The configuration is only read, so listing writes nothing.
  xml::XMLDocument& document = OpenConfigurationOrFail();
  config::ScenarioCounts counts;
  // Left-aligned columns of 4, 24, 9 and 13 characters; a longer value is not cut and pushes the
  // columns after it.
  std::cout << std::left << std::setw(4) << "#" << std::setw(24) << "User name" << std::setw(9)
            << "Enabled" << std::setw(13) << "Photographs" << "Scenario\n";
  std::size_t row = 0;
  for (const auto& child : config::UsersElement(document).GetChildren()) {
    const config::AccountRecord record = config::ReadAccount(*child);
    ++row;
    // Every account is counted, disabled ones too.
    config::CountScenario(counts, record.application);
    std::cout << std::setw(4) << row << std::setw(24) << Printable(record.user) << std::setw(9)
              << (record.IsDisabled() ? "No" : "Yes") << std::setw(13) << record.photographs
              << config::ScenarioText(record.application) << '\n';
  }
  std::cout << "Accounts for the logon screen: " << counts.logon << '\n'
            << "Accounts for the credential dialog: " << counts.ui << '\n';
}

void RemoveUser(const std::string& rowText) {
  // Parsed before the configuration is opened, but the range can only be checked once the account
  // count is known.
  const std::optional<int> row = ParseWholeNumber(rowText);
  config::ConfigurationTransaction& transaction = OpenForChangeOrFail();
  xml::XMLDocument& document = transaction.Document();
  const std::size_t count = config::AccountCount(document);
  // The row must lie between 1 and the number of accounts; zero, a negative value or text gives
  // the usage error.
  if (!row || *row < 1 || static_cast<std::size_t>(*row) > count) {
    UsageError("no account at row " + Quoted(rowText) + "; the list has " +
               std::to_string(count) + " row" + (count == 1 ? "" : "s"));
  }
  const auto position = static_cast<std::size_t>(*row - 1);
  // The name is read before the removal, because afterwards this position can hold another
  // account.
  const auto account = config::UsersElement(document).GetChildren()[position];
  const auto nameVariable = account->FindVariable(config::kUserAttribute);
  // An account without a name attribute is reported with an empty name.
  const std::string name = nameVariable ? nameVariable->GetValue() : std::string();
  const accounts::ChangeOutcome outcome = accounts::RemoveAccount(transaction, position);
  ChangeOrFail(outcome);
  std::cout << "Removed account " << *row << ' ' << Quoted(name, 200) << ".\n";
  ReportTraining(outcome.training);
}

}  // namespace

void RegisterUserCommands(CLI::App& user) {
  // Runs once when the commands are registered, ahead of any OpenCV work.
  QuietOpenCv();

  // Shared so the callback, which runs after parsing, still has the options.
  auto request = std::make_shared<AddUserRequest>();
  CLI::App* add = user.add_subcommand(
      "add", "Register an account with face photographs, then retrain the recognisers");
  add->add_option("--name", request->name, "User name")->required();
  add->add_option("--domain", request->domain, "Domain or computer name");
  add->add_option("--scenario", request->scenario,
                  "Where the face logs on: 0 logon screen, 1 credential dialog, 2 both")
      ->check(CLI::Range(0, 2));
  add->add_flag("--disabled", request->disabled,
                "Keep the account's photographs out of training");
  // One or more picture files after --photo.
  add->add_option("--photo", request->photos, "Picture files (JPEG, PNG, ...) showing the face")
      ->required()
      ->expected(1, -1);
  add->add_flag("--password-stdin", request->password_stdin,
                "Read the account's password from standard input (one line), verify it by a "
                "logon unless --disabled, and store it protected");
  add->add_flag("--force", request->force,
                "With --password-stdin: store the password even when it does not verify");
  add->callback([request] { AddUser(*request); });

  CLI::App* list = user.add_subcommand("list", "List the registered accounts");
  list->callback([] { ListUsers(); });

  auto row = std::make_shared<std::string>();
  CLI::App* remove = user.add_subcommand(
      "remove", "Delete the account in row N of the list, then retrain the recognisers");
  // Taken as text, so a non-number reaches RemoveUser and gets its own usage message.
  remove->add_option("N", *row, "Row number, from 1")->required();
  remove->callback([row] { RemoveUser(*row); });
}

}  // namespace orvane::orvanectl
