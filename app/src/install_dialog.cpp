/*
 * Shows and stores the provider installation choices. The constructor fills two radios and two
 * checkboxes from the shown choices, and Entered reads them back into an InstallChoices. accept
 * writes those choices to the configuration inside a transaction and closes the dialog only when
 * the save succeeds.
 */
#include "install_dialog.hpp"

#include "messages.hpp"

#include <orvane/config/config.hpp>

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QRadioButton>
#include <QVBoxLayout>

namespace orvane::app {

InstallDialog::InstallDialog(xml::XMLDocument& document, QWidget* parent)
    : QDialog(parent), document_(document) {
  setObjectName(QStringLiteral("installDialog"));
  setWindowTitle(tr("Install Provider"));
  oneTile_ = new QRadioButton(
      tr("Install one provider for all users.\nThe program detects all faces and chooses who "
         "will logged in.\nBest for Windows 7, might not work in Windows 8."),
      this);
  oneTile_->setObjectName(QStringLiteral("oneProviderRadio"));
  tilePerAccount_ = new QRadioButton(
      tr("Install multiple providers for all users.\nEach provider only tests for the face of "
         "the account it is related.\nBest for Windows 8, but still works in Windows 7."),
      this);
  tilePerAccount_->setObjectName(QStringLiteral("multipleProvidersRadio"));
  leaveOutDisabled_ = new QCheckBox(tr("Do not install providers for disabled users."), this);
  leaveOutDisabled_->setObjectName(QStringLiteral("leaveOutDisabledCheck"));
  leaveOutFailed_ = new QCheckBox(tr("Do not install providers for credentials that fail."), this);
  leaveOutFailed_->setObjectName(QStringLiteral("leaveOutFailedCheck"));

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->setObjectName(QStringLiteral("buttons"));
  connect(buttons, &QDialogButtonBox::accepted, this, &InstallDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &InstallDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(oneTile_);
  // Half a line of the dialog's font separates each radio from what follows.
  layout->addSpacing(fontMetrics().height() / 2);
  layout->addWidget(tilePerAccount_);
  layout->addSpacing(fontMetrics().height() / 2);
  layout->addWidget(leaveOutDisabled_);
  layout->addWidget(leaveOutFailed_);
  layout->addStretch(1);
  layout->addWidget(buttons);

  // Neither radio is checked for a stored mode other than 0 and 1: auto-exclusive radios
  // could not be unchecked again, so they are exclusive only through this group.
  auto* group = new QButtonGroup(this);
  group->addButton(oneTile_);
  group->addButton(tilePerAccount_);
  const config::InstallChoices shown = config::ShownInstallChoices(document_);
  if (shown.mode == 0) oneTile_->setChecked(true);
  if (shown.mode == 1) tilePerAccount_->setChecked(true);
  // The checkboxes are worded as leaving out, so each shows the inverse of its include flag.
  leaveOutDisabled_->setChecked(!shown.includeDisabled);
  leaveOutFailed_->setChecked(!shown.includeFailed);
}

config::InstallChoices InstallDialog::Entered() const {
  config::InstallChoices choices;
  // When neither radio is checked, mode stays at whatever a default-constructed InstallChoices
  // holds.
  if (oneTile_->isChecked()) choices.mode = 0;
  if (tilePerAccount_->isChecked()) choices.mode = 1;
  choices.includeDisabled = !leaveOutDisabled_->isChecked();
  choices.includeFailed = !leaveOutFailed_->isChecked();
  return choices;
}

void InstallDialog::accept() {
  const config::InstallChoices choices = Entered();
  // The transaction is opened before anything is stored. If it fails, its outcome message is shown
  // and the dialog stays open with the user's entries.
  config::ConfigurationTransaction transaction;
  if (!transaction.Ok()) {
    ShowError(this, QString::fromStdString(transaction.Outcome().message));
    return;
  }
  config::StoreInstallChoices(transaction.Document(), choices);
  // A failed save names the configuration file and also keeps the dialog open, so the user can
  // retry or cancel; only a successful save reaches QDialog::accept, which closes it with
  // Accepted.
  if (!transaction.Save()) {
    ShowError(this, tr("Could not write %1.")
                        .arg(QString::fromStdString(config::ConfigurationFile().string())));
    return;
  }
  QDialog::accept();
}

}  // namespace orvane::app
