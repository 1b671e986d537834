/*
 * Builds one QAction per entry of Commands(), hands the actions to the ribbon and routes every
 * trigger through Dispatch(), which enters gate_ and calls the command's private handler. The
 * list's edit and delete requests arrive as signals, not through Dispatch(), so EditUser() and
 * DeleteUser() enter the gate themselves. Account changes run as one ConfigurationTransaction
 * inside RunWithProgress(); then the list is refilled from the document and only a failed outcome
 * is shown. The update check is created last, once the widgets exist, and is destroyed first.
 */
#include "main_window.hpp"

#include "camera_dialog.hpp"
#include "change_support.hpp"
#include "help.hpp"
#include "icons.hpp"
#include "install_dialog.hpp"
#include "messages.hpp"
#include "provider_view.hpp"
#include "ribbon.hpp"
#include "settings_dialog.hpp"
#include "user_editor.hpp"
#include "users_list.hpp"

#include <orvane/config/config.hpp>
#include <orvane/platform/accounts.hpp>
#include <orvane/platform/system_log.hpp>
#include <orvane/ovp/registration.hpp>
#include <orvane/recognition/image_test.hpp>
#include <orvane/recognition/models.hpp>

#include <QAction>
#include <QDesktopServices>
#include <QFileDialog>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <string>

