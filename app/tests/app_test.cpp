// The management application's windows, driven as an administrator would: commands through
// their actions and keys, dialogs through their named controls.
#include "camera_dialog.hpp"
#include "change_support.hpp"
#include "commands.hpp"
#include "install_dialog.hpp"
#include "main_window.hpp"
#include "messages.hpp"
#include "pam_test_env.hpp"
#include "provider_view.hpp"
#include "ribbon.hpp"
#include "settings_dialog.hpp"
#include "user_editor.hpp"
#include "users_list.hpp"

#include <orvane/accounts/account_changes.hpp>
#include <orvane/capture/capture.hpp>
#include <orvane/config/config.hpp>
#include <orvane/ovp/registration.hpp>
#include <orvane/platform/accounts.hpp>
#include <orvane/platform/inproc.hpp>
#include <orvane/platform/system_log.hpp>
#include <orvane/recognition/embedding.hpp>
#include <orvane/recognition/embedding_model.hpp>
#include <orvane/platform/paths.hpp>
#include <orvane/platform/sound.hpp>
#include <orvane/recognition/face_detector.hpp>
#include <orvane/recognition/image_test.hpp>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

// Failures show texts, not bytes.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace orvane::app {
namespace {

namespace fs = std::filesystem;

// Reads the whole file byte for byte. A missing file gives an empty string.
std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A JPEG of 100 x 100 gray pixels, different for each `seed` (no face in it: enough to store).
Photo SyntheticPhoto(int seed) {
  // Pixels are drawn uniformly from [seed, seed + 60), so seed 50 gives values 50 to 109 and
  // different seeds give different bytes.
  cv::Mat image(100, 100, CV_8UC1);
  cv::RNG(static_cast<std::uint64_t>(seed)).fill(image, cv::RNG::UNIFORM, seed, seed + 60);
  std::vector<unsigned char> bytes;
  cv::imencode(".jpg", image, bytes);
  return bytes;
}

// Builds ORVANE_FACES_DIR/yale/subjectNN/condition.png, so subject 3 and normal give
// subject03/normal.png.
fs::path YalePhoto(int subject, const char* condition) {
  char name[32];
  std::snprintf(name, sizeof name, "subject%02d", subject);
  return fs::path(ORVANE_FACES_DIR) / "yale" / name / (std::string(condition) + ".png");
}

// Tests that need faces skip when subject 1's normal picture is missing.
bool HaveFaces() { return fs::exists(YalePhoto(1, "normal")); }

// Answers the modal windows that open while `run` runs, one handler per window in order, and
// names each window in Seen() (a message box by its text). A window that is still open after
// its handler, or that has no handler, is rejected. The progress window is left alone.
class ModalScript {
 public:
  using Handler = std::function<void(QWidget*)>;
  explicit ModalScript(std::vector<Handler> handlers) : handlers_(std::move(handlers)) {}

  // The first poll is armed before run, because run usually opens a modal window whose exec
  // blocks. The timer then fires inside the nested event loop that exec runs, and done_ stops any
  // poll still queued after run returns.
  void Run(const std::function<void()>& run) {
    Poll();
    run();
    done_ = true;
  }
  [[nodiscard]] const std::vector<QString>& Seen() const { return seen_; }
  // Handlers never used, so two handlers with one window seen leave 1.
  [[nodiscard]] std::size_t Unanswered() const { return handlers_.size() - next_; }

 private:
  void Poll() {
    // Tied to context_: no poll outlives the script.
    QTimer::singleShot(10, &context_, [this] {
      if (done_) return;
      QWidget* modal = QApplication::activeModalWidget();
      // The progress window while training runs closes by itself.
      const bool progress = modal != nullptr && modal->objectName() == "progressDialog";
      // A window that was already handled is skipped, so a handler that leaves its window open is
      // not run for it again.
      if (modal != nullptr && !progress &&
          std::find(handled_.begin(), handled_.end(), modal) == handled_.end()) {
        handled_.emplace_back(modal);
        seen_.push_back(Describe(modal));
        QPointer<QWidget> guard(modal);
        if (next_ < handlers_.size()) {
          Poll();  // before the handler: it may open a window of its own
          handlers_[next_++](modal);
        } else {
          // A window beyond the handlers is still recorded in seen_, then rejected below.
          Poll();
        }
        // The QPointer covers a handler that destroyed its window. A window that is still visible
        // is rejected, so run can return.
        if (guard && guard->isVisible()) {
          if (auto* dialog = qobject_cast<QDialog*>(guard.data())) dialog->reject();
        }
        return;
      }
      if (++polls_ > 1000) return;  // ten seconds: give up rather than hang
      Poll();
    });
  }
  // Message boxes are named by their text, so expectations can quote the message.
  static QString Describe(QWidget* modal) {
    if (auto* box = qobject_cast<QMessageBox*>(modal)) return box->text();
    return modal->objectName();
  }

  std::vector<Handler> handlers_;
  std::size_t next_ = 0;
  QObject context_;
  std::vector<QPointer<QWidget>> handled_;  // a window that is gone no longer matches
  std::vector<QString> seen_;
  int polls_ = 0;
  bool done_ = false;
};

void ClickButton(QWidget* window, QDialogButtonBox::StandardButton which) {
  window->findChild<QDialogButtonBox*>(QStringLiteral("buttons"))->button(which)->click();
}

// Only for message boxes: the handler must be given a QMessageBox.
void Answer(QWidget* window, QMessageBox::StandardButton which) {
  qobject_cast<QMessageBox*>(window)->button(which)->click();
}

class AppTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary system root from mkdtemp, published through ORVANE_SYSROOT.
  // The configuration is opened there before any window exists.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvane-app-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("ORVANE_SYSROOT", root_.c_str(), 1);
    ASSERT_TRUE(config::OpenConfiguration());
    // Fake verification: any non-empty user with the password right passes, and every call is
    // counted.
    services_.verify = [this](std::u16string_view, std::u16string_view user,
                              std::u16string_view password) {
      ++verifications_;
      return password == u"right" && !user.empty();
    };
    services_.choosePicture = [this](QWidget*) { return picture_; };
    // Never the developer's own session: the tests say whether there is one to lock.
    services_.lockSession = [this] {
      ++locks_;
      return platform::SessionLockResult{lock_, "test"};
    };
    services_.update.enabled = false;  // update_check_test.cpp runs the check against its server
  }
  void TearDown() override {
    // The window is destroyed first, before the root it reads from is removed.
    window_.reset();
    ::unsetenv("ORVANE_SYSROOT");
    std::error_code ec;
    // Removal errors are ignored, so cleanup never fails a test.
    fs::remove_all(root_, ec);
  }

  xml::XMLDocument& Document() { return config::ConfigurationDocument(); }
  fs::path File() const { return root_ / "var/lib/orvane/config.xml"; }
  MainWindow& Window() {
    // The window is made on first use, so a test can prepare the configuration before the window
    // reads it.
    if (!window_) window_ = std::make_unique<MainWindow>(Document(), services_);
    return *window_;
  }
  // Adds an account as the editor would (saved and trained).
  void AddAccount(const std::string& user, const std::vector<Photo>& photos, int scenario = 0,
                  std::string_view password = "right") {
    credentials::AccountEntry entry;
    entry.credentials =
        credentials::UserCredentials(u"", xml::Utf8ToUtf16(user), xml::Utf8ToUtf16(password));
    entry.scenario = scenario;
    config::ConfigurationTransaction transaction;
    // The confirm callback always answers Yes, so a wrong password still stores the account. Any
    // other outcome fails the test with its message.
    const accounts::ChangeOutcome outcome = accounts::AddAccount(
        transaction, {entry, true, photos}, [] { return true; }, services_.verify);
    ASSERT_TRUE(outcome.Ok()) << outcome.message;
  }
  std::vector<Photo> YalePhotos(int subject) {
    std::vector<Photo> photos;
    // Only conditions in which a face is found are kept, so a subject may give fewer than six
    // photos.
    for (const char* condition : {"normal", "happy", "sad", "sleepy", "surprised", "wink"}) {
      const auto face =
          recognition::DetectFace(recognition::LoadGrayscaleImage(YalePhoto(subject, condition)));
      if (face) photos.push_back(recognition::EncodeFaceImage(*face));
    }
    return photos;
  }
  template <typename T>
  T* Find(QWidget* parent, const char* name) {
    // Records a failure that names the missing control, but still returns null.
    T* child = parent->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
  }

  fs::path root_;
  Services services_;
  QString picture_;
  int verifications_ = 0;
  platform::SessionLock lock_ = platform::SessionLock::kNoSession;
  int locks_ = 0;
  std::unique_ptr<MainWindow> window_;
};

