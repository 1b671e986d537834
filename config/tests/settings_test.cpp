/*
 * Tests the configuration settings layer: the table of setting descriptors, how stored raw text
 * becomes an effective value, how reads create empty attributes, how stores normalise entered
 * values, and the install, website and update readers. Each test builds its own in-memory XML
 * document, so no test depends on state left by another. The Stored helper reads an attribute of
 * the config element directly, without the setting rules, so assertions see the exact stored text.
 */
#include <orvane/config/config.hpp>

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

using namespace orvane::config;
namespace xml = orvane::xml;

namespace {

// Yields "<missing>" instead of "" when the attribute is absent, so a test can tell an attribute
// created empty from one never written.
std::string Stored(xml::XMLDocument& d, std::string_view name) {
  auto v = ConfigElement(d).FindVariable(name);
  return v ? v->GetValue() : "<missing>";
}

}  // namespace

// Checks that the table follows the dialog's order and that lookup by index, by name and by id all
// return the same entry object. Name lookup is case sensitive: "Threshold" is not found, and
// neither is the empty name.
TEST(Settings, TableNamesEverySettingOnceInDialogOrder) {
  const char* names[] = {"camera1", "camera2", "method", "threshold", "sim", "shots",
                         "c1", "c2", "c3", "confidencetext", "soundsoff", "credui"};
  // ASSERT rather than EXPECT, because a size mismatch would make the indexed loop below read past
  // one of the two arrays.
  ASSERT_EQ(ConfigSettingTable().size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const SettingInfo& info = ConfigSettingTable()[i];
    EXPECT_EQ(info.name, names[i]);
    EXPECT_EQ(FindConfigSetting(names[i]), &info);
    EXPECT_EQ(&InfoOf(info.id), &info);
    EXPECT_FALSE(info.meaning.empty());
  }
  EXPECT_EQ(FindConfigSetting("Threshold"), nullptr);
  EXPECT_EQ(FindConfigSetting(""), nullptr);
}

// Two scan forms appear. Decimal (threshold, method) reads "010" as 10 and stops "0x20" at its
// leading 0. "%i" (sim, shots, c1..c3, camera1) treats a leading 0 as octal and 0x as hex, so
// "010" is 8 and "0x10" is 16. Trailing junk is ignored, so "25abc" reads as 25.
TEST(Settings, EffectiveValuesApplyScanAndDefault) {
  struct Case {
    Setting setting;
    const char* raw;
    int expected;
  };
  // Traced example: sim "1" scans as 1, which is outside 2..1000, so the default 400 applies.
  // confidencetext "junk" scans as 0 and stays 0, because only blank text turns it on.
  const Case cases[] = {
      // Missing or empty values read as 0, then each setting's default.
      {Setting::kCamera1, "", 0},      {Setting::kCamera2, "", 0},
      {Setting::kMethod, "", 0},       {Setting::kThreshold, "", 10},
      {Setting::kSim, "", 400},        {Setting::kShots, "", 3},
      {Setting::kC1, "", kAutomaticConfidence}, {Setting::kC2, "", kAutomaticConfidence},
      {Setting::kC3, "", kAutomaticConfidence}, {Setting::kConfidenceText, "", 1},
      {Setting::kSoundsOff, "", 0},    {Setting::kCredUi, "", 0},
      // threshold: decimal, below 1 reads as 10.
      {Setting::kThreshold, "0", 10},  {Setting::kThreshold, "-4", 10},
      {Setting::kThreshold, "1", 1},   {Setting::kThreshold, "010", 10},
      {Setting::kThreshold, "0x20", 10}, {Setting::kThreshold, "25abc", 25},
      // sim: "%i", used within 2..1000, else 400.
      {Setting::kSim, "0", 400},       {Setting::kSim, "1", 400},
      {Setting::kSim, "2", 2},         {Setting::kSim, "1000", 1000},
      {Setting::kSim, "1001", 400},    {Setting::kSim, "-7", 400},
      {Setting::kSim, "010", 8},       {Setting::kSim, "0x10", 16},
      // shots: "%i", below 1 reads as 3.
      {Setting::kShots, "0", 3},       {Setting::kShots, "-1", 3},
      {Setting::kShots, "1", 1},       {Setting::kShots, "7", 7},
      // c1..c3: "%i"; 0 (and what scans as 0) is automatic, every other value stands.
      {Setting::kC1, "0", kAutomaticConfidence}, {Setting::kC2, "1", 1},
      {Setting::kC3, "-5", -5},        {Setting::kC1, "junk", kAutomaticConfidence},
      {Setting::kC2, "2500", 2500},    {Setting::kC3, "100", 100},
      // confidencetext: only blank turns it on; a stored value keeps its "%i" meaning.
      {Setting::kConfidenceText, " ", 1}, {Setting::kConfidenceText, "0", 0},
      {Setting::kConfidenceText, "00", 0}, {Setting::kConfidenceText, "1", 1},
      {Setting::kConfidenceText, "junk", 0},
      // Scans: method is decimal, camera1 "%i".
      {Setting::kMethod, "0x2", 0},    {Setting::kMethod, "3", 3},
      {Setting::kCamera1, "0x2", 2},   {Setting::kCamera2, "-1", -1},
      {Setting::kSoundsOff, "1", 1},   {Setting::kCredUi, "5", 5},
  };
  // A single loop covers every case, so the streamed name and raw text identify the failing row.
  for (const Case& c : cases) {
    EXPECT_EQ(EffectiveSetting(c.setting, c.raw), c.expected)
        << InfoOf(c.setting).name << "=\"" << c.raw << "\"";
  }
}

