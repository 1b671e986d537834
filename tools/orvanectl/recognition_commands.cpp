// `orvanectl train | test-image | eval`: training, the test from an image, and the instrument
// that measures recognition quality on a folder of photographs.
#include "commands.hpp"
#include "common.hpp"
#include "recognition_support.hpp"

#include <orvane/config/config.hpp>
#include <orvane/ovp/shot_counter.hpp>
#include <orvane/platform/environment.hpp>
#include <orvane/recognition/decision.hpp>
#include <orvane/recognition/face_detector.hpp>
#include <orvane/recognition/image_test.hpp>
#include <orvane/recognition/models.hpp>
#include <orvane/recognition/thresholds.hpp>

#include <opencv2/core/utils/logger.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace orvane::orvanectl {

namespace fs = std::filesystem;

// Called when the commands are registered, so OpenCV's own logging stays silent whichever command
// runs.
void QuietOpenCv() { cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); }

void ReportTraining(const recognition::TrainingSummary& summary) {
  std::string methods;
  for (const recognition::Method method : summary.trained) {
    if (!methods.empty()) methods += ", ";
    methods += recognition::MethodName(method);
  }
  // The plural follows the count, for example 1 gives "1 photograph" and 3 gives "3 photographs";
  // when no method trained, the sentence says so instead of listing any.
  std::cout << "Trained on " << summary.samples << " photograph"
            << (summary.samples == 1 ? "" : "s") << ": "
            << (methods.empty() ? std::string("no method could be trained") : methods) << ".\n";
  if (summary.skippedPhotos > 0) {
    std::cout << summary.skippedPhotos << " stored photograph"
              << (summary.skippedPhotos == 1 ? " was" : "s were") << " unreadable and left out.\n";
  }
}

namespace {

// ---- test-image -------------------------------------------------------------------------------

int TestImage(const std::string& file) {
  // Only reads the configuration, so a test takes no writers' lock.
  xml::XMLDocument& document = OpenConfigurationOrFail();
  const std::optional<std::string> report = recognition::TestFromImage(document, file);
  if (!report) {
    std::cerr << recognition::kNoFaceMessage << '\n';
    return kExitFailure;
  }
  std::string text = *report;
  // Carriage returns are removed so that lines end with '\n' alone on the terminal.
  std::erase(text, '\r');
  std::cout << text;
  return kExitSuccess;
}

// ---- eval -------------------------------------------------------------------------------------

struct EvalRequest {
  std::string folder;
  int enrol = 0;
  int photos = 0;
  // Three consecutive accepted shots make a logon unless --shots says otherwise.
  int shots = 3;
  // Each string is checked by ParseSetting before the evaluation starts.
  std::vector<std::string> settings;  // NAME=VALUE
};

struct Person {
  std::string name;
  std::vector<fs::path> photos;  // in name order
};

// One folder per person, photographs in name order; both sorted by name.
std::vector<Person> ReadPeople(const fs::path& folder) {
  std::vector<Person> people;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (!entry.is_directory()) continue;
    // The person's name is the folder name; anything at the top level that is not a folder is
    // skipped.
    Person person{entry.path().filename().string(), {}};
    for (const auto& file : fs::directory_iterator(entry.path(), error)) {
      if (file.is_regular_file()) person.photos.push_back(file.path());
    }
    std::sort(person.photos.begin(), person.photos.end());
    people.push_back(std::move(person));
  }
  if (error) Fail("cannot read " + Quoted(folder.string(), 200) + ": " + error.message());
  // People are sorted by name, so --enrol N always enrols the first N names whatever order the
  // folder lists them in.
  std::sort(people.begin(), people.end(),
            [](const Person& a, const Person& b) { return a.name < b.name; });
  return people;
}

struct SettingValue {
  config::Setting id;
  int value;
};

