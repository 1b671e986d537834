// The provider's scenarios, tiles and counts. Recognition is switched off here (capture mode
// 3) unless a test says otherwise; the recognition thread has its own tests.
#include "credential.hpp"
#include "provider.hpp"
#include "test_support.hpp"

#include <orvane/config/config.hpp>
#include <orvane/xml/xml.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orvane::ovp {
namespace {

using platform::ComPtr;
using platform::DWORD;

// One account's attributes as the tests write them; disabled, failed and application become
// attributes of the same names.
struct User {
  std::string name;
  int disabled = 0;
  int failed = 0;
  int application = 0;
};

// Builds a users element with one u element per account, each with an empty domain d; {"ben", 1,
// 0} gives <u u="ben" d="" disabled="1" failed="0" application="0"/>.
std::string UsersXml(const std::vector<User>& users) {
  std::string xml = "<users>";
  for (const User& u : users) {
    xml += "<u u=\"" + u.name + "\" d=\"\" disabled=\"" + std::to_string(u.disabled) + "\" failed=\"" +
           std::to_string(u.failed) + "\" application=\"" + std::to_string(u.application) + "\"/>";
  }
  return xml + "</users>";
}

class Provider : public ::testing::Test {
 protected:
  // Writes a configuration: users, `install` attributes and `config` attributes.
  void Configure(const std::vector<User>& users, const std::string& install, const std::string& config = "") {
    // Writes the whole configuration file at once; install and config attributes are passed as raw
    // text, and camera1="3" is always put into the config element.
    root_.WriteConfig(UsersXml(users) + "<install " + install + "/><config camera1=\"3\" " + config + "/>");
  }

  // Collects the current tiles' labels in index order and releases each reference GetCredentialAt
  // handed out; a null tile is skipped.
  std::vector<std::string> Labels() {
    DWORD count = 0;
    DWORD def = 0;
    platform::BOOL autoLogon = 0;
    EXPECT_EQ(provider_.GetCredentialCount(&count, &def, &autoLogon), platform::S_OK);
    std::vector<std::string> labels;
    for (DWORD i = 0; i < count; ++i) {
      platform::ICredentialProviderCredential* tile = nullptr;
      EXPECT_EQ(provider_.GetCredentialAt(i, &tile), platform::S_OK);
      if (tile == nullptr) continue;
      labels.push_back(xml::WideToUtf8(static_cast<MyCPC*>(tile)->Label()));
      tile->Release();
    }
    return labels;
  }

  testing::TempSystemRoot root_;
  // Constructed after root_, so the provider reads the temporary configuration.
  MyCP provider_;
};

// credui in the config element enables the credential-dialog scenario. Changing the password is
// not implemented whatever credui says, and PLAP, negative values and unknown values are invalid
// arguments.
TEST_F(Provider, AcceptsLogonUnlockAndTheCredentialDialogWhenAllowed) {
  const struct {
    int scenario;
    int credui;
    platform::HRESULT expected;
  } cases[] = {
      {-1, 1, platform::E_INVALIDARG},
      {platform::CPUS_INVALID, 1, platform::E_INVALIDARG},
      {platform::CPUS_LOGON, 0, platform::S_OK},
      {platform::CPUS_UNLOCK_WORKSTATION, 0, platform::S_OK},
      {platform::CPUS_CHANGE_PASSWORD, 1, platform::E_NOTIMPL},
      {platform::CPUS_CREDUI, 0, platform::E_NOTIMPL},
      {platform::CPUS_CREDUI, 1, platform::S_OK},
      {platform::CPUS_PLAP, 1, platform::E_INVALIDARG},
      {42, 1, platform::E_INVALIDARG},
  };
  for (const auto& c : cases) {
    Configure({}, "", "credui=\"" + std::to_string(c.credui) + "\"");
    // A new provider for each case starts without a scenario, so a refused scenario leaves
    // Scenario() at 0.
    MyCP provider;
    EXPECT_EQ(provider.SetUsageScenario(static_cast<platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO>(c.scenario), 0),
              c.expected)
        << c.scenario << " credui " << c.credui;
    EXPECT_EQ(provider.Scenario(), c.expected == platform::S_OK ? c.scenario : 0);
  }
}

// A refused scenario change must not rebuild the tiles from the new configuration, so cid never
// appears.
TEST_F(Provider, ARejectedScenarioKeepsTheScenarioAndTilesItHad) {
  Configure({{"ann"}, {"ben"}}, "mode=\"1\"");
  ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_LOGON, 0), platform::S_OK);
  Configure({{"cid"}}, "mode=\"1\"");
  EXPECT_EQ(provider_.SetUsageScenario(platform::CPUS_CHANGE_PASSWORD, 0), platform::E_NOTIMPL);
  EXPECT_EQ(provider_.Scenario(), platform::CPUS_LOGON);
  EXPECT_EQ(Labels(), (std::vector<std::string>{"ann", "ben"}));
}

