#pragma once
// The installation dialog: how the logon module offers the accounts, and which it leaves out.
// It shows config::ShownInstallChoices and on OK stores config::StoreInstallChoices and saves,
// the rules `orvanectl install` follows.
#include <orvane/config/settings.hpp>
#include <orvane/xml/xml.hpp>

#include <QDialog>

class QCheckBox;
class QRadioButton;

namespace orvane::app {

class InstallDialog : public QDialog {
  Q_OBJECT

 public:
  InstallDialog(xml::XMLDocument& document, QWidget* parent = nullptr);

  [[nodiscard]] config::InstallChoices Entered() const;

 public slots:
  void accept() override;

 private:
  xml::XMLDocument& document_;
  QRadioButton* oneTile_;
  QRadioButton* tilePerAccount_;
  QCheckBox* leaveOutDisabled_;
  QCheckBox* leaveOutFailed_;
};

}  // namespace orvane::app