// ---- the command bar ---------------------------------------------------------------------------

TEST_F(AppTest, RibbonHasTheTabGroupsAndButtonsInOrderWithKeysAndKeyTips) {
  MainWindow& window = Window();
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // The tab, group, title and button object names carry the numeric ids that the tables below
  // list.
  auto* tab = Find<QTabBar>(&window, "ribbonTab59001");
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->tabText(0), "ORVANE");
  // The groups in left-to-right order, each with its command buttons in order.
  const struct {
    int group;
    const char* title;
    std::vector<int> commands;
  } groups[] = {{59101, "Options", {11501}},
                {59201, "Users", {11302, 11303}},
                {59204, "Test Recognition", {11601, 11602}},
                {59202, "Credential Provider", {11401, 11403, 11404, 11402}},
                {59205, "Information", {11701, 11704, 11702}}};
  // Each group's left edge must lie right of the previous group's left edge. This checks order,
  // not spacing.
  int previousRight = -1;
  for (const auto& group : groups) {
    SCOPED_TRACE(group.title);
    auto* box = window.findChild<QWidget*>(QStringLiteral("group%1").arg(group.group));
    ASSERT_NE(box, nullptr);
    EXPECT_GT(box->x(), previousRight);
    previousRight = box->x();
    EXPECT_EQ(box->findChild<QLabel*>(QStringLiteral("groupTitle%1").arg(group.group))->text(),
              group.title);
    int previousButton = -1;
    for (const int id : group.commands) {
      auto* button = box->findChild<QToolButton*>(QStringLiteral("button%1").arg(id));
      ASSERT_NE(button, nullptr) << id;
      EXPECT_GT(button->x(), previousButton);
      previousButton = button->x();
      EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
      EXPECT_FALSE(button->icon().isNull());
    }
  }
  // Each command's label, shortcut and tooltip. An empty keys entry means no shortcut, and that
  // tooltip has no parenthesis.
  const struct {
    int id;
    const char* label;
    const char* keys;
    const char* tip;
  } keys[] = {{11501, "Orvane Settings", "F11", "Orvane Settings (F11)"},
              {11302, "Add user", "Ins", "Add user (INS)"},
              {11303, "Add all users", "", "Add all users"},
              {11601, "From image", "Alt+I", "From image (ALT+I)"},
              {11602, "From camera", "Alt+C", "From camera (ALT+C)"},
              {11401, "Install Provider", "Ctrl+I", "Install Provider (CTRL+I)"},
              {11403, "Test in Login", "Ctrl+Shift+T", "Test in Login (CTRL+SHIFT+T)"},
              {11404, "Test in UI", "Ctrl+T", "Test in UI (CTRL+T)"},
              {11402, "Uninstall Provider", "Ctrl+U", "Uninstall Provider (CTRL+U)"},
              {11701, "Help", "F1", "Help (F1)"},
              {11704, "Visit Website", "", "Visit Website"},
              {11702, "About Orvane", "", "About Orvane"}};
  for (const auto& key : keys) {
    SCOPED_TRACE(key.label);
    QAction* action = window.Action(static_cast<CommandId>(key.id));
    EXPECT_EQ(action->objectName(), QStringLiteral("action%1").arg(key.id));
    EXPECT_EQ(action->text(), key.label);
    EXPECT_EQ(action->shortcut(), QKeySequence(QString::fromLatin1(key.keys)));
    EXPECT_EQ(action->toolTip(), key.tip);
  }
}

TEST_F(AppTest, DoubleClickOnTheTabCollapsesTheRibbonAndMovesTheListUp) {
  MainWindow& window = Window();
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // The list's top edge in window coordinates while the ribbon is expanded.
  const int expandedTop = window.List()->mapTo(&window, QPoint(0, 0)).y();
  auto* tab = window.findChild<QTabBar*>(QStringLiteral("ribbonTab59001"));
  const auto top = [&] { return window.List()->mapTo(&window, QPoint(0, 0)).y(); };
  QTest::mouseDClick(tab, Qt::LeftButton, {}, tab->tabRect(0).center());
  EXPECT_TRUE(window.RibbonBar()->IsCollapsed());
  // Polled for up to 2000 ms, because the list may move after the double-click has been handled.
  EXPECT_TRUE(QTest::qWaitFor([&] { return top() < expandedTop; }, 2000));
  const int collapsedTop = top();
  // The tab bar itself stays above the list when the ribbon is collapsed.
  EXPECT_GE(collapsedTop, tab->height());
  QTest::mouseDClick(tab, Qt::LeftButton, {}, tab->tabRect(0).center());
  EXPECT_FALSE(window.RibbonBar()->IsCollapsed());
  EXPECT_TRUE(QTest::qWaitFor([&] { return top() == expandedTop; }, 2000));
}

// ---- one dispatch ------------------------------------------------------------------------------

TEST_F(AppTest, EveryCommandDispatchesToItsWindow) {
  // A website setting that is no web address is refused rather than handed to the desktop.
  config::ConfigElement(Document())
      .FindVariable(config::kWebsiteSetting, true)
      ->SetValue("file:///etc/shadow");
  // Saved before the window is created, so Visit Website later reads a file URL as the website and
  // refuses it.
  ASSERT_TRUE(config::SaveConfiguration());
  // For each command, the modal windows it opens in order. A message box is listed by its text.
  const struct {
    int id;
    std::vector<QString> windows;  // the modal windows it opens, in order
  } cases[] = {
      {11501, {"settingsDialog"}},
      {11302, {"userEditor"}},
      {11601, {}},  // the picture dialog is cancelled
      {11602, {"cameraDialog"}},
      {11401, {"installDialog"}},
      {11402, {"Uninstallation completed. Make sure you test to verify the changes."}},
      {11403,
       {"You have no users with Logon credentials. It is likely that Orvane will not be shown in "
        "the login screen.",
        "logonWindow"}},
      {11404,
       {"You have no users with UI credentials. It is likely that Orvane will not be shown in the "
        "credentials dialog.",
        "credentialDialog"}},
      {11303, {}},
      {11702, {"Orvane.\n"}},
      {11704, {"The product web page (setting \"website\") is not an http or https address."}},
      {11701, {}},
      {4242, {}},
  };
  MainWindow& window = Window();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // One do-nothing handler per expected window. Each window is recorded, then rejected, so the
    // next command starts with no window open.
    ModalScript script(std::vector<ModalScript::Handler>(c.windows.size(), [](QWidget*) {}));
    // The last case, 4242, is an id outside the command table and must open nothing.
    script.Run([&] { window.Dispatch(c.id); });
    EXPECT_EQ(script.Seen(), c.windows);
  }
  // Help opens a window that is not modal, so it is found by name rather than in Seen.
  EXPECT_NE(window.findChild<QWidget*>(QStringLiteral("helpWindow")), nullptr);
  EXPECT_TRUE(fs::exists(platform::PrivateTempDir() / "orvanehelp.html"));
}