// Of the configurations tried here, an absent, empty, 0 or 5 mode, and a file without an install
// element, all give the one shared tile labelled Look at me.
TEST_F(Provider, OneSharedTileUnlessOneTilePerAccountWasInstalled) {
  const std::vector<User> users = {{"ann"}, {"ben"}};
  for (const char* install : {"", "mode=\"\"", "mode=\"0\"", "mode=\"5\""}) {
    Configure(users, install);
    ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_LOGON, 0), platform::S_OK);
    EXPECT_EQ(Labels(), std::vector<std::string>{"Look at me"}) << install;
  }
  root_.WriteConfig(UsersXml(users) + "<config camera1=\"3\"/>");  // no install element at all
  ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_LOGON, 0), platform::S_OK);
  EXPECT_EQ(Labels(), std::vector<std::string>{"Look at me"});
}

// ben is disabled and cid has failed; installdisabled and installfailed each let the matching
// accounts back into the list, which keeps configuration order.
TEST_F(Provider, PerAccountTilesFollowTheInstallFilters) {
  const std::vector<User> users = {{"ann"}, {"ben", 1, 0}, {"cid", 0, 1}};
  const struct {
    std::string install;
    std::vector<std::string> labels;
  } cases[] = {
      {"mode=\"1\" installdisabled=\"0\" installfailed=\"0\"", {"ann"}},
      {"mode=\"1\" installdisabled=\"1\" installfailed=\"0\"", {"ann", "ben"}},
      {"mode=\"1\" installdisabled=\"0\" installfailed=\"1\"", {"ann", "cid"}},
      {"mode=\"1\" installdisabled=\"1\" installfailed=\"1\"", {"ann", "ben", "cid"}},
  };
  for (const auto& c : cases) {
    Configure(users, c.install);
    ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_LOGON, 0), platform::S_OK);
    EXPECT_EQ(Labels(), c.labels) << c.install;
  }
}

// application 0 shows an account on logon and unlock only, 1 in the credential dialog only, 2 in
// both; the value 7 shows in all three scenarios, as 2 does.
TEST_F(Provider, PerAccountTilesFollowWhereEachAccountMayLogOn) {
  const std::vector<User> users = {{"screen", 0, 0, 0}, {"dialog", 0, 0, 1}, {"both", 0, 0, 2}, {"odd", 0, 0, 7}};
  Configure(users, "mode=\"1\"", "credui=\"1\"");
  ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_LOGON, 0), platform::S_OK);
  EXPECT_EQ(Labels(), (std::vector<std::string>{"screen", "both", "odd"}));
  ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_UNLOCK_WORKSTATION, 0), platform::S_OK);
  EXPECT_EQ(Labels(), (std::vector<std::string>{"screen", "both", "odd"}));
  ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_CREDUI, 0), platform::S_OK);
  EXPECT_EQ(Labels(), (std::vector<std::string>{"dialog", "both", "odd"}));
}