// Reading an empty document must give every default and also create each setting's attribute with
// an empty value.
TEST(Settings, ReadingAnEmptyDocumentGivesDefaultsAndCreatesEmptyAttributes) {
  xml::XMLDocument d;
  const ConfigSettings s = ReadConfigSettings(d);
  EXPECT_EQ(s.camera1, 0);
  EXPECT_EQ(s.camera2, 0);
  EXPECT_EQ(s.method, 0);
  EXPECT_EQ(s.threshold, 10);
  EXPECT_EQ(s.sim, 400);
  EXPECT_EQ(s.shots, 3);
  EXPECT_EQ(s.c1, kAutomaticConfidence);
  EXPECT_EQ(s.c2, kAutomaticConfidence);
  EXPECT_EQ(s.c3, kAutomaticConfidence);
  EXPECT_EQ(s.confidencetext, 1);
  EXPECT_EQ(s.soundsoff, 0);
  EXPECT_EQ(s.credui, 0);
  // Both the direct attribute lookup and RawSetting must see empty text rather than the
  // "<missing>" sentinel, which proves the read created the attribute.
  for (const SettingInfo& info : ConfigSettingTable()) {
    EXPECT_EQ(Stored(d, info.name), "") << info.name;
    EXPECT_EQ(RawSetting(d, info.id), "");
  }
  // The count equals the table size: one attribute per setting, and the RawSetting calls in the
  // loop created no duplicates.
  EXPECT_EQ(ConfigElement(d).GetVariables().size(), ConfigSettingTable().size())
      << "a second read creates nothing more";
}

TEST(Settings, NamedReadersAgreeWithTheTable) {
  xml::XMLDocument d("<e><config camera1=\"2\" camera2=\"1\" method=\"3\" threshold=\"0\" "
                     "sim=\"1\" shots=\"0\" c1=\"0\" c2=\"50\" c3=\"70\" confidencetext=\"1\" "
                     "soundsoff=\"1\" credui=\"1\"/></e>");
  EXPECT_EQ(CaptureMode(d), 2);
  EXPECT_EQ(CameraIndex(d), 1);
  EXPECT_EQ(RecognitionMethod(d), 3);
  EXPECT_EQ(AlgorithmThreshold(d), 10);
  EXPECT_EQ(SimilarityThreshold(d), 400);
  EXPECT_EQ(RequiredShots(d), 3);
  EXPECT_EQ(ConfidenceThreshold(d, 1), kAutomaticConfidence);
  EXPECT_EQ(ConfidenceThreshold(d, 2), 50);
  EXPECT_EQ(ConfidenceThreshold(d, 3), 70);
  EXPECT_EQ(ConfidenceThreshold(d, 4), kAutomaticConfidence);
  EXPECT_TRUE(ConfidenceTestOn(d));
  EXPECT_TRUE(SoundsOff(d));
  EXPECT_TRUE(CredUiEnabled(d));
  // RawSetting returns the stored text, so an explicit "0" can still be told apart from a blank,
  // although both read as automatic.
  EXPECT_EQ(RawSetting(d, Setting::kC1), "0") << "the stored text stays distinguishable";
}

