#pragma once
// The Settings dialog: the recognition and capture settings of `config`. It shows what
// config::ReadConfigSettings reads and on OK stores with config::StoreConfigSettings and
// retrains in one change (accounts::TrainAndSave), so its rules are orvanectl's. OK on an
// untouched dialog changes the meaning of no setting: an automatic confidence threshold shows
// blank (its effective value as the placeholder) and stays automatic, and a list whose stored
// index names no entry keeps its stored value.
#include <orvane/config/settings.hpp>
#include <orvane/xml/xml.hpp>

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace orvane::app {

class SettingsDialog : public QDialog {
  Q_OBJECT

 public:
  SettingsDialog(xml::XMLDocument& document, QWidget* parent = nullptr);

  // The settings as the controls show them now (what OK stores).
  [[nodiscard]] config::ConfigSettings Entered() const;

 public slots:
  void accept() override;

 private:
  void FillCameras();
  QLineEdit* NumberEdit(const char* objectName);

  xml::XMLDocument& document_;
  config::ConfigSettings loaded_;
  bool methodBlank_ = false;  // `method` was stored blank
  int shownMethod_ = 0;       // the method the list showed when the dialog opened
  QComboBox* captureMode_;
  QComboBox* camera_;
  QComboBox* method_;
  QLineEdit* threshold_;
  QLineEdit* sim_;
  QLineEdit* confidence_[3];
  QLineEdit* shots_;
  QCheckBox* confidenceTest_;
  QCheckBox* sounds_;
  QCheckBox* credUi_;
};

}  // namespace orvane::app
