/*
 * Builds a one-tab ribbon widget. The constructor turns each group from RibbonGroups() into a
 * column of large tool buttons over a grey title, with vertical lines between groups, inside a
 * framed page under a tab bar. Collapsing hides only the page, and IsCollapsed reads that hidden
 * state back, so the page's visibility is the only state kept. Double-clicks on the tab bar reach
 * eventFilter, which toggles the state through SetCollapsed, and SetCollapsed emits
 * collapsedChanged only on a real change.
 */
#include "ribbon.hpp"

#include "commands.hpp"
#include "messages.hpp"

#include <QAction>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvane::app {
namespace {

// Each button mirrors its action's text, icon and enabled state through setDefaultAction and uses
// the style's large icon size. Its vertical policy lets it grow, so all buttons in a row share the
// row's height.
QToolButton* MakeButton(QAction* action, CommandId id, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(ButtonObjectName(id));
  button->setDefaultAction(action);
  button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  button->setAutoRaise(true);
  const int icon = button->style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, button);
  button->setIconSize(QSize(icon, icon));
  button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  return button;
}

QWidget* MakeGroup(const RibbonGroupInfo& group, const std::map<int, QAction*>& actions,
                   QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName(QStringLiteral("group%1").arg(group.id));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(4, 2, 4, 2);
  column->setSpacing(2);
  auto* row = new QHBoxLayout;
  row->setSpacing(2);
  for (const CommandId id : group.commands) {
    // std::map::at throws std::out_of_range when a group lists a command that has no entry in
    // `actions`, so the map must cover every command of every group.
    row->addWidget(MakeButton(actions.at(static_cast<int>(id)), id, box));
  }
  column->addLayout(row, 1);
  auto* title = new QLabel(Text(group.label), box);
  title->setObjectName(QStringLiteral("groupTitle%1").arg(group.id));
  title->setAlignment(Qt::AlignHCenter);
  title->setForegroundRole(QPalette::PlaceholderText);
  column->addWidget(title);
  return box;
}

QFrame* MakeSeparator(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::VLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

}  // namespace

Ribbon::Ribbon(const std::map<int, QAction*>& actions, QWidget* parent)
    : QWidget(parent), tabs_(new QTabBar(this)), page_(new QFrame(this)) {
  setObjectName(QStringLiteral("ribbon"));
  tabs_->setObjectName(QStringLiteral("ribbonTab59001"));
  tabs_->addTab(Text(kRibbonTabLabel));
  tabs_->setDrawBase(false);
  tabs_->setToolTip(tr("Double-click to collapse or expand the ribbon"));
  tabs_->installEventFilter(this);

  page_->setObjectName(QStringLiteral("ribbonPage"));
  page_->setFrameShape(QFrame::StyledPanel);
  page_->setAutoFillBackground(true);
  page_->setBackgroundRole(QPalette::Base);
  auto* groups = new QHBoxLayout(page_);
  groups->setContentsMargins(2, 2, 2, 2);
  groups->setSpacing(2);
  bool first = true;
  for (const RibbonGroupInfo& group : RibbonGroups()) {
    // Separators go only between groups: with three groups the layout holds group, line, group,
    // line, group.
    if (!first) groups->addWidget(MakeSeparator(page_));
    first = false;
    groups->addWidget(MakeGroup(group, actions, page_));
  }
  groups->addStretch(1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 2, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(tabs_, 0, Qt::AlignLeft);
  layout->addWidget(page_);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

bool Ribbon::IsCollapsed() const { return page_->isHidden(); }

void Ribbon::SetCollapsed(bool collapsed) {
  // Returning when nothing changes keeps collapsedChanged from firing twice for the same state.
  if (collapsed == IsCollapsed()) return;
  page_->setHidden(collapsed);
  emit collapsedChanged(collapsed);
}

bool Ribbon::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tabs_ && event->type() == QEvent::MouseButtonDblClick) {
    SetCollapsed(!IsCollapsed());
    // Consuming the double-click keeps the tab bar from handling it as well.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace orvane::app