TEST_F(AppTest, KeysWorkWithTheFocusInTheUsersList) {
  AddAccount("alice", {SyntheticPhoto(1)});
  MainWindow& window = Window();
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  UsersList* list = window.List();
  // A current row, so Delete has an account to ask about.
  list->setCurrentItem(list->topLevelItem(0));
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    QString window;
  } cases[] = {{Qt::Key_Insert, Qt::NoModifier, "userEditor"},
               {Qt::Key_F11, Qt::NoModifier, "settingsDialog"},
               {Qt::Key_I, Qt::ControlModifier, "installDialog"},
               {Qt::Key_Delete, Qt::NoModifier, "Delete this entry?"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window.toStdString());
    window.activateWindow();  // a closed dialog leaves no window active on this platform
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    list->setFocus();
    // A single handler: each key must open exactly one modal window.
    ModalScript script({[](QWidget*) {}});
    script.Run([&] { QTest::keyClick(list, c.key, c.modifiers); });
    EXPECT_EQ(script.Seen(), std::vector<QString>{c.window});
  }
  EXPECT_EQ(config::AccountCount(Document()), 1u);  // the question was answered No
}

// ---- the users list ----------------------------------------------------------------------------

TEST_F(AppTest, UsersListShowsRowsAndCountsScenarios) {
  AddAccount("alice", {SyntheticPhoto(1), SyntheticPhoto(2)}, 0);
  AddAccount("bob", {}, 2);
  AddAccount("carol", {SyntheticPhoto(3)}, 1);
  // A fourth account with no user name and an application value outside the known ones.
  config::UsersElement(Document()).AddElement(config::kAccountElement)->AddVariable("application", "x");
  // Label 2 is bob's record, which then shows No under Enabled.
  config::AccountByLabel(Document(), 2)->FindVariable("disabled", true)->SetValueInt(1);
  ASSERT_TRUE(config::SaveConfiguration());
  UsersList* list = Window().List();
  ASSERT_EQ(list->topLevelItemCount(), 4);
  // The unknown value shows as Login and counts as logon. logon 3 is alice, bob and the unnamed
  // account; ui 2 is bob and carol.
  const QStringList rows[] = {{"1", "alice", "Yes", "2", "Login"},
                              {"2", "bob", "No", "0", "Login + UI"},
                              {"3", "carol", "Yes", "1", "UI"},
                              {"4", "", "Yes", "0", "Login"}};
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 5; ++column) {
      EXPECT_EQ(list->topLevelItem(row)->text(column), rows[row][column]) << row << ',' << column;
    }
  }
  EXPECT_EQ(list->Counts().logon, 3u);
  EXPECT_EQ(list->Counts().ui, 2u);
}

TEST_F(AppTest, AddAllUsersAddsEachLocalAccountOnceAndDoesNotTrain) {
  // An existing ALICE. After two dispatches the list holds it and bob, so neither run adds a
  // duplicate.
  AddAccount("ALICE", {});
  MainWindow& window = Window();
  window.Dispatch(static_cast<int>(CommandId::kAddAllUsers));
  window.Dispatch(static_cast<int>(CommandId::kAddAllUsers));
  ASSERT_EQ(window.List()->topLevelItemCount(), 2);
  EXPECT_EQ(window.List()->topLevelItem(1)->text(1), "bob");
  EXPECT_NE(ReadAll(File()).find("u=\"bob\""), std::string::npos);
  // Adding all users saves the accounts but leaves the train element empty.
  EXPECT_TRUE(config::TrainElement(Document()).GetChildren().empty());
}

// ---- the Settings dialog -------------------------------------------------------------------------

TEST_F(AppTest, SettingsOkOnAnUntouchedDialogKeepsWhatEverySettingMeans) {
  xml::XMLDocument& document = Document();
  const config::ConfigSettings before = config::ReadConfigSettings(document);
  SettingsDialog dialog(document);
  EXPECT_TRUE(Find<QCheckBox>(&dialog, "confidenceCheck")->isChecked());  // blank reads as on
  EXPECT_TRUE(Find<QCheckBox>(&dialog, "soundsCheck")->isChecked());
  EXPECT_EQ(Find<QLineEdit>(&dialog, "c1Edit")->text(), "");
  EXPECT_TRUE(Find<QLineEdit>(&dialog, "c1Edit")->placeholderText().startsWith("automatic ("));
  EXPECT_EQ(Find<QLineEdit>(&dialog, "thresholdEdit")->text(), "10");
  EXPECT_EQ(Find<QLineEdit>(&dialog, "simEdit")->text(), "400");
  EXPECT_EQ(Find<QLineEdit>(&dialog, "shotsEdit")->text(), "3");
  EXPECT_EQ(Find<QComboBox>(&dialog, "methodCombo")->currentText(), "All methods");
  // accept saves, and a fresh copy of the file is read to compare what the settings mean, not
  // their raw text.
  dialog.accept();
  const config::ConfigSettings after = config::ReadConfigSettings(*config::LoadConfigurationCopy());
  EXPECT_EQ(after.camera1, before.camera1);
  EXPECT_EQ(after.camera2, before.camera2);
  EXPECT_EQ(after.confidencetext, 1);
  EXPECT_EQ(after.c1, config::kAutomaticConfidence);
  EXPECT_EQ(after.c3, config::kAutomaticConfidence);
  EXPECT_EQ(after.threshold, 10);
  EXPECT_EQ(after.sim, 400);
  EXPECT_EQ(after.shots, 3);
  EXPECT_EQ(after.soundsoff, 0);
  EXPECT_EQ(after.credui, 0);
}

TEST_F(AppTest, SettingsStoresEnteredValuesByTheSharedRules) {
  // Out-of-range or blank entries store the default: sim 0 or 1001 becomes 400 while 1000 is kept,
  // a blank threshold stores 10, shots 0 stores 3, and a blank c2 stores 0.
  const struct {
    const char* edit;
    const char* entered;
    config::Setting setting;
    const char* stored;
  } cases[] = {{"simEdit", "0", config::Setting::kSim, "400"},
               {"simEdit", "1000", config::Setting::kSim, "1000"},
               {"simEdit", "1001", config::Setting::kSim, "400"},
               {"thresholdEdit", "", config::Setting::kThreshold, "10"},
               {"shotsEdit", "0", config::Setting::kShots, "3"},
               {"c2Edit", "250", config::Setting::kC2, "250"},
               {"c2Edit", "", config::Setting::kC2, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.edit) + "=" + c.entered);
    // A new dialog for each case, so each one reads the last saved values.
    SettingsDialog dialog(Document());
    Find<QLineEdit>(&dialog, c.edit)->setText(QString::fromLatin1(c.entered));
    dialog.accept();
    EXPECT_EQ(config::RawSetting(*config::LoadConfigurationCopy(), c.setting), c.stored);
  }
}

