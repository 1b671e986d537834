// The main window's start-up update check against an update server on 127.0.0.1, and its
// progress window driven from another thread as the library drives it.
#include "main_window.hpp"
#include "update_check.hpp"

#include <orvane/config/config.hpp>
#include <orvane/update/update.hpp>

#include "support.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::app {
namespace {

namespace fs = std::filesystem;
using update::test::ReadBytes;

// Counts the times a widget with this object name is shown.
class ShowCounter : public QObject {
 public:
  // Installs the filter on the whole application, so Show events of every widget are seen,
  // including dialogs created after this counter; the destructor removes it so a counter that goes
  // out of scope stops counting.
  explicit ShowCounter(QString name) : name_(std::move(name)) { qApp->installEventFilter(this); }
  ~ShowCounter() override { qApp->removeEventFilter(this); }
  [[nodiscard]] int Count() const { return count_; }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    // Matches by object name only, so one widget shown twice counts twice; returning false lets
    // every event still reach its widget.
    if (event->type() == QEvent::Show && object->objectName() == name_) ++count_;
    return false;
  }

 private:
  QString name_;
  int count_ = 0;
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  // Each test gets a system root inside its scratch folder, a release folder for the test server
  // to publish from, and a signed copy of the old program standing in for the installed one.
  void SetUp() override {
    ::setenv("ORVANE_SYSROOT", (scratch_.path() / "root").c_str(), 1);
    ASSERT_TRUE(config::OpenConfiguration());
    release_ = scratch_.path() / "release";
    fs::create_directories(release_);
    oldContent_ = update::test::ProgramBytes(300000, 3);
    // The new program is the old bytes changed in some places, so an update differs from the
    // installed copy while sharing most of its content.
    newContent_ = oldContent_;
    update::test::ChangeInPlaces(newContent_, 5, 100, 4);
    program_ = scratch_.path() / "orvane-copy";
    Publish(program_, oldContent_);
    // Read back from disk after Publish, so later checks compare against the file as installed,
    // not against oldContent_.
    installed_ = ReadBytes(program_);

    services_.update.program = program_;
    // Announcing and exiting only record strings, so the test process keeps running; "announced"
    // needs the owner to be the current window.
    services_.update.announceUpdated = [this](QWidget* owner) {
      events_.push_back(owner == window_.get() ? "announced" : "announced without owner");
    };
    services_.update.exit = [this](int status) { events_.push_back("exit " + std::to_string(status)); };
    // WaitForOutcome polls this value, so a test learns the check has ended only through this
    // callback.
    services_.update.finished = [this](const update::Outcome& outcome) { outcome_ = outcome; };
  }
  void TearDown() override {
    // The window goes while ORVANE_SYSROOT still points into the scratch folder.
    window_.reset();
    ::unsetenv("ORVANE_SYSROOT");
  }

  void Publish(const fs::path& file, const std::vector<std::uint8_t>& content) {
    update::test::WriteBytes(file, content);
    std::string error;
    // An ASSERT inside this helper ends only the helper, not the calling test.
    ASSERT_TRUE(update::SignFile(file, key_, error)) << error;
  }
  // Points the settings at `endpoint` with the test's key, as an administrator would.
  void UseServer(const std::string& endpoint) {
    // The settings go into the document Start hands to MainWindow, so each test calls UseServer
    // before Start.
    xml::XMLElement& element = config::UpdateElement(config::ConfigurationDocument());
    element.FindVariable(config::kEndpointSetting, true)->SetValue(endpoint);
    element.FindVariable(config::kProductSetting, true)->SetValue(std::string(update::test::kProduct));
    element.FindVariable(config::kPublicKeySetting, true)
        ->SetValue(update::PublicKeyHex(key_.Public()));
  }
  MainWindow& Start() {
    window_ = std::make_unique<MainWindow>(config::ConfigurationDocument(), services_);
    return *window_;
  }
  bool WaitForOutcome() {
    // qWaitFor keeps processing events while it waits, up to 60 s, and returns false on timeout.
    return QTest::qWaitFor([this] { return outcome_.has_value(); }, 60000);
  }

  update::test::ScratchDir scratch_;
  update::SigningKey key_ = update::SigningKey::Generate();
  fs::path release_, program_;
  std::vector<std::uint8_t> oldContent_, newContent_, installed_;
  Services services_;
  std::vector<std::string> events_;
  std::optional<update::Outcome> outcome_;
  // Declared last so it is destroyed first among the members, before the outcome, events and
  // services its callbacks reach.
  std::unique_ptr<MainWindow> window_;
};