namespace orvane::app {

// Both letter cases of each extension are listed, so an upper-case file name matches the filter
// wherever the dialog matches case.
QString ChoosePictureFile(QWidget* owner) {
  return QFileDialog::getOpenFileName(owner, QString(), QString(),
                                      QObject::tr("Pictures (*.jpg *.jpeg *.png *.JPG *.JPEG *.PNG)"));
}

QString ReportAsTable(const std::string& report) {
  QString html = QStringLiteral("<table cellspacing=\"0\" cellpadding=\"2\">");
  // Lines are split at CRLF and empty lines are dropped, so a trailing line break adds no empty
  // row.
  const QStringList lines = QString::fromStdString(report).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
  for (const QString& line : lines) {
    // Only the first tab splits a line: for "Alice\t\t0.93" the name is "Alice", and mid() keeps
    // the tabs that trimmed() then strips, giving "0.93". A line without a tab gets an empty
    // answer cell.
    const qsizetype tab = line.indexOf(QLatin1Char('\t'));
    const QString name = tab < 0 ? line : line.left(tab);
    const QString answer = tab < 0 ? QString() : line.mid(tab).trimmed();
    // Both cells are HTML-escaped, so a name containing '<' or '&' shows as text instead of
    // breaking the table.
    html += QStringLiteral("<tr><td>%1</td><td>&nbsp;&nbsp;%2</td></tr>")
                .arg(name.toHtmlEscaped(), answer.toHtmlEscaped());
  }
  return html + QStringLiteral("</table>");
}

MainWindow::MainWindow(xml::XMLDocument& document, Services services, QWidget* parent)
    : QMainWindow(parent), document_(document), services_(std::move(services)) {
  // A caller that left choosePicture empty gets the file dialog, so FromImage() can always call
  // it.
  if (!services_.choosePicture) services_.choosePicture = ChoosePictureFile;
  setObjectName(QStringLiteral("mainWindow"));
  setWindowTitle(QStringLiteral("Orvane"));
  setWindowIcon(ApplicationIcon());

  for (const CommandInfo& command : Commands()) {
    auto* action = new QAction(CommandIcon(command), Text(command.label), this);
    action->setObjectName(ActionObjectName(command.id));
    // The action carries its command id as data; the lambda below captures the same id, so
    // Dispatch() receives it without looking at the sender.
    action->setData(static_cast<int>(command.id));
    action->setToolTip(CommandToolTip(command));
    if (!command.shortcut.empty()) {
      action->setShortcut(QKeySequence(Text(command.shortcut)));
      action->setShortcutContext(Qt::WindowShortcut);
    }
    const int id = static_cast<int>(command.id);
    connect(action, &QAction::triggered, this, [this, id] { Dispatch(id); });
    addAction(action);  // keys work wherever the focus is in the window
    // Keyed by the integer id; Action() uses at(), which throws std::out_of_range for an id that
    // has no action.
    actions_[id] = action;
  }

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The ribbon is built from actions_, so it has to come after the loop that fills it.
  ribbon_ = new Ribbon(actions_, central);
  list_ = new UsersList(central);
  layout->addWidget(ribbon_);
  layout->addWidget(list_, 1);
  setCentralWidget(central);
  connect(list_, &UsersList::editRequested, this, &MainWindow::EditUser);
  connect(list_, &UsersList::deleteRequested, this, &MainWindow::DeleteUser);

  // The list is filled before resizing. The window takes at least half the available screen in
  // each direction, but never less than the ribbon's width or three times its height.
  Refill();
  const QSize available = screen()->availableGeometry().size();
  resize(std::max(available.width() / 2, ribbon_->sizeHint().width()),
         std::max(available.height() / 2, ribbon_->sizeHint().height() * 3));
  list_->setFocus();
  // The update check receives gate_, which is how it waits for a running command before ending the
  // process.
  if (services_.update.enabled) {
    updateCheck_ = std::make_unique<UpdateCheck>(this, document_, services_.update, gate_);
  }
}

// The reset runs in the destructor body, so the check is stopped while the window's child widgets
// still exist; QWidget deletes them only afterwards.
MainWindow::~MainWindow() { updateCheck_.reset(); }

QAction* MainWindow::Action(CommandId id) const {
  return actions_.at(static_cast<int>(id));
}

const config::ScenarioCounts& MainWindow::Counts() const { return list_->Counts(); }

void MainWindow::Dispatch(int id) {
  const CommandInfo* command = FindCommand(id);
  // Unknown ids do nothing, as the header promises.
  if (command == nullptr) return;
  const auto hold = gate_.TryEnter();
  // When the gate refuses entry, for instance after an update has closed it, the command is
  // dropped. The hold keeps the gate entered until the handler returns.
  if (!hold) return;
  switch (command->id) {
    case CommandId::kAddUser: return AddUser();
    case CommandId::kAddAllUsers: return AddAllUsers();
    case CommandId::kInstallProvider: return InstallProvider();
    case CommandId::kUninstallProvider: return UninstallProvider();
    case CommandId::kTestInLogin: return TestInLogin();
    case CommandId::kTestInUi: return TestInUi();
    case CommandId::kSettings: return Settings();
    case CommandId::kFromImage: return FromImage();
    case CommandId::kFromCamera: return FromCamera();
    case CommandId::kHelp: return Help();
    case CommandId::kAbout: return About();
    case CommandId::kVisitWebsite: return VisitWebsite();
  }
}

// The editor saves its account and retrains (one change); the list follows.
void MainWindow::AddUser() {
  // nullopt asks the editor for a new account rather than an existing row.
  UserEditor editor(document_, std::nullopt, services_, this);
  if (editor.exec() == QDialog::Accepted) Refill();
}

void MainWindow::EditUser(int row) {
  // Rows are zero-based while account labels start at 1, so row 0 is checked as label 1; a stale
  // row that has no account is ignored.
  if (row < 0 || !config::AccountByLabel(document_, row + 1)) return;
  const auto hold = gate_.TryEnter();
  if (!hold) return;
  UserEditor editor(document_, static_cast<std::size_t>(row), services_, this);
  if (editor.exec() == QDialog::Accepted) Refill();
}

void MainWindow::ReportChange(const accounts::ChangeOutcome& outcome) {
  // A successful change shows nothing; the refilled list is the feedback.
  if (!outcome.Ok()) ShowError(this, QString::fromStdString(outcome.message));
}

// Removing, retraining and saving are one change, so the saved file never pairs the
// renumbered accounts with models trained on the old list.
void MainWindow::DeleteUser(int row) {
  if (row < 0 || !config::AccountByLabel(document_, row + 1)) return;
  const auto hold = gate_.TryEnter();
  if (!hold) return;
  // The question is asked while the gate is held, so an update cannot end the process while it is
  // open.
  if (!AskYesNo(this, tr("Delete this entry?"))) return;
  accounts::ChangeOutcome outcome;
  RunWithProgress(this, tr("Deleting the account and training the recognisers..."), [&] {
    // The transaction lives only inside the work run behind the progress window, so it has ended
    // before Refill() reads the document.
    config::ConfigurationTransaction transaction;
    outcome = accounts::RemoveAccount(transaction, static_cast<std::size_t>(row));
  });
  // Refilled whatever the outcome, so the list always matches what the document holds.
  Refill();
  ReportChange(outcome);
}

void MainWindow::AddAllUsers() {
  accounts::ChangeOutcome outcome;
  RunWithProgress(this, tr("Adding the local users..."), [&] {
    config::ConfigurationTransaction transaction;
    outcome = accounts::AddAllLocalUsers(transaction, platform::LocalAccountList());
  });
  Refill();
  ReportChange(outcome);
}

void MainWindow::InstallProvider() {
  InstallDialog dialog(document_, this);
  // On OK the dialog itself has already stored and saved the install choices.
  if (dialog.exec() != QDialog::Accepted) return;
  // Any existing registration is removed first and that result is ignored; only the outcome of the
  // new install is reported.
  ovp::UninstallProvider();
  if (ovp::InstallProvider()) {
    ShowInformation(this, Text(ovp::kInstallCompletedText));
  } else {
    ShowError(this, Text(ovp::kInstallFailedText));
  }
}

void MainWindow::UninstallProvider() {
  // A module file or key that could not be removed is reported, not passed over.
  if (ovp::UninstallProvider()) {
    ShowInformation(this, Text(ovp::kUninstallCompletedText));
  } else {
    ShowError(this, Text(ovp::kUninstallFailedText));
  }
}

void MainWindow::TestInLogin() {
  // Only a warning: the test still goes on.
  if (Counts().logon == 0) {
    ShowPlain(this, tr("You have no users with Logon credentials. It is likely that Orvane will "
                       "not be shown in the login screen."));
  }
  // The desktop's own lock screen shows the face-logon tiles where logind runs the session;
  // elsewhere our logon window does. A lock that logind refuses leaves the administrator here.
  const platform::SessionLockResult lock = services_.lockSession();
  switch (lock.outcome) {
    case platform::SessionLock::kLocked:
      platform::LogAuth(platform::LogLevel::kInfo, "orvane", "test in login: locked " + lock.detail);
      return;
    case platform::SessionLock::kFailed:
      platform::LogAuth(platform::LogLevel::kWarning, "orvane",
                        "test in login: the session could not be locked: " + lock.detail);
      return;
    case platform::SessionLock::kNoSession: break;
  }
  platform::LogAuth(platform::LogLevel::kInfo, "orvane",
                    "test in login: no session to lock (" + lock.detail + "): the logon window is shown");
  LogonWindow window(this);
  window.exec();
}

void MainWindow::TestInUi() {
  // A warning only; the dialog is still shown.
  if (Counts().ui == 0) {
    ShowPlain(this, tr("You have no users with UI credentials. It is likely that Orvane will not "
                       "be shown in the credentials dialog."));
  }
  credentials::UserCredentials record;
  // A cancelled or failed prompt shows nothing more.
  if (!credentials::PromptForWindowsCredentials(ShowCredentialDialogFor(this), record)) return;
  // MaskedCredentialsText() also clears the record's password.
  ShowPlain(this, MaskedCredentialsText(record));
}

void MainWindow::Settings() {
  SettingsDialog dialog(document_, this);
  if (dialog.exec() == QDialog::Accepted) Refill();
}

void MainWindow::FromImage() {
  const QString file = services_.choosePicture(this);
  // An empty name means the administrator cancelled.
  if (file.isEmpty()) return;
  std::optional<std::string> report;
  RunWithProgress(this, tr("Testing recognition..."), [&] {
    report = recognition::TestFromImage(document_, file.toStdString());
  });
  // An empty report means no face was found in the picture.
  if (!report) {
    ShowError(this, Text(recognition::kNoFaceMessage));
    return;
  }
  ShowPlain(this, ReportAsTable(*report));
}

void MainWindow::FromCamera() {
  CameraDialog dialog(document_, nullptr, this);
  dialog.exec();
}

void MainWindow::Help() { ShowHelp(this); }

void MainWindow::About() { ShowInformation(this, QStringLiteral("Orvane.\n")); }

void MainWindow::VisitWebsite() {
  // ProductWebPage() yields no address unless the setting is an http or https address, as the
  // error below says.
  const std::optional<std::string> address = config::ProductWebPage(document_);
  if (!address) {
    ShowError(this, tr("The product web page (setting \"website\") is not an http or https "
                       "address."));
    return;
  }
  // StrictMode parsing rejects a malformed address instead of repairing it.
  QDesktopServices::openUrl(QUrl(QString::fromStdString(*address), QUrl::StrictMode));
}

void MainWindow::Refill() { list_->Refill(document_); }

}  // namespace orvane::app