// Storing normalises like the dialog: threshold below 1 becomes 10, sim outside 1..1000 becomes
// 400, and shots below 1 becomes 3. Every other value is written as entered, and INT_MAX is
// formatted in full.
TEST(Settings, StoringAppliesTheSettingsDialogRules) {
  struct Case {
    Setting setting;
    int entered;
    const char* stored;
  };
  const Case cases[] = {
      {Setting::kThreshold, 0, "10"},  {Setting::kThreshold, -3, "10"},
      {Setting::kThreshold, 1, "1"},   {Setting::kThreshold, 80, "80"},
      {Setting::kSim, 0, "400"},       {Setting::kSim, 1, "1"},
      {Setting::kSim, 1000, "1000"},   {Setting::kSim, 1001, "400"},
      {Setting::kSim, -2, "400"},      {Setting::kShots, 0, "3"},
      {Setting::kShots, 1, "1"},       {Setting::kShots, -9, "3"},
      {Setting::kC1, 0, "0"},          {Setting::kC2, 5, "5"},
      {Setting::kC3, -1, "-1"},        {Setting::kCamera1, -1, "-1"},
      {Setting::kMethod, 3, "3"},      {Setting::kCredUi, 1, "1"},
      {Setting::kThreshold, INT_MAX, "2147483647"},
  };
  for (const Case& c : cases) {
    xml::XMLDocument d;
    StoreSetting(d, c.setting, c.entered);
    EXPECT_EQ(Stored(d, InfoOf(c.setting).name), c.stored)
        << InfoOf(c.setting).name << " entered " << c.entered;
    // Storing one setting writes only that attribute and does not create the others the way a read
    // does.
    EXPECT_EQ(ConfigElement(d).GetVariables().size(), 1u);
  }
}

// An existing attribute is overwritten rather than duplicated, and an unrelated attribute
// survives.
TEST(Settings, StoringReplacesTheExistingValue) {
  xml::XMLDocument d("<e><config shots=\"9\" other=\"x\"/></e>");
  StoreSetting(d, Setting::kShots, 4);
  EXPECT_EQ(ConfigElement(d).GetVariables().size(), 2u);
  EXPECT_EQ(Stored(d, "shots"), "4");
  EXPECT_EQ(Stored(d, "other"), "x");
}

