// The whole road of a face logon: accounts registered with photographs and trained, the
// provider installed and registered, the host loading the module through the registration,
// the module watching a camera (a still picture), and the logon verified through PAM
// (pam_wrapper with pam_matrix: see pam_test_env.hpp).
#include "pam_test_env.hpp"

#include <orvane/config/config.hpp>
#include <orvane/credentials/packed_credentials.hpp>
#include <orvane/credentials/password_protection.hpp>
#include <orvane/host/host.hpp>
#include <orvane/ovp/registration.hpp>
#include <orvane/platform/accounts.hpp>
#include <orvane/platform/inproc.hpp>
#include <orvane/platform/paths.hpp>
#include <orvane/platform/registry.hpp>
#include <orvane/platform/resources.hpp>
#include <orvane/recognition/face_detector.hpp>
#include <orvane/recognition/models.hpp>
#include <orvane/xml/xml.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvane::host {
namespace {

// A sanitizer build runs the module many times slower (a logon takes 10-30 s under
// ThreadSanitizer); the time limits are not what these tests check.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSanitizerSlowdown = 4;
#else
// Multiplies every time limit passed through Show, e.g. the default 30 s becomes 120 s under a
// sanitizer.
constexpr int kSanitizerSlowdown = 1;
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ORVANE_FACES_DIR comes from the build; each EndToEnd test is skipped when this folder is
// missing.
const fs::path kYale = fs::path(ORVANE_FACES_DIR) / "yale";
// Photographs an account is registered with; the camera shows one of them.
const std::vector<std::string> kPhotos = {"normal", "happy", "sad", "sleepy", "surprised", "wink", "noglasses"};

// E.g. Photo(7, "normal") gives yale/subject07/normal.png; %02d pads single-digit subjects with a
// zero.
fs::path Photo(int subject, const std::string& condition) {
  char folder[16];
  std::snprintf(folder, sizeof folder, "subject%02d", subject);
  return kYale / folder / (condition + ".png");
}

struct Account {
  std::string name;
  // A view, not a copy: the password must outlive the Account, which holds because the accounts
  // below point at pamtest constants.
  std::string_view password;
  int subject;
  int application = 0;
};

class EndToEnd : public ::testing::Test {
 protected:
  // Each test gets a fresh folder from mkdtemp, and ORVANE_SYSROOT points at it, so tests do not
  // share state; TearDown removes the folder.
  void SetUp() override {
    if (!fs::exists(kYale)) GTEST_SKIP() << "face photographs not found at " << kYale;
    std::string pattern = (fs::temp_directory_path() / "orvane-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("ORVANE_SYSROOT", root_.c_str(), 1);
    fs::create_directories(root_ / "var" / "lib" / "orvane");
  }

  // The variables are cleared so a camera or root set by one test does not carry over to the next.
  void TearDown() override {
    ::unsetenv("ORVANE_CAMERA");
    ::unsetenv("ORVANE_SYSROOT");
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // Registers the accounts with their photographs and protected passwords, trains, stores the
  // tile mode and installs the provider, as the management tools do.
  void Register(const std::vector<Account>& accounts, int mode, const std::string& configAttributes = "") {
    const fs::path file = platform::ConfigFolder() / "config.xml";
    {
      xml::XMLDocument document;
      xml::XMLElement& users = config::UsersElement(document);
      for (const Account& account : accounts) {
        auto u = users.AddElement("u");
        u->AddVariable("u", account.name);
        u->AddVariable("d", "");
        const auto blob = credentials::ProtectPassword(xml::Utf8ToWide(account.password));
        ASSERT_TRUE(blob.has_value());
        xml::XMLVariable p("p");
        p.SetBinaryValue(*blob);
        u->AddVariable("p", p.GetValue());
        u->AddVariable("disabled", "0");
        u->AddVariable("application", std::to_string(account.application));
        u->AddVariable("failed", "0");
        auto bitmaps = u->AddElement("bitmaps");
        for (const std::string& condition : kPhotos) {
          const auto face = recognition::DetectFace(recognition::LoadGrayscaleImage(Photo(account.subject, condition)));
          // Photographs where no face is found are skipped; at least three must remain for each
          // account, or registration fails.
          if (!face) continue;
          bitmaps->AddElement("b")->AddContent("")->SetBinaryValue(recognition::EncodeFaceImage(*face));
        }
        ASSERT_GE(bitmaps->GetChildren().size(), 3u) << account.name;
      }
      config::InstallElement(document).AddVariable("mode", std::to_string(mode));
      // The attributes are pasted into the element text as they are, e.g. credui="1" gives <config
      // credui="1"/>.
      document.GetRootElement().AddElement(xml::XMLElement("<config " + configAttributes + "/>"));
      ASSERT_EQ(document.Save(file), xml::XML_OK);
    }
    // Training reads the file as saved, not the document built above.
    xml::XMLDocument saved(file);
    const auto summary = recognition::TrainRecognizers(saved);
    ASSERT_TRUE(summary.saved);
    ASSERT_FALSE(summary.trained.empty());
    // The provider is installed only after the accounts are trained.
    ASSERT_TRUE(ovp::InstallProvider());
  }

  // The camera is a still picture, given by path through the environment.
  void Camera(const fs::path& picture) { ::setenv("ORVANE_CAMERA", picture.c_str(), 1); }

  HostResult Show(platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                  std::chrono::milliseconds limit = 30s, const std::string& sessionUser = "",
                  HostObserver* observer = nullptr) {
    HostOptions options;
    options.scenario = scenario;
    options.provider = ovp::kProviderClsid;
    options.timeLimit = limit * kSanitizerSlowdown;
    options.sessionUser = sessionUser;
    options.observer = observer;
    HostResult result = ShowCredentialProvider(options);
    // The host released everything: the module could be unloaded.
    EXPECT_EQ(platform::LoadedInprocServerCount(), 0u);
    return result;
  }

  fs::path root_;
};

// What the host hands its observer, in order: "shot TILE:ACCEPTED/NEEDED", "sound TILE:NAME",
// "changed".
class RecordingObserver final : public HostObserver {
 public:
  void OnShot(platform::DWORD tile, const ShotView& shot) override {
    events.push_back("shot " + std::to_string(tile) + ":" + std::to_string(shot.accepted) + "/" +
                     std::to_string(shot.needed));
    // Once any shot is malformed, pictureOk stays false. A shot must have a width of 1 to 320 and
    // exactly width*height*4 bytes of pixels, e.g. 320x240 needs 307200 bytes.
    pictureOk = pictureOk && shot.width > 0 && shot.width <= 320 &&
                shot.pixels.size() == std::size_t{shot.width} * shot.height * 4;
  }
  void OnSound(platform::DWORD tile, std::string_view sound) override {
    events.push_back("sound " + std::to_string(tile) + ":" + std::string(sound));
  }
  void OnCredentialsChanged() override { events.emplace_back("changed"); }

  std::vector<std::string> events;
  bool pictureOk = true;
};

// Alice and Joerg use different subjects, so their faces differ.
const Account kAlice{std::string(pamtest::kUser), pamtest::kPassword, 1};
const Account kJoerg{std::string(pamtest::kUnicodeUser), pamtest::kUnicodePassword, 2};

TEST_F(EndToEnd, ARegisteredFaceLogsOnThroughPam) {
  // With mode 0 there is one tile, labelled "Look at me" and bound to no account; with mode 1
  // there is one tile per account, as the next test shows.
  Register({kAlice, kJoerg}, 0);
  Camera(Photo(kAlice.subject, "normal"));
  RecordingObserver observer;
  const HostResult result = Show(platform::CPUS_LOGON, 30s, "", &observer);
  ASSERT_EQ(result.outcome, Outcome::kLoggedOn) << OutcomeText(result.outcome) << " " << result.error;
  // The tile reported each shot with its picture and sound before it asked to log on.
  const std::vector<std::string> expected = {"shot 0:1/3", "sound 0:LOOP", "shot 0:2/3", "sound 0:LOOP",
                                             "shot 0:3/3", "sound 0:SUCC", "changed"};
  EXPECT_EQ(observer.events, expected);
  EXPECT_TRUE(observer.pictureOk);
  EXPECT_EQ(result.userName, pamtest::kUser);
  EXPECT_EQ(result.domain, platform::ComputerName());
  ASSERT_EQ(result.tiles.size(), 1u);
  EXPECT_EQ(result.tiles[0].label, "Look at me");
  EXPECT_EQ(result.tiles[0].sid, "");
  ASSERT_EQ(result.tiles[0].fields.size(), 2u);
  EXPECT_EQ(result.tiles[0].fields[0].bitmapWidth, 256u);
  // The only tile is tile 0, so that is the one serialized.
  EXPECT_EQ(result.serializedTile, 0u);
  EXPECT_TRUE(fs::exists(platform::ConfigFolder() / "orvaneshot.jpg"));
}

TEST_F(EndToEnd, AStrangerIsNotLoggedOn) {
  // Confidence test on with a strict LBPH threshold: settings under which the acceptance rule
  // refuses strangers (the recognition's own tests measure the rule itself).
  Register({kAlice, kJoerg}, 0, "confidencetext=\"1\" c3=\"60\"");
  // Subject 7 is not among the registered accounts, so the camera shows a stranger.
  const fs::path camera = Photo(7, "normal");
  ASSERT_TRUE(fs::exists(camera)) << camera;
  Camera(camera);
  const fs::path sounds = root_ / "sounds.log";
  ::setenv("ORVANE_SOUND_LOG", sounds.c_str(), 1);
  // A short limit, since the expected outcome is the wait running out.
  const HostResult result = Show(platform::CPUS_LOGON, 6s);
  ::unsetenv("ORVANE_SOUND_LOG");
  // A stranger ends in a timeout, not kRefused: no tile ever asks to log on, so nothing reaches
  // PAM.
  EXPECT_EQ(result.outcome, Outcome::kTimedOut) << result.userName;
  // Recognition ran and refused: camera shots were taken and decided as misses (the first
  // miss plays LOOP; a camera that gives no frames plays nothing).
  EXPECT_TRUE(fs::exists(platform::ConfigFolder() / "orvaneshot.jpg"));
  std::ifstream in(sounds);
  const std::string played((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(played.find("LOOP"), std::string::npos) << played;
  EXPECT_EQ(played.find("SUCC"), std::string::npos) << played;
}

TEST_F(EndToEnd, WithOneTilePerAccountTheRecognisedAccountsTileLogsOn) {
  Register({kAlice, kJoerg}, 1);
  // Joerg is the second registered account, so his tile is index 1.
  Camera(Photo(kJoerg.subject, "happy"));
  const HostResult result = Show(platform::CPUS_LOGON);
  ASSERT_EQ(result.outcome, Outcome::kLoggedOn) << OutcomeText(result.outcome);
  ASSERT_EQ(result.tiles.size(), 2u);
  EXPECT_EQ(result.tiles[0].label, pamtest::kUser);
  EXPECT_EQ(result.tiles[1].label, pamtest::kUnicodeUser);
  EXPECT_EQ(result.serializedTile, 1u);
  EXPECT_EQ(result.userName, pamtest::kUnicodeUser);
}

TEST_F(EndToEnd, TheCredentialDialogGetsTheCredentialsBack) {
  // A copy, so the shared kAlice keeps application 0 for the other tests.
  Account alice = kAlice;
  alice.application = 2;
  // credui="1" switches on the credential dialog; without it the next test gets kNotOffered.
  Register({alice}, 0, "credui=\"1\"");
  Camera(Photo(alice.subject, "sad"));
  HostResult result = Show(platform::CPUS_CREDUI);
  ASSERT_EQ(result.outcome, Outcome::kCredentialsReturned) << OutcomeText(result.outcome);
  credentials::UserCredentials returned;
  ASSERT_EQ(credentials::UnpackAuthenticationBuffer(result.packed, returned), credentials::UnpackResult::Ok);
  EXPECT_EQ(xml::WideToUtf8(returned.user_name), pamtest::kUser);
  EXPECT_EQ(xml::WideToUtf8(returned.password), pamtest::kPassword);
  EXPECT_EQ(xml::WideToUtf8(returned.domain), platform::ComputerName());
}

TEST_F(EndToEnd, NotOfferedInTheCredentialDialogUnlessSwitchedOn) {
  Register({kAlice}, 0);
  EXPECT_EQ(Show(platform::CPUS_CREDUI, 2s).outcome, Outcome::kNotOffered);
}

TEST_F(EndToEnd, AnUnlockIsOnlyForTheLockedSessionsUser) {
  Register({kAlice}, 0);
  Camera(Photo(kAlice.subject, "normal"));
  const struct {
    std::string sessionUser;
    Outcome outcome;
  } cases[] = {
      {std::string(pamtest::kUser), Outcome::kLoggedOn},  // alice's own locked session
      {"someone-else", Outcome::kRefused},                // another user's session
      {"", Outcome::kRefused},  // none named: the user running the tests, not alice
  };
  // The same registration and camera serve all three cases, so only the session user changes
  // between the Show calls.
  for (const auto& c : cases) {
    const HostResult result = Show(platform::CPUS_UNLOCK_WORKSTATION, 30s, c.sessionUser);
    EXPECT_EQ(result.outcome, c.outcome)
        << "session of \"" << c.sessionUser << "\": " << OutcomeText(result.outcome);
    // The user name is Alice's even in the refused cases, because the recognised face decides it,
    // not the session.
    EXPECT_EQ(result.userName, pamtest::kUser);
  }
}

TEST(ModuleRegistration, ACopiedModuleStillRegistersTheInstalledPath) {
  std::string pattern = (fs::temp_directory_path() / "orvane-copy-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  ::setenv("ORVANE_SYSROOT", (folder / "root").c_str(), 1);
  // The module's bytes come from a resource embedded in the test binary and are written to a
  // folder outside the sysroot.
  const auto bytes = platform::FindResource("DATA", "OVP");
  ASSERT_TRUE(bytes.has_value());
  const fs::path copy = folder / "elsewhere" / "ovp.so";
  fs::create_directories(copy.parent_path());
  std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                              static_cast<std::streamsize>(bytes->size()));

  // RTLD_LOCAL keeps the module's symbols out of the global namespace, so only the dlsym lookups
  // below reach them.
  void* module = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  using Entry = platform::HRESULT (*)();
  auto reg = reinterpret_cast<Entry>(::dlsym(module, "DllRegisterServer"));
  auto unreg = reinterpret_cast<Entry>(::dlsym(module, "DllUnregisterServer"));
  auto test = reinterpret_cast<void (*)()>(::dlsym(module, "DoTest"));
  auto canUnload = reinterpret_cast<Entry>(::dlsym(module, "DllCanUnloadNow"));
  ASSERT_TRUE(reg && unreg && test && canUnload);
  // A mangled internal function must not be visible, so only the four looked-up entry points are
  // exported.
  EXPECT_EQ(::dlsym(module, "_ZN6orvane3ovp11CanUnloadNowEv"), nullptr);  // nothing else is exported
  test();
  ASSERT_EQ(reg(), platform::S_OK);
  std::string path;
  ASSERT_EQ(platform::GetInprocServerPath(ovp::kProviderClsid, path), platform::S_OK);
  // The registered path is the installed location under the sysroot, not the folder the copy was
  // loaded from.
  EXPECT_EQ(path, (folder / "root" / "var" / "lib" / "orvane" / "ovp.so").string());
  EXPECT_EQ(unreg(), platform::S_OK);
  // Once the provider is unregistered, the same lookup reports the class as not registered.
  EXPECT_EQ(platform::GetInprocServerPath(ovp::kProviderClsid, path), platform::REGDB_E_CLASSNOTREG);
  // The module reports that it can be unloaded before dlclose.
  EXPECT_EQ(canUnload(), platform::S_OK);
  ::dlclose(module);
  ::unsetenv("ORVANE_SYSROOT");
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace
}  // namespace orvane::host
