/*
 * Shows the configured accounts as a flat five-column tree. Refill rebuilds every row from the
 * users element and, in the same pass, tallies each account's scenario into counts_. A
 * double-click or a bare Delete only emits the row index as editRequested or deleteRequested, and
 * the owner acts on it.
 */
#include "users_list.hpp"

#include "messages.hpp"

#include <orvane/config/config.hpp>

#include <QHeaderView>
#include <QKeyEvent>

namespace orvane::app {

UsersList::UsersList(QWidget* parent) : QTreeWidget(parent) {
  setObjectName(QStringLiteral("usersList"));
  setColumnCount(5);
  setHeaderLabels({QStringLiteral("#"), tr("User name"), tr("Enabled"), tr("Photographs"),
                   tr("Scenario")});
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  // Sorting and header clicks are off, so row i always stays the account at position i, which the
  // emitted indices depend on.
  setSortingEnabled(false);
  header()->setSectionsClickable(false);
  header()->setStretchLastSection(true);
  connect(this, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    emit editRequested(indexOfTopLevelItem(item));
  });
}

void UsersList::Refill(xml::XMLDocument& document) {
  // Counts restart from zero, so repeated refills never add up.
  counts_ = {};
  clear();
  int row = 0;
  QList<QTreeWidgetItem*> items;
  for (const auto& child : config::UsersElement(document).GetChildren()) {
    const config::AccountRecord record = config::ReadAccount(*child);
    config::CountScenario(counts_, record.application);
    // The first column is the 1-based position, so the third account shows 3. Unknown scenarios
    // are counted and named by the config functions, not here.
    auto* item = new QTreeWidgetItem(
        {QString::number(++row), QString::fromStdString(record.user),
         record.IsDisabled() ? tr("No") : tr("Yes"), QString::number(record.photographs),
         Text(config::ScenarioText(record.application))});
    item->setTextAlignment(0, Qt::AlignRight | Qt::AlignVCenter);
    item->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
    items.push_back(item);
  }
  // All rows are added in one call after the loop.
  addTopLevelItems(items);
  for (int column = 0; column < columnCount(); ++column) resizeColumnToContents(column);
}

int UsersList::SelectedRow() const {
  const QList<QTreeWidgetItem*> selected = selectedItems();
  return selected.isEmpty() ? -1 : indexOfTopLevelItem(selected.front());
}

void UsersList::keyPressEvent(QKeyEvent* event) {
  // Only a Delete without modifiers is taken here. With no selection it is still consumed and
  // nothing is emitted.
  if (event->key() == Qt::Key_Delete && event->modifiers() == Qt::NoModifier) {
    if (const int row = SelectedRow(); row >= 0) emit deleteRequested(row);
    return;
  }
  QTreeWidget::keyPressEvent(event);
}

}  // namespace orvane::app