TEST_F(AppTest, SettingsCaptureModeRefillsTheCameraList) {
  SettingsDialog dialog(Document());
  auto* mode = Find<QComboBox>(&dialog, "captureModeCombo");
  auto* camera = Find<QComboBox>(&dialog, "cameraCombo");
  // Capture mode index 2 offers one camera, First Camera, and index 3 selects Simulation.
  mode->setCurrentIndex(2);
  EXPECT_EQ(camera->count(), 1);
  EXPECT_EQ(camera->currentText(), "First Camera");
  mode->setCurrentIndex(3);
  EXPECT_EQ(camera->currentText(), "Simulation");
}

TEST_F(AppTest, SettingsCancelWritesNothingButOkSavesAndRetrains) {
  AddAccount("alice", {SyntheticPhoto(1), SyntheticPhoto(2)});
  AddAccount("bob", {SyntheticPhoto(3), SyntheticPhoto(4)});
  // The raw bytes before the dialog, to show that Cancel leaves the file untouched.
  const std::string before = ReadAll(File());
  // A fingerprint of the trained models. It must differ after OK, which shows that OK retrained.
  const auto trained = recognition::FingerprintTrain(config::TrainElement(*config::LoadConfigurationCopy()));
  MainWindow& window = Window();
  ModalScript cancel({[](QWidget* dialog) {
    dialog->findChild<QLineEdit*>(QStringLiteral("simEdit"))->setText("77");
    ClickButton(dialog, QDialogButtonBox::Cancel);
  }});
  cancel.Run([&] { window.Dispatch(static_cast<int>(CommandId::kSettings)); });
  EXPECT_EQ(ReadAll(File()), before);

  ModalScript ok({[](QWidget* dialog) {
    dialog->findChild<QLineEdit*>(QStringLiteral("simEdit"))->setText("77");
    ClickButton(dialog, QDialogButtonBox::Ok);
  }});
  ok.Run([&] { window.Dispatch(static_cast<int>(CommandId::kSettings)); });
  const auto saved = config::LoadConfigurationCopy();
  EXPECT_EQ(config::RawSetting(*saved, config::Setting::kSim), "77");
  EXPECT_FALSE(config::TrainElement(*saved).GetChildren().empty());
  EXPECT_NE(recognition::FingerprintTrain(config::TrainElement(*saved)), trained);
}

// ---- the user editor ---------------------------------------------------------------------------

struct EditorInput {
  const char* user;
  const char* password;
  const char* scenario;  // object name of the radio to check, or nullptr
  bool disabled;
};

// The domain is left as it is, and a null scenario leaves the radios unchecked.
void Fill(QWidget* editor, const EditorInput& input) {
  editor->findChild<QLineEdit*>(QStringLiteral("userEdit"))->setText(input.user);
  editor->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->setText(input.password);
  if (input.scenario != nullptr) editor->findChild<QRadioButton*>(input.scenario)->setChecked(true);
  editor->findChild<QCheckBox*>(QStringLiteral("disabledCheck"))->setChecked(input.disabled);
}