// credui is read again at counting time: switching it off after SetUsageScenario gives no tiles,
// no default and no auto logon.
TEST_F(Provider, TheCredentialDialogSwitchedOffLaterHidesTheTiles) {
  Configure({{"ann", 0, 0, 2}}, "mode=\"1\"", "credui=\"1\"");
  ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_CREDUI, 0), platform::S_OK);
  EXPECT_EQ(Labels().size(), 1u);
  Configure({{"ann", 0, 0, 2}}, "mode=\"1\"", "credui=\"0\"");
  DWORD count = 7;
  DWORD def = 7;
  platform::BOOL autoLogon = 1;
  ASSERT_EQ(provider_.GetCredentialCount(&count, &def, &autoLogon), platform::S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(def, platform::CREDENTIAL_PROVIDER_NO_DEFAULT);
  EXPECT_EQ(autoLogon, 0);
  // A non-null marker shows that the refusal writes null into the output.
  platform::ICredentialProviderCredential* tile = reinterpret_cast<platform::ICredentialProviderCredential*>(this);
  EXPECT_EQ(provider_.GetCredentialAt(0, &tile), platform::E_NOTIMPL);
  EXPECT_EQ(tile, nullptr);
}

TEST_F(Provider, CountsAndTilesRefuseBadArguments) {
  Configure({}, "");
  ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_LOGON, 0), platform::S_OK);
  DWORD count = 0;
  DWORD def = 0;
  platform::BOOL autoLogon = 0;
  EXPECT_EQ(provider_.GetCredentialCount(nullptr, &def, &autoLogon), platform::E_POINTER);
  EXPECT_EQ(provider_.GetCredentialCount(&count, nullptr, &autoLogon), platform::E_POINTER);
  EXPECT_EQ(provider_.GetCredentialCount(&count, &def, nullptr), platform::E_POINTER);
  EXPECT_EQ(provider_.GetCredentialAt(0, nullptr), platform::E_POINTER);
  platform::ICredentialProviderCredential* tile = nullptr;
  // No users and no mode give only the shared tile at index 0, so index 1 is out of range.
  EXPECT_EQ(provider_.GetCredentialAt(1, &tile), platform::E_INVALIDARG);
  // SetSerialization is not implemented and refuses even a null argument.
  EXPECT_EQ(provider_.SetSerialization(nullptr), platform::E_NOTIMPL);
}

