// Runs the built orvanectl against temporary system roots and checks what it prints, its exit
// codes and what it leaves in config.xml.
#include "orvanectl_runner.hpp"

#include <orvane/config/config.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
namespace xml = orvane::xml;
namespace config = orvane::config;

namespace {

using orvane::orvanectl_test::ReadAll;
using orvane::orvanectl_test::Result;

// The listing of `orvanectl settings`: setting name -> {effective value, stored text}.
std::map<std::string, std::pair<std::string, std::string>> ParseListing(const std::string& out) {
  // Each line is split on whitespace into name, value and first word of the stored text. Lines
  // with fewer than three fields are skipped. The header becomes a row keyed "NAME", which no test
  // looks up.
  std::map<std::string, std::pair<std::string, std::string>> rows;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, value, stored;
    if (fields >> name >> value >> stored) rows[name] = {value, stored};
  }
  return rows;
}

class Orvanectl : public orvane::orvanectl_test::OrvanectlTest {
 protected:
  fs::path Folder() const { return root_ / "var/lib/orvane"; }
  fs::path File() const { return Folder() / "config.xml"; }
  // Reads a variable of the configuration element and returns "<missing>" when it is absent.
  std::string Stored(const char* name) const {
    xml::XMLDocument d(File());
    auto v = config::ConfigElement(d).FindVariable(name);
    return v ? v->GetValue() : "<missing>";
  }
};

}  // namespace