TEST_F(AppTest, UserEditorOkStoresByTheEditorRules) {
  // asked: whether the verification question appears. The other fields are the values the new
  // record stores, plus the credui setting afterwards.
  const struct {
    const char* name;
    EditorInput input;
    bool asked;
    const char* application;
    const char* failed;
    const char* disabled;
    int credui;
  } cases[] = {
      {"UI scenario, wrong password: no question", {"u1", "wrong", "scenarioUi", false}, false,
       "1", "0", "0", 1},
      {"disabled: never verified", {"u2", "wrong", nullptr, true}, false, "0", "0", "1", 0},
      {"both, wrong password, Yes", {"u3", "wrong", "scenarioBoth", false}, true, "2", "1", "0", 1},
      {"logon, right password", {"u4", "right", "scenarioLogon", false}, false, "0", "0", "0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // credui is reset to 0 before each case, so its value after OK comes from that case alone.
    config::StoreSetting(Document(), config::Setting::kCredUi, 0);
    ASSERT_TRUE(config::SaveConfiguration());
    UserEditor editor(Document(), std::nullopt, services_);
    Fill(&editor, c.input);
    // The one handler answers Yes if the question appears; otherwise it goes unused.
    ModalScript script({[](QWidget* box) { Answer(box, QMessageBox::Yes); }});
    script.Run([&] { editor.accept(); });
    EXPECT_EQ(script.Seen().size(), c.asked ? 1u : 0u);
    EXPECT_EQ(editor.result(), QDialog::Accepted);
    // The newest record is the last child, because a new user is appended.
    const auto account = config::UsersElement(Document()).GetChildren().back();
    EXPECT_EQ(account->GetVariableValue("u"), c.input.user);
    EXPECT_EQ(account->GetVariableValue("application"), c.application);
    EXPECT_EQ(account->GetVariableValue("failed"), c.failed);
    EXPECT_EQ(account->GetVariableValue("disabled"), c.disabled);
    // Something is stored as the password in every case.
    EXPECT_FALSE(account->GetVariableValue("p").empty());
    EXPECT_EQ(config::ReadSetting(Document(), config::Setting::kCredUi), c.credui);
  }
}

TEST_F(AppTest, UserEditorDeclinedQuestionThenCancelLeavesConfigAsItWas) {
  AddAccount("alice", {SyntheticPhoto(1)});
  ASSERT_TRUE(config::SaveConfiguration());
  const std::string before = ReadAll(File());
  MainWindow& window = Window();
  // Clicking OK raises the question as a second modal window before the click returns, and the
  // poll armed before this handler answers it No. Cancel then closes the editor.
  ModalScript script({[](QWidget* editor) {
                        Fill(editor, {"newbie", "wrong", "scenarioBoth", false});
                        editor->findChild<QDialogButtonBox*>(QStringLiteral("buttons"))
                            ->button(QDialogButtonBox::Ok)->click();
                        ClickButton(editor, QDialogButtonBox::Cancel);
                      },
                      [](QWidget* box) { Answer(box, QMessageBox::No); }});
  script.Run([&] { window.Dispatch(static_cast<int>(CommandId::kAddUser)); });
  EXPECT_EQ(script.Seen(), (std::vector<QString>{"userEditor",
                                                  Text(credentials::kVerificationFailedQuestion)}));
  // The file is byte-for-byte the same, so the declined change saved nothing.
  EXPECT_EQ(ReadAll(File()), before);
  EXPECT_EQ(config::AccountCount(Document()), 1u);
  EXPECT_EQ(config::ReadSetting(Document(), config::Setting::kCredUi), 0);
}

TEST_F(AppTest, UserEditorSecondOkAfterADeclinedOneGivesExactlyOneRecord) {
  UserEditor editor(Document(), std::nullopt, services_);
  Fill(&editor, {"newbie", "wrong", nullptr, false});
  ModalScript no({[](QWidget* box) { Answer(box, QMessageBox::No); }});
  // The first OK is declined and leaves no record. The second, with the right password, asks
  // nothing and adds exactly one.
  no.Run([&] { editor.accept(); });
  EXPECT_EQ(config::AccountCount(Document()), 0u);
  editor.findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->setText("right");
  editor.accept();
  ASSERT_EQ(config::AccountCount(Document()), 1u);
  // failed reads 0 because the second attempt verified.
  EXPECT_EQ(config::AccountByLabel(Document(), 1)->GetVariableValue("failed"), "0");
}

TEST_F(AppTest, UserEditorShowsARecordAndOkWithoutChangesKeepsItsPhotos) {
  const std::vector<Photo> photos = {SyntheticPhoto(1), SyntheticPhoto(50), SyntheticPhoto(100)};
  AddAccount("alice", photos);
  {
    xml::XMLElement& account = *config::AccountByLabel(Document(), 1);
    // An application value outside the known ones, which the editor shows as logon and OK rewrites
    // as 0.
    account.FindVariable("application", true)->SetValue("7");
    account.FindVariable("d", true)->SetValue("HOST");
    ASSERT_TRUE(config::SaveConfiguration());
  }
  UserEditor editor(Document(), 0, services_);
  EXPECT_EQ(Find<QLineEdit>(&editor, "userEdit")->text(), "alice");
  EXPECT_EQ(Find<QLineEdit>(&editor, "domainEdit")->text(), "HOST");
  EXPECT_EQ(Find<QLineEdit>(&editor, "passwordEdit")->text(), "right");
  EXPECT_TRUE(Find<QRadioButton>(&editor, "scenarioLogon")->isChecked());
  EXPECT_TRUE(Find<QPushButton>(&editor, "captureButton")->isEnabled());
  auto* list = Find<QListWidget>(&editor, "photoList");
  ASSERT_EQ(list->count(), 3);
  EXPECT_EQ(list->item(0)->text(), "Image");
  // OK with nothing changed stores the photos as they were and keeps the domain.
  editor.accept();
  EXPECT_EQ(editor.result(), QDialog::Accepted);
  xml::XMLElement& account = *config::AccountByLabel(Document(), 1);  // as saved
  EXPECT_EQ(StoredPhotos(account), photos);
  EXPECT_EQ(account.GetVariableValue("application"), "0");
  EXPECT_EQ(account.GetVariableValue("d"), "HOST");
  EXPECT_EQ(config::AccountCount(Document()), 1u);
}

TEST_F(AppTest, UserEditorDeleteKeyRemovesPhotosAndSelectsTheNextOne) {
  AddAccount("alice", {SyntheticPhoto(1), SyntheticPhoto(50), SyntheticPhoto(100)});
  UserEditor editor(Document(), 0, services_);
  editor.show();
  auto* list = Find<QListWidget>(&editor, "photoList");
  auto* preview = Find<QLabel>(&editor, "preview");
  // Row 1 of three is made current and deleted. Row 1 then holds the former third photo and shows
  // it.
  list->setCurrentRow(1);
  QTest::keyClick(list, Qt::Key_Delete);
  ASSERT_EQ(editor.Photos().size(), 2u);
  EXPECT_EQ(editor.Photos()[1], SyntheticPhoto(100));
  EXPECT_EQ(list->currentRow(), 1);
  EXPECT_FALSE(preview->pixmap().isNull());
  // Deleting the new last row leaves one photo and no selection, so the preview is cleared.
  QTest::keyClick(list, Qt::Key_Delete);
  EXPECT_EQ(list->count(), 1);
  EXPECT_TRUE(list->selectedItems().isEmpty());
  EXPECT_TRUE(preview->pixmap().isNull());
  ClickButton(&editor, QDialogButtonBox::Cancel);
  // Only OK changes the record.
  EXPECT_EQ(StoredPhotos(*config::AccountByLabel(Document(), 1)).size(), 3u);
}

TEST_F(AppTest, UserEditorAddFromFileKeepsTheFaceOrSaysThereIsNone) {
  UserEditor editor(Document(), std::nullopt, services_);
  const fs::path blank = root_ / "blank.png";
  // A flat gray picture, in which no face is found.
  cv::imwrite(blank.string(), cv::Mat(240, 320, CV_8UC1, cv::Scalar(128)));
  picture_ = QString::fromStdString(blank.string());
  ModalScript script({[](QWidget*) {}});
  // The no-face message is a modal box, so the click runs inside the script.
  script.Run([&] { Find<QPushButton>(&editor, "addFromFileButton")->click(); });
  EXPECT_EQ(script.Seen(), std::vector<QString>{Text(recognition::kNoFaceMessage)});
  EXPECT_TRUE(editor.Photos().empty());
  if (!HaveFaces()) GTEST_SKIP() << "no face photographs in " << ORVANE_FACES_DIR;
  picture_ = QString::fromStdString(YalePhoto(3, "normal").string());
  // Outside a script, because a picture with a face opens no window.
  Find<QPushButton>(&editor, "addFromFileButton")->click();
  ASSERT_EQ(editor.Photos().size(), 1u);
  const cv::Mat face = recognition::DecodeGrayscaleImage(editor.Photos()[0]);
  // The stored face has the recognition size, not the size of the source picture.
  EXPECT_EQ(face.cols, recognition::kFaceSize);
  EXPECT_FALSE(Find<QLabel>(&editor, "preview")->pixmap().isNull());
}

TEST_F(AppTest, UserEditorVerifyShowsTheOutcome) {
  UserEditor editor(Document(), std::nullopt, services_);
  // The same editor with two passwords: right shows the success message and wrong shows the
  // failure message.
  for (const auto& [password, message] : {std::pair{"right", credentials::kLoginSuccessful},
                                          std::pair{"wrong", credentials::kLoginFailed}}) {
    Fill(&editor, {"alice", password, nullptr, false});
    ModalScript script({[](QWidget*) {}});
    script.Run([&] { Find<QPushButton>(&editor, "verifyButton")->click(); });
    EXPECT_EQ(script.Seen(), std::vector<QString>{Text(message)});
  }
  // Verify stores nothing.
  EXPECT_EQ(config::AccountCount(Document()), 0u);
}

// ---- deletion ----------------------------------------------------------------------------------

TEST_F(AppTest, DeleteAskedNoChangesNothing) {
  AddAccount("alice", {SyntheticPhoto(1)});
  ASSERT_TRUE(config::SaveConfiguration());
  const std::string before = ReadAll(File());
  ModalScript script({[](QWidget* box) { Answer(box, QMessageBox::No); }});
  // DeleteUser takes the 0-based position and asks before removing anything.
  script.Run([&] { Window().DeleteUser(0); });
  EXPECT_EQ(ReadAll(File()), before);
  EXPECT_EQ(Window().List()->topLevelItemCount(), 1);
}

TEST_F(AppTest, DeleteRenumbersAndTheSavedModelsNameTheRemainingAccounts) {
  if (!HaveFaces()) GTEST_SKIP() << "no face photographs in " << ORVANE_FACES_DIR;
  AddAccount("alice", YalePhotos(1));
  AddAccount("bob", YalePhotos(2));
  AddAccount("carol", YalePhotos(3));
  MainWindow& window = Window();
  ModalScript script({[](QWidget* box) { Answer(box, QMessageBox::Yes); }});
  // Deleting position 1 removes bob, and carol moves from number 3 to 2.
  script.Run([&] { window.DeleteUser(1); });
  ASSERT_EQ(window.List()->topLevelItemCount(), 2);
  EXPECT_EQ(window.List()->topLevelItem(1)->text(0), "2");
  EXPECT_EQ(window.List()->topLevelItem(1)->text(1), "carol");
  // What the logon module reads from disk: carol's face is carol, at her new position.
  const auto saved = config::LoadConfigurationCopy();
  const auto face = recognition::LoadGrayscaleImage(YalePhoto(3, "normal"));
  // The report must name carol and never bob, so the saved models were retrained without the
  // deleted account.
  const std::optional<std::string> report = recognition::TestFromGrayscale(*saved, face);
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("carol("), std::string::npos) << *report;
  EXPECT_EQ(report->find("bob"), std::string::npos) << *report;
}