// The two field descriptors carry the field id equal to their index and the GUID_NULL field type;
// each one is freed with FreeFieldDescriptor.
TEST_F(Provider, DescribesTheImageAndTheLargeText) {
  DWORD count = 0;
  ASSERT_EQ(provider_.GetFieldDescriptorCount(&count), platform::S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(provider_.GetFieldDescriptorCount(nullptr), platform::E_POINTER);
  const struct {
    platform::CREDENTIAL_PROVIDER_FIELD_TYPE type;
    const char* label;
  } expected[] = {{platform::CPFT_TILE_IMAGE, "Image"}, {platform::CPFT_LARGE_TEXT, "Look at me"}};
  for (DWORD i = 0; i < 2; ++i) {
    platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor = nullptr;
    ASSERT_EQ(provider_.GetFieldDescriptorAt(i, &descriptor), platform::S_OK);
    EXPECT_EQ(descriptor->dwFieldID, i);
    EXPECT_EQ(descriptor->cpft, expected[i].type);
    EXPECT_EQ(xml::WideToUtf8(descriptor->pszLabel), expected[i].label);
    EXPECT_EQ(descriptor->guidFieldType, platform::GUID_NULL);
    platform::FreeFieldDescriptor(descriptor);
  }
  platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor = nullptr;
  EXPECT_EQ(provider_.GetFieldDescriptorAt(2, &descriptor), platform::E_INVALIDARG);
  // An id out of range writes null into the output.
  EXPECT_EQ(descriptor, nullptr);
  EXPECT_EQ(provider_.GetFieldDescriptorAt(0, nullptr), platform::E_POINTER);
}

// A host's event sink that counts the changes it was told of.
class CountingEvents final : public platform::ICredentialProviderEvents {
 public:
  // References are only counted, never freed, so the test can see Advise take one and UnAdvise
  // drop it; QueryInterface answers no interface.
  platform::HRESULT QueryInterface(const platform::IID&, void**) override { return platform::E_NOINTERFACE; }
  platform::ULONG AddRef() override { return ++refs; }
  platform::ULONG Release() override { return --refs; }
  platform::HRESULT CredentialsChanged(platform::UINT_PTR context) override {
    contexts.push_back(context);
    return platform::S_OK;
  }
  platform::ULONG refs = 1;
  // The contexts passed to CredentialsChanged, in call order.
  std::vector<platform::UINT_PTR> contexts;
};

TEST_F(Provider, AnAutoLogonRequestNamesTheRecognisingTileAsTheDefault) {
  Configure({{"ann"}, {"ben"}, {"cid"}}, "mode=\"1\"");
  ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_LOGON, 0), platform::S_OK);
  CountingEvents events;
  // 77 is the context that the provider must pass back when it reports a change.
  ASSERT_EQ(provider_.Advise(&events, 77), platform::S_OK);
  EXPECT_EQ(events.refs, 2u);

  platform::ICredentialProviderCredential* tile = nullptr;
  ASSERT_EQ(provider_.GetCredentialAt(1, &tile), platform::S_OK);
  // Requesting auto logon for ben with his own tile tells the sink once and makes index 1 the
  // default.
  provider_.SetAutoLogon(true, u"ben", "<u u=\"ben\"/>", static_cast<MyCPC*>(tile));
  tile->Release();
  EXPECT_EQ(events.contexts, std::vector<platform::UINT_PTR>{77});

  DWORD count = 0;
  DWORD def = 0;
  platform::BOOL autoLogon = 0;
  ASSERT_EQ(provider_.GetCredentialCount(&count, &def, &autoLogon), platform::S_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(def, 1u);
  EXPECT_EQ(autoLogon, 1);

  // The account is remembered under its label: a rebuilt tile list keeps it, and the rebuilt
  // tile with that label is the default.
  ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_LOGON, 0), platform::S_OK);
  // After the rebuild, the default is still index 1 because the tile there has the remembered
  // label ben.
  ASSERT_EQ(provider_.GetCredentialCount(&count, &def, &autoLogon), platform::S_OK);
  EXPECT_EQ(def, 1u);
  ASSERT_EQ(provider_.GetCredentialAt(1, &tile), platform::S_OK);
  // The rebuilt tile with the remembered label carries the record from the request.
  EXPECT_EQ(static_cast<MyCPC*>(tile)->AccountRecord(), "<u u=\"ben\"/>");
  tile->Release();

  // Clearing the request (every creation of the provider class does) removes the default.
  provider_.SetAutoLogon(false, u"", "");
  ASSERT_EQ(provider_.GetCredentialCount(&count, &def, &autoLogon), platform::S_OK);
  EXPECT_EQ(def, platform::CREDENTIAL_PROVIDER_NO_DEFAULT);
  EXPECT_EQ(autoLogon, 0);

  // UnAdvise releases the sink reference that Advise took.
  ASSERT_EQ(provider_.UnAdvise(), platform::S_OK);
  EXPECT_EQ(events.refs, 1u);
}

// Without an advised sink the request still sets default 0 and auto logon at the next count, but a
// rebuilt list gives the shared tile no record.
TEST_F(Provider, ARequestWithoutASinkIsSeenAtTheNextCountButNotRemembered) {
  Configure({{"ann"}}, "");
  ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_LOGON, 0), platform::S_OK);
  provider_.SetAutoLogon(true, kSharedTileLabel, "<u u=\"ann\"/>");
  DWORD count = 0;
  DWORD def = 9;
  platform::BOOL autoLogon = 0;
  ASSERT_EQ(provider_.GetCredentialCount(&count, &def, &autoLogon), platform::S_OK);
  EXPECT_EQ(def, 0u);
  EXPECT_EQ(autoLogon, 1);
  ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_LOGON, 0), platform::S_OK);
  platform::ICredentialProviderCredential* tile = nullptr;
  ASSERT_EQ(provider_.GetCredentialAt(0, &tile), platform::S_OK);
  EXPECT_EQ(static_cast<MyCPC*>(tile)->AccountRecord(), "");
  tile->Release();
}