// NAME=VALUE with the same names and ranges as `orvanectl settings set`.
SettingValue ParseSetting(const std::string& text) {
  // The name ends at the first '=' and the value is everything after it, so "NAME=12" gives "NAME"
  // and 12.
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) UsageError("--set expects NAME=VALUE, not " + Quoted(text));
  const std::string name = text.substr(0, equals);
  const config::SettingInfo* info = config::FindConfigSetting(name);
  if (info == nullptr) UsageError("unknown setting " + Quoted(name));
  const std::optional<int> value = ParseWholeNumber(text.substr(equals + 1));
  // The value must lie within the setting's own range, both ends included.
  if (!value || *value < info->lowest || *value > info->highest) {
    UsageError("the value of " + name + " must be a whole number in " +
               std::to_string(info->lowest) + ".." + std::to_string(info->highest) + ", not " +
               Quoted(text.substr(equals + 1)));
  }
  return {info->id, *value};
}

// A system root of its own for the evaluation, removed afterwards, so that nothing of the
// machine's configuration is read or changed.
class TemporarySystemRoot {
 public:
  TemporarySystemRoot() {
    // mkdtemp replaces the XXXXXX in place with a unique name and creates the folder, so `pattern`
    // becomes the folder's path.
    std::string pattern = (fs::temp_directory_path() / "orvane-eval-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Fail("cannot create a temporary folder");
    root_ = pattern;
    // The previous ORVANE_SYSROOT is kept so the destructor can put it back, or remove the
    // variable if there was none.
    if (const auto previous = platform::EnvironmentSetting("ORVANE_SYSROOT")) previous_ = *previous;
    setenv("ORVANE_SYSROOT", root_.c_str(), 1);
    // Called after setenv, so the configuration folder is looked up once the variable points at
    // the new root.
    fs::create_directories(config::ConfigurationFolder());
  }
  ~TemporarySystemRoot() {
    if (previous_) {
      setenv("ORVANE_SYSROOT", previous_->c_str(), 1);
    } else {
      unsetenv("ORVANE_SYSROOT");
    }
    std::error_code ignored;
    // Errors are ignored here so that removing the folder can never throw out of a destructor.
    fs::remove_all(root_, ignored);
  }
  // Copying is deleted so that exactly one object removes the folder and restores the variable.
  TemporarySystemRoot(const TemporarySystemRoot&) = delete;
  TemporarySystemRoot& operator=(const TemporarySystemRoot&) = delete;

 private:
  fs::path root_;
  std::optional<std::string> previous_;
};

// The face photographs of an enrolled person; pictures without a face are named and skipped.
std::vector<std::vector<unsigned char>> EnrolPhotos(const std::vector<fs::path>& files) {
  std::vector<std::vector<unsigned char>> photos;
  for (const fs::path& file : files) {
    const auto face = recognition::DetectFace(recognition::LoadGrayscaleImage(file));
    std::vector<unsigned char> bytes =
        face ? recognition::EncodeFaceImage(*face) : std::vector<unsigned char>{};
    // A picture with no face detected, or a face that encodes to nothing, gets a line on standard
    // error and is left out; a person may therefore end up with no photographs.
    if (bytes.empty()) {
      std::cerr << Quoted(file.string(), 200) << ": " << recognition::kNoFaceMessage
                << " (not enrolled)\n";
      continue;
    }
    photos.push_back(std::move(bytes));
  }
  return photos;
}

void AddEnrolledAccount(xml::XMLDocument& document, const std::string& name,
                        const std::vector<std::vector<unsigned char>>& photos) {
  // Each person becomes an enabled account with the folder name as its user, an empty domain and
  // the logon-screen-only application, matching the shared tile the evaluation uses.
  const auto account = config::UsersElement(document).AddElement(config::kAccountElement);
  account->FindVariable(config::kUserAttribute, true)->SetValue(name);
  account->FindVariable(config::kDomainAttribute, true)->SetValue("");
  account->FindVariable(config::kApplicationAttribute, true)->SetValueInt(config::kLogonScreenOnly);
  account->FindVariable(config::kDisabledAttribute, true)->SetValueInt(0);
  xml::XMLElement& bitmaps = config::AccountBitmaps(*account);
  for (const auto& photo : photos) {
    // Each photograph is stored as the binary content of its own bitmap element under the account.
    bitmaps.AddElement(config::kBitmapElement)->AddContent("")->SetBinaryValue(photo);
  }
}

struct PersonOutcome {
  bool genuine = false;
  int probes = 0;
  int right = 0;     // accepted as the person's own account
  int wrong = 0;     // accepted as another account
  int rejected = 0;  // no face, or no account accepted
  // -1 means the shot count never completed; otherwise it is the account index it completed for,
  // which is compared with the person's index because accounts were added in people order.
  int loggedOnAs = -1;
};

// " c1=... c2=... c3=... embeddings=...": the confidence thresholds the decisions use, each with its source
// when it is automatic (measured in training, or the reference value).
std::string ConfidenceThresholds(xml::XMLDocument& document) {
  std::string text;
  for (const recognition::Method method : recognition::kMethods) {
    const recognition::EffectiveThreshold threshold =
        recognition::EffectiveConfidenceThreshold(document, method);
    text += " c" + std::to_string(static_cast<int>(method)) + "=";
    // A threshold set by a setting prints as a whole number; one that is automatic prints
    // formatted and followed by its source in parentheses.
    if (threshold.source == recognition::ThresholdSource::kSetting) {
      text += std::to_string(static_cast<int>(threshold.value));
    } else {
      text += recognition::FormatThreshold(threshold.value) + " (" +
              std::string(recognition::SourceName(threshold.source)) + ")";
    }
  }
  const recognition::EffectiveThreshold embedding =
      recognition::EffectiveConfidenceThreshold(document, recognition::Method::kEmbeddings);
  char value[32];
  // The embeddings threshold is always printed with three decimals and its source.
  std::snprintf(value, sizeof value, "%.3f", embedding.value);
  text += std::string(" embeddings=") + value + " (" +
          std::string(recognition::SourceName(embedding.source)) + ")";
  return text;
}

// Percent(3, 8) gives 37.5; a whole of zero gives 0 instead of a division by zero.
double Percent(int part, int whole) { return whole > 0 ? 100.0 * part / whole : 0.0; }

std::string FormatPercent(double value) {
  char buffer[32];
  // One decimal place, so 37.5 prints "37.5" and 100 prints "100.0".
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

void Evaluate(const EvalRequest& request) {
  if (request.enrol < 1) UsageError("--enrol must be at least 1");
  if (request.photos < 1) UsageError("--photos must be at least 1");
  if (request.shots < 1) UsageError("--shots must be at least 1");
  std::vector<SettingValue> settingValues;
  // Settings are parsed before the folder is read, so a bad --set fails with nothing created.
  for (const std::string& text : request.settings) settingValues.push_back(ParseSetting(text));
  if (!fs::is_directory(request.folder)) {
    UsageError(Quoted(request.folder, 200) + " is not a folder");
  }
  const std::vector<Person> people = ReadPeople(request.folder);
  if (static_cast<std::size_t>(request.enrol) > people.size()) {
    UsageError("--enrol " + std::to_string(request.enrol) + " but the folder holds " +
               std::to_string(people.size()) + " people");
  }
  const auto enrolled = static_cast<std::size_t>(request.enrol);
  const auto trainedPhotos = static_cast<std::size_t>(request.photos);

  // Declared before the document, so the configuration file path is taken after ORVANE_SYSROOT has
  // been set, and the document is destroyed before the folder is removed.
  TemporarySystemRoot root;
  xml::XMLDocument document(config::ConfigurationFile());
  for (const SettingValue& setting : settingValues) {
    // Settings are stored before any account is added or any training runs, so both see them.
    config::StoreSetting(document, setting.id, setting.value);
  }

  std::size_t enrolledFaces = 0;
  for (std::size_t i = 0; i < enrolled; ++i) {
    const std::vector<fs::path>& files = people[i].photos;
    // The first `--photos` photographs of each enrolled person, or all of them when the person has
    // fewer.
    const std::vector<fs::path> firstPhotos(
        files.begin(), files.begin() + static_cast<std::ptrdiff_t>(std::min(trainedPhotos, files.size())));
    const auto photos = EnrolPhotos(firstPhotos);
    enrolledFaces += photos.size();
    AddEnrolledAccount(document, people[i].name, photos);
  }
  // Training runs only once every enrolled account is in the document.
  const recognition::TrainingSummary training = recognition::TrainRecognizers(document);

  const config::ConfigSettings effective = config::ReadConfigSettings(document);
  const recognition::ModelSet models =
      recognition::LoadRecognizers(document, config::AlgorithmThreshold(document));
  const recognition::DecisionSettings decisionSettings =
      recognition::ReadDecisionSettings(document);
  const std::vector<recognition::AccountInfo> accounts = recognition::ReadAccountInfos(document);
  // One shared tile, as on a logon screen where any account may be recognised.
  const recognition::TileFilter tile = recognition::TileFilter::SharedTile(false);

  std::string methods;
  for (const recognition::LoadedModel& model : models) {
    if (!methods.empty()) methods += ", ";
    methods += recognition::MethodName(model.method);
  }
  std::cout << "Enrolled " << enrolled << " of " << people.size() << " people with up to "
            << trainedPhotos << " photographs each (" << enrolledFaces << " faces); models: "
            << (methods.empty() ? std::string("none") : methods) << ".\n"
            << "Settings: method=" << decisionSettings.method << " threshold=" << effective.threshold
            << " sim=" << effective.sim << ConfidenceThresholds(document)
            << " confidencetext=" << effective.confidencetext
            << "; one shared tile on the logon screen; " << request.shots
            << " consecutive accepted shots log on.\n\n";
  (void)training;

  std::cout << std::left << std::setw(16) << "Person" << std::setw(10) << "Kind" << std::right
            << std::setw(7) << "Probes" << std::setw(7) << "Right" << std::setw(7) << "Wrong"
            << std::setw(10) << "Rejected" << "  Logon\n";
  std::vector<PersonOutcome> outcomes;
  for (std::size_t i = 0; i < people.size(); ++i) {
    PersonOutcome outcome;
    outcome.genuine = i < enrolled;
    // Enrolled people are probed only with the photographs after the enrolled ones; with 10
    // photographs and --photos 4, probes are photographs 4 to 9, that is 6 probes. Impostors are
    // probed with all of their photographs.
    const std::size_t firstProbe = outcome.genuine ? std::min(trainedPhotos, people[i].photos.size()) : 0;
    // The logon module's own count, without its sounds.
    ovp::ShotCounter counter(request.shots, false);
    for (std::size_t p = firstProbe; p < people[i].photos.size(); ++p) {
      ++outcome.probes;
      int account = -1;
      if (const auto face =
              recognition::DetectFace(recognition::LoadGrayscaleImage(people[i].photos[p]))) {
        account = recognition::DecideFace(*face, models, decisionSettings, accounts, tile).account;
      }
      // A probe with no face counts as rejected, the same as a face that no account accepts.
      if (account < 0) {
        ++outcome.rejected;
      } else if (outcome.genuine && static_cast<std::size_t>(account) == i) {
        ++outcome.right;
      } else {
        ++outcome.wrong;
      }
      // A rejection is a miss for the counter; an accepted face passes account + 1.
      const ovp::ShotStep step = account < 0 ? counter.Miss() : counter.Accept(account + 1);
      // Only the first completed logon is kept, even if later shots complete again.
      if (outcome.loggedOnAs < 0 && step.complete) outcome.loggedOnAs = account;
    }
    std::string logon = "-";
    if (outcome.loggedOnAs >= 0) {
      logon = static_cast<std::size_t>(outcome.loggedOnAs) == i
                  ? std::string("logged on")
                  : "as " + people[static_cast<std::size_t>(outcome.loggedOnAs)].name;
    }
    std::cout << std::left << std::setw(16) << people[i].name << std::setw(10)
              << (outcome.genuine ? "genuine" : "impostor") << std::right << std::setw(7)
              << outcome.probes << std::setw(7) << (outcome.genuine ? std::to_string(outcome.right) : "-")
              << std::setw(7) << outcome.wrong << std::setw(10) << outcome.rejected << "  " << logon
              << '\n';
    outcomes.push_back(outcome);
  }

  int genuineProbes = 0, right = 0, wrong = 0, rejected = 0;
  int impostorProbes = 0, impostorAccepted = 0;
  int genuinePeople = 0, genuineLoggedOn = 0, impostorPeople = 0, impostorLoggedOn = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const PersonOutcome& o = outcomes[i];
    if (o.genuine) {
      genuineProbes += o.probes;
      right += o.right;
      wrong += o.wrong;
      rejected += o.rejected;
      ++genuinePeople;
      // A genuine person counts as logged on only when the logon was as their own account.
      if (o.loggedOnAs >= 0 && static_cast<std::size_t>(o.loggedOnAs) == i) ++genuineLoggedOn;
    } else {
      impostorProbes += o.probes;
      // For impostors every accepted probe is wrong, since none of their accounts exists.
      impostorAccepted += o.wrong;
      ++impostorPeople;
      if (o.loggedOnAs >= 0) ++impostorLoggedOn;
    }
  }
  std::cout << "\nGenuine probes: " << genuineProbes << "; accepted as the right account " << right
            << " (" << FormatPercent(Percent(right, genuineProbes)) << "%), as a wrong account "
            << wrong << " (" << FormatPercent(Percent(wrong, genuineProbes)) << "%), rejected "
            << rejected << " (" << FormatPercent(Percent(rejected, genuineProbes)) << "%).\n"
            << "Impostor probes: " << impostorProbes << "; accepted " << impostorAccepted << " ("
            << FormatPercent(Percent(impostorAccepted, impostorProbes)) << "%).\n"
            << "Logons (" << request.shots << " consecutive shots): genuine people logged on "
            << genuineLoggedOn << " of " << genuinePeople
            << ", impostor people who could log on as someone " << impostorLoggedOn << " of "
            << impostorPeople << ".\n"
            << "genuine_accept=" << FormatPercent(Percent(right, genuineProbes))
            << " wrong_account=" << FormatPercent(Percent(wrong, genuineProbes))
            << " impostor_accept=" << FormatPercent(Percent(impostorAccepted, impostorProbes))
            << " genuine_logon=" << genuineLoggedOn << '/' << genuinePeople
            << " impostor_logon=" << impostorLoggedOn << '/' << impostorPeople << '\n';
}

}  // namespace