// ---- the install dialog ------------------------------------------------------------------------

TEST_F(AppTest, InstallDialogShowsAndStoresTheSharedChoices) {
  {
    // The defaults on an untouched configuration: multiple providers, with both leave-out boxes
    // checked.
    InstallDialog dialog(Document());
    EXPECT_FALSE(Find<QRadioButton>(&dialog, "oneProviderRadio")->isChecked());
    EXPECT_TRUE(Find<QRadioButton>(&dialog, "multipleProvidersRadio")->isChecked());
    EXPECT_TRUE(Find<QCheckBox>(&dialog, "leaveOutDisabledCheck")->isChecked());
    EXPECT_TRUE(Find<QCheckBox>(&dialog, "leaveOutFailedCheck")->isChecked());
    Find<QCheckBox>(&dialog, "leaveOutFailedCheck")->setChecked(false);
    dialog.accept();
  }
  auto saved = config::LoadConfigurationCopy();
  // The stored values are the opposite of the leave-out boxes: the checked leave-out-disabled box
  // stores 0, and the unchecked leave-out-failed box stores 1.
  EXPECT_EQ(config::RawInstallSetting(*saved, config::kModeSetting), "1");
  EXPECT_EQ(config::RawInstallSetting(*saved, config::kInstallDisabledSetting), "0");
  EXPECT_EQ(config::RawInstallSetting(*saved, config::kInstallFailedSetting), "1");

  // A mode value that matches neither radio: both stay unchecked, and OK keeps the value.
  config::InstallElement(Document()).FindVariable(config::kModeSetting, true)->SetValue("5");
  ASSERT_TRUE(config::SaveConfiguration());
  InstallDialog odd(Document());
  EXPECT_FALSE(Find<QRadioButton>(&odd, "oneProviderRadio")->isChecked());
  EXPECT_FALSE(Find<QRadioButton>(&odd, "multipleProvidersRadio")->isChecked());
  odd.accept();
  EXPECT_EQ(config::RawInstallSetting(*config::LoadConfigurationCopy(), config::kModeSetting), "5");
}

TEST_F(AppTest, InstallCancelWritesNothing) {
  // The untouched configuration file, read before the dialog opens.
  const std::string before = ReadAll(File());
  ModalScript script({[](QWidget* dialog) { ClickButton(dialog, QDialogButtonBox::Cancel); }});
  script.Run([&] { Window().Dispatch(static_cast<int>(CommandId::kInstallProvider)); });
  EXPECT_EQ(ReadAll(File()), before);
  EXPECT_EQ(script.Seen(), std::vector<QString>{"installDialog"});
}

// ---- test from image ---------------------------------------------------------------------------

TEST_F(AppTest, FromImageReportsEveryModelOrThatThereIsNoFace) {
  // A dark flat picture with no face, so From image shows only the no-face message.
  const fs::path blank = root_ / "blank.jpg";
  cv::imwrite(blank.string(), cv::Mat(240, 320, CV_8UC1, cv::Scalar(30)));
  picture_ = QString::fromStdString(blank.string());
  ModalScript none({[](QWidget*) {}});
  none.Run([&] { Window().Dispatch(static_cast<int>(CommandId::kFromImage)); });
  EXPECT_EQ(none.Seen(), std::vector<QString>{Text(recognition::kNoFaceMessage)});
  if (!HaveFaces()) GTEST_SKIP() << "no face photographs in " << ORVANE_FACES_DIR;
  picture_ = QString::fromStdString(YalePhoto(1, "normal").string());
  ModalScript report({[](QWidget*) {}});
  report.Run([&] { Window().Dispatch(static_cast<int>(CommandId::kFromImage)); });
  // Nothing is trained yet: the heading alone.
  EXPECT_EQ(report.Seen(), std::vector<QString>{ReportAsTable("Prediction results:\r\n")});
}

// ---- the camera dialog -------------------------------------------------------------------------

// Makes ORVANE_CAMERA an endless image sequence of `frames` (colour pictures) for this test.
class CameraSequence {
 public:
  // Writes the frames as frame_00.png, frame_01.png and so on, then points the camera variable at
  // a looping sequence with that pattern.
  CameraSequence(const fs::path& folder, const std::vector<cv::Mat>& frames) {
    fs::create_directories(folder);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "frame_%02zu.png", i);
      cv::imwrite((folder / name).string(), frames[i]);
    }
    Use("loop:" + (folder / "frame_%02d.png").string());
  }
  // Points the camera at a source exactly as given, such as a file that does not exist.
  explicit CameraSequence(const std::string& source) { Use(source); }
  // The variable is removed when the object ends, so it does not reach later tests.
  ~CameraSequence() { ::unsetenv(std::string(capture::kCameraEnvironment).c_str()); }

 private:
  static void Use(const std::string& source) {
    ::setenv(std::string(capture::kCameraEnvironment).c_str(), source.c_str(), 1);
  }
};

// Loaded as three-channel colour, like the other camera frames in these tests.
cv::Mat ColourPicture(const fs::path& file) { return cv::imread(file.string(), cv::IMREAD_COLOR); }

// Opens the test mode and waits until the status line says more than the opening.
QString CameraTestStatus(xml::XMLDocument& document) {
  CameraDialog dialog(document, nullptr);
  dialog.SetInterval(20);
  dialog.show();
  // Waits up to 20 seconds for the first status. If the wait fails, the status is still returned
  // as it stands.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog.StatusText().isEmpty(); }, 20000));
  return dialog.StatusText();
}

TEST_F(AppTest, CameraTestSaysWhyThereIsNoDecision) {
  const fs::path missing = root_ / "no-such-camera.png";
  // The problem text that the capture source itself reports for a missing camera, so the expected
  // status matches it. An empty text adds no second line.
  const std::string problem = [&] {
    CameraSequence camera(missing.string());
    capture::CaptureSourcePtr source = capture::OpenCaptureSource(Document());
    EXPECT_FALSE(capture::GrabFrame(*source));
    return source->Problem();
  }();
  const QString failed =
      Text(kCameraFailedText) + (problem.empty() ? QString() : "\n" + QString::fromStdString(problem));
  const struct {
    const char* name;
    std::vector<cv::Mat> frames;  // none: the camera that is not there
    QString status;
  } cases[] = {
      {"no camera", {}, failed},
      {"covered lens", {cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(8))}, Text(kDarkFramesText)},
      {"no face", {cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(150))}, Text(recognition::kNoFaceMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CameraSequence camera = c.frames.empty() ? CameraSequence(missing.string())
                                             : CameraSequence(root_ / c.name, c.frames);
    EXPECT_EQ(CameraTestStatus(Document()), c.status);
  }
}

