/*
 * Builds a modal Qt dialog listing this computer's local users, then the groups in the user-ID
 * range read from /etc/login.defs. Each row holds a name, a kind and the identifier in the third
 * column. The platform layer supplies the names and identifiers. After the dialog closes,
 * SelectedSids reads the third column of the selected rows, and ResolveFirst looks up only the
 * first identifier to get a domain and name.
 */
#include "account_picker.hpp"

#include <orvane/platform/accounts.hpp>

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace orvane::app {
namespace {

void AddEntry(QTreeWidget* list, const std::string& name, const QString& kind,
              const std::string& sid) {
  // SelectedSids reads the identifier from column 2, so this column order must stay.
  list->addTopLevelItem(new QTreeWidgetItem(
      {QString::fromStdString(name), kind, QString::fromStdString(sid)}));
}

}  // namespace

AccountPicker::AccountPicker(QWidget* parent) : QDialog(parent), list_(new QTreeWidget(this)) {
  setObjectName(QStringLiteral("accountPicker"));
  setWindowTitle(tr("Select Users or Groups"));
  list_->setObjectName(QStringLiteral("accountList"));
  list_->setHeaderLabels({tr("Name"), tr("Kind"), tr("Identifier")});
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // A local account is listed only when its name resolves and the result is a user; failed
  // look-ups are dropped silently.
  for (const std::string& user : platform::LocalAccountList()) {
    const auto sid = platform::LookupAccountName(user);
    if (sid && sid->use == platform::SidNameUse::User) AddEntry(list_, user, tr("User"), sid->sid);
  }
  const platform::UidRange range = platform::ReadUidRange("/etc/login.defs");
  for (const platform::LocalGroup& group : platform::EnumerateLocalGroups(range)) {
    AddEntry(list_, group.name, tr("Group"), group.sid);
  }
  for (int column = 0; column < 3; ++column) list_->resizeColumnToContents(column);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->setObjectName(QStringLiteral("buttons"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // A double-click accepts the dialog just as OK does.
  connect(list_, &QTreeWidget::itemDoubleClicked, this, &QDialog::accept);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(tr("Local users and groups of %1:")
                                   .arg(QString::fromStdString(platform::ComputerName())),
                               this));
  layout->addWidget(list_);
  layout->addWidget(buttons);
}

std::vector<std::string> AccountPicker::SelectedSids() const {
  std::vector<std::string> sids;
  // Rows are scanned top to bottom, so identifiers come back in list order, not in the order they
  // were selected.
  for (int row = 0; row < list_->topLevelItemCount(); ++row) {
    const QTreeWidgetItem* item = list_->topLevelItem(row);
    if (item->isSelected()) sids.push_back(item->text(2).toStdString());
  }
  return sids;
}

std::optional<PickedAccount> ResolveFirst(const std::vector<std::string>& sids) {
  if (sids.empty()) return std::nullopt;
  const auto account = platform::LookupAccountSid(sids.front());
  // When the first identifier fails to resolve, the later ones are not tried.
  if (!account) return std::nullopt;
  return PickedAccount{account->domain, account->name};
}

}  // namespace orvane::app
