#pragma once
// The command bar across the top of the main window, laid out as a ribbon: one tab, "ORVANE",
// whose page holds the command groups side by side, each with large buttons over its title.
// Double-clicking the tab collapses the page to the tab strip and back; the window's layout
// then moves the users list up or down by the page's height.
#include <QWidget>

#include <map>

class QAction;
class QTabBar;
class QFrame;

namespace orvane::app {

class Ribbon : public QWidget {
  Q_OBJECT

 public:
  // `actions` maps each command id to its action (every command of RibbonGroups()).
  Ribbon(const std::map<int, QAction*>& actions, QWidget* parent = nullptr);

  [[nodiscard]] bool IsCollapsed() const;
  void SetCollapsed(bool collapsed);

 signals:
  void collapsedChanged(bool collapsed);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QTabBar* tabs_;
  QFrame* page_;
};

}  // namespace orvane::app