TEST_F(AppTest, CameraTestShowsWhatTheLoginScreenDecides) {
  if (!HaveFaces()) GTEST_SKIP() << "no face photographs in " << ORVANE_FACES_DIR;
  AddAccount("alice", YalePhotos(1));
  AddAccount("bob", YalePhotos(2));
  // carol is registered for the credential dialog only, so the login screen refuses her even when
  // she is recognised.
  AddAccount("carol", YalePhotos(3), config::kCredentialDialogOnly);
  // method 0 runs every method, and the status then starts with Eigenfaces; method 3 alone starts
  // with LBPH.
  const struct {
    const char* name;
    int subject;
    const char* method;  // `method`: all methods, or one alone
    QString models;      // how the status line begins
    QString decision;    // how it ends
  } cases[] = {
      {"registered", 2, "0", "Eigenfaces: ", "Login screen: bob (accepted)"},
      {"LBPH alone", 2, "3", "LBPH: bob\n", "Login screen: bob (accepted)"},
      {"credential dialog only", 3, "0", "Eigenfaces: ",
       "Login screen: carol (refused: not used in the login screen)"},
      {"stranger", 9, "0", "Eigenfaces: ", "Login screen: no match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changed in the document only, without a save; the camera test reads the document.
    config::ConfigElement(Document()).FindVariable("method", true)->SetValue(c.method);
    const cv::Mat face = ColourPicture(YalePhoto(c.subject, "normal"));
    // Two copies of the face, played as an endless sequence.
    CameraSequence camera(root_ / c.name, {face, face});
    const QString status = CameraTestStatus(Document());
    EXPECT_TRUE(status.startsWith(c.models)) << status.toStdString();
    EXPECT_TRUE(status.endsWith(c.decision)) << status.toStdString();
  }
}

TEST_F(AppTest, CaptureFromCameraAddsTheShotsAsFacesOrNoneWhenCancelled) {
  if (!HaveFaces()) GTEST_SKIP() << "no face photographs in " << ORVANE_FACES_DIR;
  CameraSequence camera(root_ / "frames", {ColourPicture(YalePhoto(4, "normal")),
                                           ColourPicture(YalePhoto(4, "happy"))});
  std::vector<std::string> sounds;
  // Records the name of each sound played during capture.
  platform::SetSoundObserver([&](std::string_view name) { sounds.emplace_back(name); });
  UserEditor editor(Document(), std::nullopt, services_);
  // Two shots are asked for, matching the two camera frames.
  Find<QLineEdit>(&editor, "shotsEdit")->setText("2");
  ModalScript capture({[](QWidget* window) {
    auto* dialog = qobject_cast<CameraDialog*>(window);
    ASSERT_NE(dialog, nullptr);
    dialog->SetInterval(10);
    // The camera dialog closes by itself once both shots are taken.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog->isVisible(); }, 20000));
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(dialog->StatusText(), "#2/2");
  }});
  capture.Run([&] { Find<QPushButton>(&editor, "captureButton")->click(); });
  // The observer is removed, so later tests are not recorded.
  platform::SetSoundObserver({});
  EXPECT_EQ(sounds, (std::vector<std::string>{"SUCC", "SUCC"}));
  ASSERT_EQ(editor.Photos().size(), 2u);
  for (const Photo& photo : editor.Photos()) {
    const cv::Mat face = recognition::DecodeGrayscaleImage(photo);
    EXPECT_EQ(face.cols, recognition::kFaceSize);
    EXPECT_EQ(face.rows, recognition::kFaceSize);
  }
  EXPECT_EQ(Find<QListWidget>(&editor, "photoList")->count(), 2);

  // Cancelling a second capture leaves the two photos as they are.
  ModalScript cancel({[](QWidget* dialog) { ClickButton(dialog, QDialogButtonBox::Cancel); }});
  cancel.Run([&] { Find<QPushButton>(&editor, "captureButton")->click(); });
  EXPECT_EQ(cancel.Seen(), std::vector<QString>{"cameraDialog"});
  EXPECT_EQ(editor.Photos().size(), 2u);
}


// ---- the provider tests ------------------------------------------------------------------------

constexpr int kLogonOnly = 0;
// Scenario values as stored in an account's application setting, matching the 0, 1 and 2 in the
// user editor table.
constexpr int kDialogOnly = 1;
constexpr int kBoth = 2;

const QString kNoUiUsers =
    "You have no users with UI credentials. It is likely that Orvane will not be shown in the "
    "credentials dialog.";
const QString kNoLogonUsers =
    "You have no users with Logon credentials. It is likely that Orvane will not be shown in the "
    "login screen.";

TEST_F(AppTest, ProviderTestsWarnOfAMissingKindOfAccountAndGoOnAnyway) {
  // lock is what the fake session lock returns, locks is how often it is asked, and windows lists
  // the modal windows seen in order.
  const struct {
    const char* name;
    int scenario;  // of the one account
    int command;
    platform::SessionLock lock;
    std::vector<QString> windows;
    int locks;
  } cases[] = {
      {"UI test, logon-only account", kLogonOnly, 11404, platform::SessionLock::kNoSession,
       {kNoUiUsers, "credentialDialog"}, 0},
      {"UI test, dialog-only account", kDialogOnly, 11404, platform::SessionLock::kNoSession,
       {"credentialDialog"}, 0},
      {"login test, dialog-only account, session locked", kDialogOnly, 11403, platform::SessionLock::kLocked,
       {kNoLogonUsers}, 1},
      {"login test, logon-only account, session locked", kLogonOnly, 11403, platform::SessionLock::kLocked,
       {}, 1},
      {"login test, no session: our logon window", kLogonOnly, 11403, platform::SessionLock::kNoSession,
       {"logonWindow"}, 1},
      {"login test, lock refused: no message", kBoth, 11403, platform::SessionLock::kFailed, {}, 1},
  };
  std::vector<std::string> logged;
  // Collects system log lines, so the refused-lock case can be checked.
  platform::SetSystemLogObserverForTesting(
      [&](platform::LogLevel, std::string_view line) { logged.emplace_back(line); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new main window for each case, so it sees the freshly stored account.
    window_.reset();
    // Every account is removed, then exactly one is added with the case's scenario.
    config::UsersElement(Document()).GetChildren().clear();
    ASSERT_TRUE(config::SaveConfiguration());
    AddAccount("alice", {SyntheticPhoto(1)}, c.scenario);
    lock_ = c.lock;
    locks_ = 0;
    logged.clear();
    ModalScript script(std::vector<ModalScript::Handler>(c.windows.size(), [](QWidget*) {}));
    script.Run([&] { Window().Dispatch(c.command); });
    EXPECT_EQ(script.Seen(), c.windows);
    EXPECT_EQ(locks_, c.locks);
    if (c.lock == platform::SessionLock::kFailed) {
      ASSERT_FALSE(logged.empty());
      EXPECT_NE(logged.back().find("could not be locked"), std::string::npos) << logged.back();
    }
  }
  platform::SetSystemLogObserverForTesting({});
}

// Accounts with real faces, the credential dialog switched on and the logon module installed
// from the program's own copy; the camera shows one subject's face.
class ProviderTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Skipped in set-up, so every ProviderTest needs the face pictures.
    if (!HaveFaces()) GTEST_SKIP() << "no face photographs in " << ORVANE_FACES_DIR;
  }
  void Register(std::string_view alicePassword = pamtest::kPassword) {
    // The pam test user is stored with a chosen password, so a case can store a stale one.
    AddAccount(std::string(pamtest::kUser), YalePhotos(1), kBoth, alicePassword);
    AddAccount("bob", YalePhotos(2), kBoth);
    // credui is switched on and saved before the provider is installed.
    config::ConfigElement(Document()).FindVariable("credui", true)->SetValue("1");
    ASSERT_TRUE(config::SaveConfiguration());
    ASSERT_TRUE(ovp::InstallProvider());
  }
  void Camera(int subject) {
    // A one-frame looping camera that shows the subject's normal face.
    camera_.emplace(root_ / ("camera" + std::to_string(subject)),
                    std::vector<cv::Mat>{ColourPicture(YalePhoto(subject, "normal"))});
  }
  std::optional<CameraSequence> camera_;
};