TEST_F(UpdateCheckTest, CurrentProgramOrAServerThatIsDownShowNothingAndChangeNothing) {
  std::string downEndpoint;
  {
    update::test::TestServer gone(release_);
    downEndpoint = gone.Endpoint();
  }
  const struct {
    const char* name;
    bool serverUp;
    update::Status status;
  } cases[] = {{"current", true, update::Status::kCurrent},
               {"server down", false, update::Status::kNetwork}};
  // The release then offers exactly the installed program, which the first case expects to give
  // kCurrent.
  fs::copy_file(program_, release_ / std::string(update::kProgramRemoteName));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by both cases, so each starts from an empty outcome and event list.
    outcome_.reset();
    events_.clear();
    std::optional<update::test::TestServer> server;
    if (c.serverUp) server.emplace(release_);
    UseServer(c.serverUp ? server->Endpoint() : downEndpoint);
    // The counters exist before Start, so a dialog shown during start-up is counted.
    ShowCounter dialogs(QStringLiteral("updateDialog"));
    ShowCounter boxes(QStringLiteral("orvaneMessage"));
    Start();
    ASSERT_TRUE(WaitForOutcome());
    EXPECT_EQ(outcome_->status, c.status) << outcome_->detail;
    // A short wait lets any dialog queued behind the outcome be shown before the counts are read.
    QTest::qWait(50);
    EXPECT_EQ(dialogs.Count(), 0);
    EXPECT_EQ(boxes.Count(), 0);
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(ReadBytes(program_), installed_);
    window_.reset();
  }
}

TEST_F(UpdateCheckTest, ChangedProgramIsReplacedThenTheMessageShowsAndTheApplicationEnds) {
  Publish(release_ / std::string(update::kProgramRemoteName), newContent_);
  update::test::TestServer server(release_);
  UseServer(server.Endpoint());
  ShowCounter dialogs(QStringLiteral("updateDialog"));
  Start();
  ASSERT_TRUE(WaitForOutcome());
  EXPECT_EQ(outcome_->status, update::Status::kUpdated) << outcome_->detail;
  EXPECT_EQ(ReadBytes(program_), ReadBytes(release_ / std::string(update::kProgramRemoteName)));
  // The announcement comes before the exit, and it is owned by the main window.
  EXPECT_EQ(events_, (std::vector<std::string>{"announced", "exit 0"}));
  EXPECT_GE(dialogs.Count(), 1);
  EXPECT_EQ(window_->findChild<UpdateProgressWindow*>(), nullptr) << "the progress window stays open";
}

// Closing the window while the server has not answered cancels the transfer; it never waits for
// the server (the test would hang if it did).
TEST_F(UpdateCheckTest, ClosingTheWindowStopsACheckThatWaitsForTheServer) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<bool> asked{false};
  // The handler blocks the server's thread until the test releases it; asked is set first so the
  // test knows the request arrived.
  update::test::TestServer server(release_, [&](const update::FormItems&, const update::FormItems&,
                                                update::Reply&) {
    asked = true;
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return release; });
  });
  UseServer(server.Endpoint());
  Start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return asked.load(); }, 30000));
  // Destroying the window must return while the server still has not answered.
  window_.reset();
  EXPECT_FALSE(outcome_.has_value());
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(ReadBytes(program_), installed_);
  {
    // Released only after the checks, so the handler returns before the server is destroyed at the
    // end of the test.
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
}