void RegisterRecognitionCommands(CLI::App& app) {
  // OpenCV is silenced at registration time, before any command callback can run.
  QuietOpenCv();

  CLI::App* train = app.add_subcommand(
      "train", "Retrain the recognisers from the photographs of every enabled account");
  train->callback([] {
    // Training takes the writers' lock; ChangeOrFail stops the command before the report when the
    // change is refused or cannot be stored.
    const accounts::ChangeOutcome outcome = accounts::TrainAndSave(OpenForChangeOrFail());
    ChangeOrFail(outcome);
    ReportTraining(outcome.training);
  });

  auto picture = std::make_shared<std::string>();
  CLI::App* testImage = app.add_subcommand(
      "test-image", "Show what every trained model answers for the face in a picture file");
  testImage->add_option("FILE", *picture, "Picture file (JPEG, PNG, ...)")->required();
  testImage->callback([picture] {
    const int code = TestImage(*picture);
    if (code != kExitSuccess) {
      // The message is already on standard error, exactly as the management application shows it.
      std::cout.flush();
      std::exit(code);
    }
  });

  auto request = std::make_shared<EvalRequest>();
  CLI::App* eval = app.add_subcommand(
      "eval", "Measure recognition on a folder of people (one folder of photographs each)");
  eval->add_option("DIR", request->folder, "Folder with one folder of photographs per person")
      ->required();
  eval->add_option("--enrol", request->enrol, "Number of people to enrol (the first by name)")
      ->required();
  eval->add_option("--photos", request->photos, "Photographs enrolled per person (the first)")
      ->required();
  eval->add_option("--shots", request->shots, "Consecutive accepted probes that make a logon")
      ->capture_default_str();
  eval->add_option("--set", request->settings, "A setting for the evaluation, NAME=VALUE");
  eval->callback([request] { Evaluate(*request); });
}

}  // namespace orvane::orvanectl
