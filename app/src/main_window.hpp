#pragma once
// The main window "Orvane": the ribbon across the top and the users list below it. Every
// command, from the ribbon, a key or the list, ends in Dispatch(), which opens the command's
// dialog or runs its action. A change of the accounts or settings is one account change of
// the library (change, retrain, one save), run off the UI thread behind a modal progress
// window; the list is refilled after it.
//
// On creation the window starts its update check (update_check.hpp). Every command holds the
// window's SafeExitGate while it runs, so an update never ends the process in the middle of a
// dialog, a save or a training; once an update has closed the gate, commands do nothing.
#include "commands.hpp"
#include "update_check.hpp"

#include <orvane/accounts/account_changes.hpp>
#include <orvane/config/accounts.hpp>
#include <orvane/credentials/user_accounts.hpp>
#include <orvane/platform/sessions.hpp>
#include <orvane/xml/xml.hpp>

#include <QMainWindow>

#include <functional>
#include <map>
#include <memory>

namespace orvane::app {

class Ribbon;
class UsersList;

// What the windows ask of the outside world; tests put stand-ins here.
struct Services {
  credentials::CredentialVerifier verify = credentials::VerifyLogonCredentials;
  // Asks for a picture file (JPEG or PNG); an empty text when the administrator cancels.
  std::function<QString(QWidget* owner)> choosePicture;
  // Locks this desktop session (Test in Login); where there is no session to lock, the
  // application shows its own logon window instead.
  std::function<platform::SessionLockResult()> lockSession = platform::LockOwnSession;
  UpdateServices update;
};

// The file dialog that Services::choosePicture uses unless replaced.
QString ChoosePictureFile(QWidget* owner);

// The test-from-image report as shown: each line's name and answer (split at its tabs) in the
// two columns of a table, so long names do not wrap the text.
QString ReportAsTable(const std::string& report);

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(xml::XMLDocument& document, Services services = {},
                      QWidget* parent = nullptr);
  ~MainWindow() override;  // stops and joins the update check first

  [[nodiscard]] QAction* Action(CommandId id) const;
  [[nodiscard]] Ribbon* RibbonBar() const { return ribbon_; }
  [[nodiscard]] UsersList* List() const { return list_; }
  [[nodiscard]] const config::ScenarioCounts& Counts() const;
  [[nodiscard]] const Services& GetServices() const { return services_; }

 public slots:
  // Runs the command with this id; any other id does nothing.
  void Dispatch(int id);
  void EditUser(int row);
  void DeleteUser(int row);

 private:
  void AddUser();
  void AddAllUsers();
  void InstallProvider();
  void UninstallProvider();
  void TestInLogin();
  void TestInUi();
  void Settings();
  void FromImage();
  void FromCamera();
  void Help();
  void About();
  void VisitWebsite();

  void Refill();
  // Shows the outcome of an account change that did not go through.
  void ReportChange(const accounts::ChangeOutcome& outcome);

  xml::XMLDocument& document_;
  Services services_;
  std::map<int, QAction*> actions_;
  Ribbon* ribbon_ = nullptr;
  UsersList* list_ = nullptr;
  update::SafeExitGate gate_;
  std::unique_ptr<UpdateCheck> updateCheck_;
};

}  // namespace orvane::app
