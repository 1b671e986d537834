#pragma once
// The account picker behind the user editor's "Select ...": a modal list of this computer's
// local users and groups (name, kind, identifier) in which several may be chosen; the first
// chosen one names the account.
#include <QDialog>

#include <optional>
#include <string>
#include <vector>

class QTreeWidget;

namespace orvane::app {

class AccountPicker : public QDialog {
  Q_OBJECT

 public:
  explicit AccountPicker(QWidget* parent = nullptr);

  // The identifiers of the chosen entries, in list order.
  [[nodiscard]] std::vector<std::string> SelectedSids() const;

 private:
  QTreeWidget* list_;
};

struct PickedAccount {
  std::string domain;
  std::string name;
};

// The domain and name of the first chosen identifier, or nothing when none was chosen or its
// look-up failed (the editor then keeps what was typed).
std::optional<PickedAccount> ResolveFirst(const std::vector<std::string>& sids);

}  // namespace orvane::app