// The dialog shows automatic thresholds blank and the confidence test ticked, so OK keeps an
// empty configuration safe.
TEST(Settings, OkOnAnEmptyConfigurationStoresTheShownValues) {
  xml::XMLDocument d;
  // The read creates empty attributes, then the store writes the shown values back. Automatic
  // confidence is stored as "0", which reads back as automatic.
  StoreConfigSettings(d, ReadConfigSettings(d));
  const std::pair<const char*, const char*> expected[] = {
      {"camera1", "0"}, {"camera2", "0"}, {"method", "0"},        {"threshold", "10"},
      {"sim", "400"},   {"shots", "3"},   {"c1", "0"},            {"c2", "0"},
      {"c3", "0"},      {"confidencetext", "1"}, {"soundsoff", "0"}, {"credui", "0"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(Stored(d, name), value) << name;
}

// The module scans mode with "%i" (0x1 gives 1, 010 gives 8) and the dialog scans it as decimal
// (0x1 gives 0, 010 gives 10). Non-numeric text gives 0 for both. An empty document has no chosen
// tile mode, and reading it creates the three install attributes.
TEST(Settings, InstallChoicesAsTheModuleAndTheDialogReadThem) {
  xml::XMLDocument empty;
  const InstallSettings none = ReadInstallSettings(empty);
  EXPECT_EQ(none.mode, 0);
  EXPECT_EQ(none.installdisabled, 0);
  EXPECT_EQ(none.installfailed, 0);
  EXPECT_EQ(ChosenTileMode(empty), std::nullopt);
  EXPECT_EQ(RawInstallSetting(empty, kModeSetting), "");
  EXPECT_EQ(InstallElement(empty).GetVariables().size(), 3u);

  struct Case {
    const char* mode;
    int module_reads;
    std::optional<long> dialog_reads;
  };
  const Case cases[] = {
      {"1", 1, 1}, {"0", 0, 0}, {"5", 5, 5}, {"0x1", 1, 0}, {"010", 8, 10}, {"abc", 0, 0},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh document, so the two AddVariable calls are the only attributes
    // present.
    xml::XMLDocument d;
    InstallElement(d).AddVariable("mode", c.mode);
    InstallElement(d).AddVariable("installdisabled", "1");
    EXPECT_EQ(ReadInstallSettings(d).mode, c.module_reads) << c.mode;
    EXPECT_EQ(ReadInstallSettings(d).installdisabled, 1);
    EXPECT_EQ(ChosenTileMode(d), c.dialog_reads) << c.mode;
  }
}

// A missing or empty attribute yields the built-in default page. A stored value is used only when
// its scheme is http or https in any letter case, something follows "://", and it contains no
// space. Anything else yields nothing.
TEST(Settings, ProductWebPageIsOnlyAnHttpOrHttpsAddress) {
  const struct {
    const char* stored;  // nullptr: no attribute
    const char* opened;  // nullptr: nothing is opened
  } cases[] = {{nullptr, "https://orvane.veltrana.com/"},
               {"", "https://orvane.veltrana.com/"},
               {"http://example.org/orvane", "http://example.org/orvane"},
               {"HTTPS://example.org", "HTTPS://example.org"},
               {"file:///etc/shadow", nullptr},
               {"javascript:alert(1)", nullptr},
               {"https://", nullptr},
               {"https://example.org/a b", nullptr},
               {"httpx://example.org", nullptr},
               {"/usr/bin/xterm", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(missing)");
    xml::XMLDocument document;
    // The true argument makes FindVariable create the attribute, so the nullptr case leaves it
    // absent.
    if (c.stored) ConfigElement(document).FindVariable(kWebsiteSetting, true)->SetValue(c.stored);
    const std::optional<std::string> page = ProductWebPage(document);
    if (c.opened) {
      EXPECT_EQ(page, std::optional<std::string>(c.opened));
    } else {
      EXPECT_FALSE(page);
    }
  }
}

// With no mode stored, the dialog proposes kProposedTileMode. A stored mode of 5 is neither
// offered choice, so none is shown ticked. Storing with no mode chosen leaves the mode text as it
// was, while both flags are written as "0" or "1".
TEST(Settings, InstallChoicesShownAndStoredAsTheDialogDoes) {
  xml::XMLDocument document;
  InstallChoices shown = ShownInstallChoices(document);  // nothing chosen yet
  EXPECT_EQ(shown.mode, std::optional<int>(kProposedTileMode));
  EXPECT_FALSE(shown.includeDisabled);
  EXPECT_FALSE(shown.includeFailed);
  InstallElement(document).FindVariable(kModeSetting, true)->SetValue("5");
  shown = ShownInstallChoices(document);
  EXPECT_FALSE(shown.mode);  // neither choice ticked
  shown.includeFailed = true;
  StoreInstallChoices(document, shown);
  EXPECT_EQ(RawInstallSetting(document, kModeSetting), "5");  // kept as it was
  EXPECT_EQ(RawInstallSetting(document, kInstallDisabledSetting), "0");
  EXPECT_EQ(RawInstallSetting(document, kInstallFailedSetting), "1");
}

// Blank update settings take their defaults. Stored text is trimmed of surrounding spaces, and an
// empty product again falls back to its default.
TEST(Settings, UpdateSettingsTakeTheirDefaultsWhenBlank) {
  xml::XMLDocument d;
  UpdateSettings blank = ReadUpdateSettings(d);
  EXPECT_EQ(blank.endpoint, kDefaultUpdateEndpoint);
  EXPECT_EQ(blank.product, kDefaultProductId);
  EXPECT_EQ(blank.publicKey, kDefaultUpdatePublicKey);

  UpdateElement(d).FindVariable(kEndpointSetting)->SetValue(" http://127.0.0.1:8080/update/u.php ");
  UpdateElement(d).FindVariable(kProductSetting)->SetValue("");
  UpdateSettings stored = ReadUpdateSettings(d);
  EXPECT_EQ(stored.endpoint, "http://127.0.0.1:8080/update/u.php");
  EXPECT_EQ(stored.product, kDefaultProductId);
}
