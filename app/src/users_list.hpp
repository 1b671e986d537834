#pragma once
// The users list: one row per account of the configuration document, with the number, user
// name, enabled state, photographs and scenario. Refill() rebuilds it from the document and
// recounts the accounts for the logon screen and the credential dialog.
#include <orvane/config/accounts.hpp>
#include <orvane/xml/xml.hpp>

#include <QTreeWidget>

namespace orvane::app {

class UsersList : public QTreeWidget {
  Q_OBJECT

 public:
  explicit UsersList(QWidget* parent = nullptr);

  void Refill(xml::XMLDocument& document);
  [[nodiscard]] const config::ScenarioCounts& Counts() const { return counts_; }
  // The selected row (the account's 0-based position), or -1.
  [[nodiscard]] int SelectedRow() const;

 signals:
  void editRequested(int row);
  void deleteRequested(int row);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  config::ScenarioCounts counts_;
};

}  // namespace orvane::app