TEST_F(Orvanectl, InitCreatesTheConfigurationAndPrintsTheFolder) {
  const Result r = Run({"init"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Configuration folder: " + Folder().string() + "\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "");
  // The folder must be created with mode 0700. The file must begin with a UTF-8 byte order mark
  // and a CRLF-terminated declaration, and hold only an empty e element.
  struct stat st {};
  ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(ReadAll(File()),
            "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\r\n<e />");
  EXPECT_EQ(Run({"init"}).exit_code, 0) << "an existing configuration is used as it is";
}

// Where `method` does not stand for face embeddings although it could, the listing says why.
TEST_F(Orvanectl, SettingsSayWhyTheMethodIsNotFaceEmbeddings) {
  // Skipped when the build produced no face-embedding model.
  const fs::path model = fs::path(ORVANE_BINARY_DIR) / "share/orvane/models";
  if (!fs::exists(model / "face_recognition_model.bin")) {
    GTEST_SKIP() << "the face-embedding model is not in " << model;
  }
  ASSERT_EQ(Run({"init"}).exit_code, 0);
  // The cases run in order against one root. The first two leave method unstored and differ only
  // in ORVANE_MODEL_DIR, while the third first stores 4.
  const struct {
    const char* set;  // the value `settings set` stores first, or none (`method` stays missing)
    fs::path modelDir;
    const char* note;
  } cases[] = {
      {nullptr, root_ / "no-model", "[0, not 4: the face-embedding model is not installed in"},
      // Nothing trained yet: no descriptors to compare a face with.
      {nullptr, model, "[0, not 4: the last training left no usable face-embedding descriptors"},
      {"4", model, "[no face is recognised until training makes face-embedding descriptors]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("method ") + (c.set ? c.set : "missing") + ", model in " + c.modelDir.string());
    if (c.set) {
      ASSERT_EQ(Run({"settings", "set", "method", c.set}).exit_code, 0);
    }
    // ORVANE_MODEL_DIR applies to this run only, so each case chooses where the model is looked
    // for.
    const Result r = Run({"settings"}, "", {"ORVANE_MODEL_DIR=" + c.modelDir.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.note), std::string::npos) << r.out;
  }
}

TEST_F(Orvanectl, SettingsPrintsEveryEffectiveValueWithoutChangingTheFile) {
  ASSERT_EQ(Run({"init"}).exit_code, 0);
  const std::string before = ReadAll(File());
  const Result r = Run({"settings"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With nothing stored, c1..c3 list with a decimal because their thresholds are automatic. Every
  // other setting lists its whole-number default.
  const std::pair<const char*, const char*> expected[] = {
      {"camera1", "0"}, {"camera2", "0"}, {"method", "0"},         {"threshold", "10"},
      {"sim", "400"},   {"shots", "3"},   {"c1", "1200.0"},        {"c2", "200.0"},
      {"c3", "70.0"},   {"confidencetext", "1"}, {"soundsoff", "0"}, {"credui", "0"},
  };
  const auto rows = ParseListing(r.out);
  for (const auto& [name, value] : expected) {
    ASSERT_TRUE(rows.contains(name)) << name << "\n" << r.out;
    EXPECT_EQ(rows.at(name).first, value) << name;
    EXPECT_EQ(rows.at(name).second, "\"\"") << name << ": nothing stored yet";
  }
  EXPECT_NE(r.out.find("similarity threshold"), std::string::npos) << "meanings are printed";
  EXPECT_EQ(ReadAll(File()), before) << "listing saves nothing it only read";
}

TEST_F(Orvanectl, SetAppliesTheSettingsDialogRules) {
  struct Case {
    const char* name;
    const char* entered;
    const char* stored;
  };
  // Each case is entered, stored and printed as stored. Out-of-range threshold, sim and shots
  // values are replaced by 10, 400 and 3, and c1..c3 keep even 0 and -1.
  const Case cases[] = {
      {"threshold", "0", "10"}, {"threshold", "-2", "10"}, {"threshold", "45", "45"},
      {"sim", "0", "400"},      {"sim", "1", "1"},         {"sim", "1000", "1000"},
      {"sim", "1001", "400"},   {"shots", "0", "3"},       {"shots", "2", "2"},
      {"c1", "0", "0"},         {"c2", "250", "250"},      {"c3", "-1", "-1"},
      {"camera1", "2", "2"},    {"camera2", "-1", "-1"},   {"method", "3", "3"},
      {"confidencetext", "1", "1"}, {"soundsoff", "1", "1"}, {"credui", "0", "0"},
  };
  for (const Case& c : cases) {
    const Result r = Run({"settings", "set", c.name, c.entered});
    EXPECT_EQ(r.exit_code, 0) << c.name << " " << c.entered << ": " << r.err;
    EXPECT_EQ(Stored(c.name), c.stored) << c.name << " " << c.entered;
    EXPECT_TRUE(r.out.starts_with(std::string(c.name) + " = " + c.stored)) << r.out;
  }
  // After the loop sim holds 400 (from the 1001 case), and c1 holds 0, which lists as the
  // automatic 1200.0.
  const auto rows = ParseListing(Run({"settings"}).out);
  EXPECT_EQ(rows.at("sim"), std::make_pair(std::string("400"), std::string("\"400\"")));
  EXPECT_EQ(rows.at("c1"), std::make_pair(std::string("1200.0"), std::string("\"0\"")))
      << "a stored 0 is the automatic threshold (the reference value before any training)";
  EXPECT_EQ(rows.at("c2"), std::make_pair(std::string("250"), std::string("\"250\"")));
}

TEST_F(Orvanectl, BadRequestsAreUsageErrorsThatChangeNothing) {
  // Storing shots first makes the file exist, so the snapshot has content to compare against.
  ASSERT_EQ(Run({"settings", "set", "shots", "5"}).exit_code, 0);
  const std::string before = ReadAll(File());
  struct Case {
    std::vector<std::string> args;
    const char* message;  // part of what standard error must say
  };
  // An empty message always matches, so those cases check only the exit code and that the file is
  // unchanged.
  const Case cases[] = {
      {{"settings", "set", "shot", "5"}, "unknown setting \"shot\""},
      {{"settings", "set", "SHOTS", "5"}, "unknown setting"},
      {{"settings", "set", "shots", "five"}, "must be a whole number"},
      {{"settings", "set", "shots", ""}, "must be a whole number"},
      {{"settings", "set", "shots", "4x"}, "must be a whole number"},
      {{"settings", "set", "shots", "0x4"}, "must be a whole number"},
      {{"settings", "set", "shots", " 4"}, "must be a whole number"},
      {{"settings", "set", "shots", "+4"}, "must be a whole number"},
      {{"settings", "set", "shots", "99999999999"}, "must be a whole number"},
      {{"settings", "set", "soundsoff", "2"}, "must lie in 0..1"},
      {{"settings", "set", "camera1", "4"}, "must lie in -1..3"},
      {{"settings", "set", "camerasource", "/a/shot_%s.png"}, "names no camera source"},
      {{"settings", "set", "shots"}, "value"},
      {{"settings", "set", "shots", "4", "5"}, ""},
      {{"settings", "bogus"}, ""},
      {{"frobnicate"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    const Result r = Run(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(r.exit_code, 2) << shown << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << r.err;
    EXPECT_EQ(ReadAll(File()), before) << shown;
  }
}

TEST_F(Orvanectl, CameraSourceIsStoredAsTextAndCleared) {
  // The source is stored verbatim, including the "loop:" prefix and the %02d pattern, and the
  // listing shows it.
  Result r = Run({"settings", "set", "camerasource", "loop:/pictures/frame_%02d.png"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Stored("camerasource"), "loop:/pictures/frame_%02d.png");
  r = Run({"settings"});
  EXPECT_NE(r.out.find("loop:/pictures/frame_%02d.png"), std::string::npos) << r.out;
  ASSERT_EQ(Run({"settings", "set", "camerasource", ""}).exit_code, 0);
  EXPECT_EQ(Stored("camerasource"), "");
}

TEST_F(Orvanectl, BadRequestOnAFreshRootCreatesNothing) {
  // On a fresh root a refused request must not even create var, because validation comes before
  // the configuration is opened.
  EXPECT_EQ(Run({"settings", "set", "nosuch", "1"}).exit_code, 2);
  EXPECT_FALSE(fs::exists(root_ / "var"));
}

TEST_F(Orvanectl, FolderThatCannotBeCreatedIsAFailure) {
  // A plain file named var blocks creating the folder. Listing, init and set each exit 1 with that
  // message and print nothing on standard output.
  std::ofstream(root_ / "var") << "in the way";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init"}, {"settings"}, {"settings", "set", "shots", "4"}}) {
    const Result r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_NE(r.err.find("Could not create Orvane configuration directory."), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Orvanectl, HelpSucceeds) {
  // Help goes to standard output with exit 0 and names the init and settings commands.
  const Result r = Run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("settings"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("init"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}
