#pragma once
// The user editor: one account's domain, user name, password, scenario, disabled flag and face
// photographs. It works on its own copy of everything; OK makes one account change
// (accounts::AddAccount or EditAccount: verify, store, retrain, save once), which leaves the
// document as it was when it does not go through, so Cancel after a declined question or a
// failed password protection writes nothing, and a second OK adds one record.
#include "change_support.hpp"
#include "main_window.hpp"

#include <orvane/xml/xml.hpp>

#include <QDialog>

#include <cstddef>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

namespace orvane::app {

class UserEditor : public QDialog {
  Q_OBJECT

 public:
  // `position`: the account to edit (0-based); nothing: a new user, appended on OK.
  UserEditor(xml::XMLDocument& document, std::optional<std::size_t> position,
             const Services& services, QWidget* parent = nullptr);
  ~UserEditor() override;

  [[nodiscard]] const std::vector<Photo>& Photos() const { return photos_; }
  // Adds a face image (100 x 100 grayscale) as a photograph and shows it.
  void AddFaceImage(const Photo& jpeg);

 public slots:
  void accept() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Load();
  void AddFromFile();
  void CaptureFromCamera();
  void Verify();
  void SelectAccount();
  void DeleteSelectedPhoto();
  void ShowPreview(int row);
  [[nodiscard]] credentials::AccountEntry Entry() const;

  xml::XMLDocument& document_;
  std::optional<std::size_t> position_;
  const Services& services_;
  std::vector<Photo> photos_;

  QLineEdit* domain_;
  QLineEdit* user_;
  QLineEdit* password_;
  QCheckBox* disabled_;
  QRadioButton* logon_;
  QRadioButton* ui_;
  QRadioButton* both_;
  QListWidget* photoList_;
  QLabel* preview_;
  QLineEdit* shots_;
};

}  // namespace orvane::app