// An update that arrives while a dialog is open waits for it; commands do nothing afterwards.
TEST_F(UpdateCheckTest, TheUpdateWaitsForAnOpenDialogAndThenRefusesNewCommands) {
  Publish(release_ / std::string(update::kProgramRemoteName), newContent_);
  update::test::TestServer server(release_);
  UseServer(server.Endpoint());
  MainWindow& window = Start();
  std::vector<std::string> eventsWhileOpen;
  bool closed = false;
  QTimer watch;
  std::optional<std::chrono::steady_clock::time_point> replacedAt;
  // Polls every 20 ms from inside the About dialog's own event loop, which Dispatch runs until the
  // dialog closes.
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (!replacedAt && ReadBytes(program_) != installed_) {
      replacedAt = std::chrono::steady_clock::now();
    }
    // The dialog is held open 300 ms past the program file's replacement, to show the update waits
    // rather than finishing while it is open.
    const bool settled = replacedAt && std::chrono::steady_clock::now() - *replacedAt >
                                           std::chrono::milliseconds(300);
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && (settled || closed)) {
      // The events at the moment of closing must be empty: nothing is announced or ended while the
      // dialog is open.
      eventsWhileOpen = events_;
      closed = true;
      qobject_cast<QDialog*>(modal)->reject();
    }
  });
  watch.start(20);
  // After 60 s any open modal is closed even without a replacement, so Dispatch returns and the
  // checks fail instead of hanging.
  QTimer::singleShot(60000, &watch, [&] { closed = true; });  // never hang: close whatever is open
  window.Dispatch(static_cast<int>(CommandId::kAbout));
  EXPECT_TRUE(replacedAt.has_value());
  EXPECT_TRUE(eventsWhileOpen.empty());
  ASSERT_TRUE(WaitForOutcome());
  EXPECT_EQ(outcome_->status, update::Status::kUpdated) << outcome_->detail;
  EXPECT_EQ(events_, (std::vector<std::string>{"announced", "exit 0"}));

  ShowCounter boxes(QStringLiteral("orvaneMessage"));
  // The exit has been recorded, so this command must open no message box.
  window.Dispatch(static_cast<int>(CommandId::kAbout));  // the closed gate: nothing opens
  EXPECT_EQ(boxes.Count(), 0);
}

// The progress window as the library drives it from the update thread.
TEST(UpdateProgressTest, ShowsTheDownloadWhileItRunsAndCancelStopsOnlyThatOperation) {
  QWidget owner;
  UpdateProgress progress(&owner);
  // The call runs on a new thread and is joined, then queued events are processed so its updates
  // reach the window before the checks.
  const auto onOtherThread = [&](const std::function<void()>& call) {
    std::thread(call).join();
    QCoreApplication::processEvents();
  };
  const auto text = [&] {
    return progress.Window()->findChild<QLabel*>(QStringLiteral("updateText"))->text();
  };
  const auto bar = [&] {
    return progress.Window()->findChild<QProgressBar*>(QStringLiteral("updateBar"));
  };

  onOtherThread([&] { progress.Begin(update::Operation::kDifferentialUpdate); });
  ASSERT_NE(progress.Window(), nullptr);
  EXPECT_TRUE(progress.Window()->isVisible());
  EXPECT_FALSE(progress.Window()->isModal());
  EXPECT_EQ(progress.Window()->windowTitle(), "Update Process");
  EXPECT_EQ(progress.Window()->findChild<QLabel*>(QStringLiteral("updateInstruction"))->text(),
            "Updating Orvane");
  EXPECT_EQ(text(), "Downloading updates...");

  const struct {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    const char* line;
    int maximum, value;  // the bar; maximum 0 is the busy bar
  } reports[] = {{5 * 1024 + 100, 20 * 1024, "Downloading updates ... 5/20 KB", 100, 25},
                 {20 * 1024, 20 * 1024, "Downloading updates ... 20/20 KB", 100, 100},
                 {0, 0, "Downloading updates ... 0/0 KB", 0, 0},
                 {3000, std::nullopt, "Downloading updates ... 0/0 KB", 0, 0}};
  for (const auto& r : reports) {
    SCOPED_TRACE(r.line);
    onOtherThread([&] {
      // Two reports in one call; only the second may show.
      progress.Downloaded(r.received / 2, r.total);  // coalesced: the last report shows
      progress.Downloaded(r.received, r.total);
    });
    EXPECT_EQ(text(), r.line);
    EXPECT_EQ(bar()->maximum(), r.maximum);
    // The value of a busy bar is not checked.
    if (r.maximum > 0) {
      EXPECT_EQ(bar()->value(), r.value);
    }
  }

  EXPECT_FALSE(progress.CancelRequested());
  progress.Window()->findChild<QDialogButtonBox*>(QStringLiteral("buttons"))
      ->button(QDialogButtonBox::Cancel)->click();
  // Cancel only sets the flag; the window closes when End arrives from the update thread.
  EXPECT_TRUE(progress.CancelRequested());
  onOtherThread([&] { progress.End(update::Operation::kDifferentialUpdate, {}); });
  EXPECT_EQ(progress.Window(), nullptr);

  // The full update that follows gets a window of its own and is not cancelled yet.
  onOtherThread([&] { progress.Begin(update::Operation::kFullUpdate); });
  ASSERT_NE(progress.Window(), nullptr);
  // A new operation starts uncancelled, even though the one before it was cancelled.
  EXPECT_FALSE(progress.CancelRequested());
  progress.Stop();  // the main window closes: everything stops
  EXPECT_TRUE(progress.CancelRequested());
}

}  // namespace
}  // namespace orvane::app