TEST_F(ProviderTest, TestInUiShowsTheRecognisedAccountWithThePasswordMasked) {
  Register();
  Camera(1);
  QString progress;
  // First the credential dialog, which closes by itself after recognition, then the message box
  // that shows the credentials.
  ModalScript script({[&](QWidget* window) {
                        auto* dialog = qobject_cast<CredentialDialog*>(window);
                        ASSERT_NE(dialog, nullptr);
                        EXPECT_EQ(dialog->windowTitle(), "Secure Area");
                        EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog->isVisible(); }, 30000));
                        EXPECT_EQ(dialog->result(), QDialog::Accepted);
                        EXPECT_EQ(dialog->View()->TileCount(), 1);
                        progress = dialog->View()->ProgressText();
                      },
                      [](QWidget*) {}});
  script.Run([&] { Window().Dispatch(static_cast<int>(CommandId::kTestInUi)); });
  // The password is shown masked as XXXXXX, and the domain is the computer name.
  const QString expected = QStringLiteral("Domain:\t%1\r\nUser:\talice\r\nPass:\tXXXXXX\r\n")
                               .arg(QString::fromStdString(platform::ComputerName()));
  EXPECT_EQ(script.Seen(), (std::vector<QString>{"credentialDialog", expected}));
  // The tiles reported the shots and sounds that led there.
  EXPECT_TRUE(progress.contains("3 of 3 shots accepted")) << progress.toStdString();
  EXPECT_TRUE(progress.contains("SUCC")) << progress.toStdString();
  // No in-process module is still loaded after the test.
  EXPECT_EQ(platform::LoadedInprocServerCount(), 0u);
}

TEST_F(ProviderTest, AStrangerGivesNoCredentialsAndCancelStopsTheModule) {
  Register();
  // Settings under which the acceptance rule refuses strangers (as the host's own tests use).
  config::ConfigElement(Document()).FindVariable("confidencetext", true)->SetValue("1");
  config::ConfigElement(Document()).FindVariable("c3", true)->SetValue("60");
  ASSERT_TRUE(config::SaveConfiguration());
  Camera(9);
  // The camera shot file. Its time stamp shows whether shots continue after Cancel.
  const fs::path shotFile = platform::ConfigFolder() / "orvaneshot.jpg";
  ModalScript script({[&](QWidget* window) {
    auto* dialog = qobject_cast<CredentialDialog*>(window);
    ASSERT_NE(dialog, nullptr);
    ProviderView* view = dialog->View();
    // Waits until the third shot is reported with none of three accepted, then cancels while the
    // module is still running.
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->ProgressText().contains("Camera shot 3:"); }, 30000));
    EXPECT_TRUE(view->ProgressText().contains("0 of 3 shots accepted"))
        << view->ProgressText().toStdString();
    EXPECT_TRUE(view->Running());
    ClickButton(dialog, QDialogButtonBox::Cancel);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog->isVisible(); }, 10000));
    EXPECT_FALSE(view->Running());
    EXPECT_EQ(view->Result().outcome, host::Outcome::kCancelled);
  }});
  script.Run([&] { Window().Dispatch(static_cast<int>(CommandId::kTestInUi)); });
  EXPECT_EQ(script.Seen(), std::vector<QString>{"credentialDialog"});
  // The module is unloaded and takes no more shots.
  EXPECT_EQ(platform::LoadedInprocServerCount(), 0u);
  const auto stamp = fs::last_write_time(shotFile);
  // No new write within 1.2 seconds means no shot was taken after Cancel.
  QTest::qWait(1200);
  EXPECT_EQ(fs::last_write_time(shotFile), stamp);
}

TEST_F(ProviderTest, TheLogonWindowLogsTheRecognisedAccountOnThroughPam) {
  // A stale stored password is refused, and the window then stays open with Retry enabled.
  const struct {
    const char* name;
    std::string_view storedPassword;
    host::Outcome outcome;
    bool closed;  // the window closes by itself after a logon
  } cases[] = {
      {"right password", pamtest::kPassword, host::Outcome::kLoggedOn, true},
      {"stale password", "an old password", host::Outcome::kRefused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_.reset();
    config::UsersElement(Document()).GetChildren().clear();
    ASSERT_TRUE(config::SaveConfiguration());
    Register(c.storedPassword);
    Camera(1);
    lock_ = platform::SessionLock::kNoSession;
    ModalScript script({[&](QWidget* window) {
      auto* logon = qobject_cast<LogonWindow*>(window);
      ASSERT_NE(logon, nullptr);
      EXPECT_TRUE(logon->windowState().testFlag(Qt::WindowFullScreen));
      ProviderView* view = logon->View();
      // Started and no longer running means the logon attempt has ended, whatever its outcome.
      EXPECT_TRUE(QTest::qWaitFor([&] { return view->Started() && !view->Running(); }, 30000));
      const host::HostResult& result = logon->View()->Result();
      EXPECT_EQ(result.outcome, c.outcome) << host::OutcomeText(result.outcome);
      EXPECT_EQ(result.userName, pamtest::kUser);
      // A successful logon must close the window within a second, and a refused one must not.
      EXPECT_EQ(QTest::qWaitFor([&] { return !logon->isVisible(); }, 1000), c.closed);
      if (!c.closed) {
        EXPECT_EQ(logon->StatusText(), QStringLiteral("The logon of %1\\alice was refused.")
                                           .arg(QString::fromStdString(platform::ComputerName())));
        EXPECT_TRUE(logon->findChild<QPushButton*>("retryButton")->isEnabled());
      }
    }});
    script.Run([&] { Window().Dispatch(static_cast<int>(CommandId::kTestInLogin)); });
    EXPECT_EQ(script.Seen(), std::vector<QString>{"logonWindow"});
    EXPECT_EQ(platform::LoadedInprocServerCount(), 0u);
  }
}

// Runs only where the face-embedding model is installed; the camera test then decides with it.
TEST_F(AppTest, CameraTestWithFaceEmbeddingsAcceptsARegisteredFace) {
  if (!HaveFaces()) GTEST_SKIP() << "no face photographs in " << ORVANE_FACES_DIR;
  const fs::path models = fs::path(ORVANE_BINARY_DIR) / "share" / "orvane" / "models";
  const char* previous = std::getenv("ORVANE_MODEL_DIR");
  const std::string restore = previous != nullptr ? previous : "";
  ::setenv("ORVANE_MODEL_DIR", models.c_str(), 1);
  const recognition::EmbeddingAvailability available = recognition::CheckEmbeddingAvailability();
  if (!available.available) {
    ::setenv("ORVANE_MODEL_DIR", restore.c_str(), 1);
    GTEST_SKIP() << "the face-embedding model is not available (" << available.reason
                 << "); scripts/fetch-model.sh installs it, and the test runs on its own (as ctest runs it)";
  }
  AddAccount("alice", YalePhotos(1));
  AddAccount("bob", YalePhotos(2));
  // Method 4 selects embeddings alone, so the status starts with Embeddings.
  config::ConfigElement(Document()).FindVariable("method", true)->SetValue("4");
  const cv::Mat face = ColourPicture(YalePhoto(2, "normal"));
  CameraSequence camera(root_ / "embeddings", {face, face});
  const QString status = CameraTestStatus(Document());
  EXPECT_TRUE(status.startsWith("Embeddings: bob\n")) << status.toStdString();
  EXPECT_TRUE(status.endsWith("Login screen: bob (accepted)")) << status.toStdString();
  ::setenv("ORVANE_MODEL_DIR", restore.c_str(), 1);
}

}  // namespace
}  // namespace orvane::app