// A handed-out tile keeps its own reference: rebuilding the list in another scenario replaces the
// provider's tiles but leaves this one whole.
TEST_F(Provider, TilesHandedOutSurviveARebuiltList) {
  Configure({{"ann"}}, "mode=\"1\"");
  ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_LOGON, 0), platform::S_OK);
  platform::ICredentialProviderCredential* tile = nullptr;
  ASSERT_EQ(provider_.GetCredentialAt(0, &tile), platform::S_OK);
  Configure({{"ben"}}, "mode=\"1\"");
  ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_UNLOCK_WORKSTATION, 0), platform::S_OK);
  EXPECT_EQ(Labels(), std::vector<std::string>{"ben"});
  // The old tile is still whole and keeps the scenario it was handed out in.
  EXPECT_EQ(static_cast<MyCPC*>(tile)->Label(), u"ann");
  EXPECT_EQ(static_cast<MyCPC*>(tile)->Scenario(), platform::CPUS_LOGON);
  // Release returning 0 shows that the rebuilt provider kept no reference to the old tile.
  EXPECT_EQ(tile->Release(), 0u);
}

// Even with a tile shown, SetUsageScenario starts no recognition under this configuration.
TEST_F(Provider, SimulationStartsNoRecognition) {
  Configure({{"ann"}}, "");
  ASSERT_EQ(provider_.SetUsageScenario(platform::CPUS_LOGON, 0), platform::S_OK);
  EXPECT_FALSE(provider_.RecognitionStarted());
  EXPECT_EQ(Labels().size(), 1u);
}

}  // namespace
}  // namespace orvane::ovp

namespace orvane::ovp {
namespace {

// The first user's name in a document handed out by the source ("" for none).
std::string FirstUser(const std::unique_ptr<xml::XMLDocument>& document) {
  // A null document maps to (none), which differs from "" for a document without users, so the
  // test tells nothing handed out from no users.
  if (!document) return "(none)";
  const auto& users = config::UsersElement(*document).GetChildren();
  return users.empty() ? "" : users.front()->GetVariableValue("u");
}

// The document parsed for the provider's view goes to the next recognition run once, and only
// while the file is what was parsed: a run never starts from a stale or second-hand copy.
TEST(ProviderConfigSourceTest, TheParsedDocumentIsHandedOutOnceWhileTheFileIsUnchanged) {
  using Keep = ProviderConfigSource::KeepDocument;
  testing::TempSystemRoot root;
  // Current with Keep::kYes keeps the document it parsed for at most one TakeDocument.
  ProviderConfigSource source;
  root.WriteConfig("<users><u u=\"ann\"/></users>");

  // The first call parses the file and keeps its document.
  source.Current(Keep::kYes);
  EXPECT_EQ(FirstUser(source.TakeDocument()), "ann");
  EXPECT_EQ(FirstUser(source.TakeDocument()), "(none)");  // once
  source.Current(Keep::kYes);                              // unchanged: nothing parsed anew
  EXPECT_EQ(FirstUser(source.TakeDocument()), "(none)");

  root.WriteConfig("<users><u u=\"bob\"/></users><config/>");
  // Current's result lists the parsed users with their names in UTF-16.
  EXPECT_EQ(source.Current(Keep::kYes)->users.front().user, u"bob");
  root.WriteConfig("<users><u u=\"carol\"/></users>");  // changed after the parse
  // The file changed after the parse, so the kept document is stale and is not handed out.
  EXPECT_EQ(FirstUser(source.TakeDocument()), "(none)");

  source.Current(Keep::kYes);
  source.Current();  // any other call frees it
  EXPECT_EQ(FirstUser(source.TakeDocument()), "(none)");
}

}  // namespace
}  // namespace orvane::ovp
