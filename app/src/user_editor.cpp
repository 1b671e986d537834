/*
 * Builds and runs the user editor dialog. The constructor lays out the account fields, the
 * scenario radios, and the photo list with its preview, then Load copies one stored account into
 * the widgets and into photos_. Edits change only the widgets and photos_, which stays row-for-row
 * in step with photoList_. The Delete key reaches DeleteSelectedPhoto through the event filter on
 * the list. accept gathers everything through Entry and runs one AddAccount or EditAccount call
 * under RunWithProgress inside a ConfigurationTransaction, and it closes the dialog only on kDone.
 */
#include "user_editor.hpp"

#include "account_picker.hpp"
#include "messages.hpp"

#include <orvane/accounts/account_changes.hpp>
#include <orvane/config/config.hpp>
#include <orvane/credentials/password_protection.hpp>
#include <orvane/platform/data_protection.hpp>
#include <orvane/recognition/face_detector.hpp>
#include <orvane/recognition/image_test.hpp>

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace orvane::app {
namespace {

// Object names let tests and screenshots find each control by name.
QLineEdit* MakeEdit(const char* name, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  return edit;
}

QPushButton* MakeButton(const QString& text, const char* name, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  // Keeps the button from becoming the default when it has focus, so Enter still presses the
  // dialog's OK.
  button->setAutoDefault(false);
  return button;
}

}  // namespace

UserEditor::UserEditor(xml::XMLDocument& document, std::optional<std::size_t> position,
                       const Services& services, QWidget* parent)
    : QDialog(parent), document_(document), position_(position), services_(services) {
  setObjectName(QStringLiteral("userEditor"));
  setWindowTitle(tr("User"));

  domain_ = MakeEdit("domainEdit", this);
  user_ = MakeEdit("userEdit", this);
  password_ = MakeEdit("passwordEdit", this);
  password_->setEchoMode(QLineEdit::Password);
  auto* select = MakeButton(tr("Select ..."), "selectButton", this);
  auto* verify = MakeButton(tr("Verify"), "verifyButton", this);
  disabled_ = new QCheckBox(tr("Disabled account"), this);
  disabled_->setObjectName(QStringLiteral("disabledCheck"));

  auto* scenario = new QGroupBox(tr("Scenario"), this);
  logon_ = new QRadioButton(tr("Use this in login screen"), scenario);
  logon_->setObjectName(QStringLiteral("scenarioLogon"));
  ui_ = new QRadioButton(tr("Use this in UI credentials"), scenario);
  ui_->setObjectName(QStringLiteral("scenarioUi"));
  both_ = new QRadioButton(tr("Both"), scenario);
  both_->setObjectName(QStringLiteral("scenarioBoth"));
  auto* radios = new QVBoxLayout(scenario);
  radios->addWidget(logon_);
  radios->addWidget(ui_);
  radios->addWidget(both_);
  radios->addStretch(1);

  photoList_ = new QListWidget(this);
  photoList_->setObjectName(QStringLiteral("photoList"));
  // With this filter, Delete pressed in the list removes the selected photo (see eventFilter).
  photoList_->installEventFilter(this);
  preview_ = new QLabel(this);
  preview_->setObjectName(QStringLiteral("preview"));
  preview_->setFrameShape(QFrame::StyledPanel);
  preview_->setAlignment(Qt::AlignCenter);
  // The preview is eight text lines on each side, so 16 px lines give at least 128 x 128.
  const int side = fontMetrics().height() * 8;
  preview_->setMinimumSize(side, side);
  auto* fromFile = MakeButton(tr("Add from file..."), "addFromFileButton", this);
  auto* capture = MakeButton(tr("Capture from camera..."), "captureButton", this);
  capture->setEnabled(false);
  capture->setToolTip(tr("Needs the camera capture, which this version does not have yet."));
  shots_ = MakeEdit("shotsEdit", this);
  shots_->setValidator(new QIntValidator(0, 1000, shots_));
  shots_->setText(QStringLiteral("5"));
  shots_->setMaximumWidth(fontMetrics().horizontalAdvance(QStringLiteral("00000")) * 2);

  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel(tr("Domain:"), this), 0, 0);
  // The edit spans columns 1 and 2, leaving column 3 for the Select button and, lower down, the
  // scenario box.
  grid->addWidget(domain_, 0, 1, 1, 2);
  grid->addWidget(select, 0, 3);
  grid->addWidget(new QLabel(tr("Username:"), this), 1, 0);
  grid->addWidget(user_, 1, 1, 1, 2);
  grid->addWidget(new QLabel(tr("Password:"), this), 2, 0);
  grid->addWidget(password_, 2, 1, 1, 2);
  grid->addWidget(disabled_, 3, 1);
  grid->addWidget(verify, 3, 2, Qt::AlignRight);
  grid->addWidget(new QLabel(tr("Images:"), this), 4, 0, Qt::AlignTop);
  grid->addWidget(photoList_, 4, 1, 1, 2);
  grid->addWidget(scenario, 4, 3);

  auto* photoButtons = new QVBoxLayout;
  photoButtons->addWidget(fromFile);
  photoButtons->addWidget(capture);
  auto* shotsRow = new QHBoxLayout;
  shotsRow->addWidget(new QLabel(tr("# of shots:"), this));
  shotsRow->addWidget(shots_);
  shotsRow->addStretch(1);
  photoButtons->addLayout(shotsRow);
  photoButtons->addStretch(1);
  grid->addWidget(preview_, 5, 1);
  grid->addLayout(photoButtons, 5, 2);
  // Columns 1 and 2 share any extra width equally, while the label column and column 3 keep their
  // natural size.
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(2, 1);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->setObjectName(QStringLiteral("buttons"));
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addWidget(buttons);

  connect(buttons, &QDialogButtonBox::accepted, this, &UserEditor::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &UserEditor::reject);
  connect(fromFile, &QPushButton::clicked, this, &UserEditor::AddFromFile);
  connect(verify, &QPushButton::clicked, this, &UserEditor::Verify);
  connect(select, &QPushButton::clicked, this, &UserEditor::SelectAccount);
  connect(photoList_, &QListWidget::currentRowChanged, this, &UserEditor::ShowPreview);

  // Load runs last, after every widget it fills has been created.
  Load();
}

UserEditor::~UserEditor() {
  // What the password field held is not left in this process's memory longer than needed.
  password_->setText(QString(password_->text().size(), QChar(' ')));
  password_->clear();
}

void UserEditor::Load() {
  if (!position_) return;  // a new user: every field empty, no scenario chosen
  // AccountByLabel takes the 1-based number that the users list shows, so position 0 reads label
  // 1.
  const auto account = config::AccountByLabel(document_, static_cast<long long>(*position_) + 1);
  // A position past the last account leaves every field empty, as for a new user.
  if (!account) return;
  const config::AccountRecord record = config::ReadAccount(*account);
  if (record.IsDisabled()) disabled_->setChecked(true);
  if (record.application == config::kBothPlaces) {
    both_->setChecked(true);
  } else if (record.application == config::kCredentialDialogOnly) {
    ui_->setChecked(true);
  } else {
    // Any other application value, including unknown ones, checks the logon radio, so OK then
    // stores kLogonScreenOnly.
    logon_->setChecked(true);
  }
  // The stored password wipes itself when it goes out of scope.
  if (const auto password = credentials::ReadStoredPassword(*account)) {
    const std::u16string_view text = password->view();
    // QString copies the UTF-16 text, so the field keeps its own copy after the stored password
    // wipes itself.
    password_->setText(QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())));
  }
  domain_->setText(QString::fromStdString(record.domain));
  user_->setText(QString::fromStdString(record.user));
  // Each stored photo gets one list row labelled Image, so row i of the list is always photos_[i].
  for (Photo& photo : StoredPhotos(*account)) {
    photos_.push_back(std::move(photo));
    photoList_->addItem(tr("Image"));
  }
}

void UserEditor::AddFaceImage(const Photo& jpeg) {
  photos_.push_back(jpeg);
  photoList_->addItem(tr("Image"));
  // Shows the new last photo in the preview without making it the list's current row.
  ShowPreview(static_cast<int>(photos_.size()) - 1);
}

void UserEditor::AddFromFile() {
  // An empty file name means the picture dialog was cancelled, and nothing is shown.
  const QString file = services_.choosePicture(this);
  if (file.isEmpty()) return;
  const std::optional<cv::Mat> face =
      recognition::DetectFace(recognition::LoadGrayscaleImage(file.toStdString()));
  // A picture with no face, or a face that fails to encode, becomes an empty photo and gives the
  // same no-face message.
  const Photo jpeg = face ? recognition::EncodeFaceImage(*face) : Photo{};
  if (jpeg.empty()) {
    ShowError(this, Text(recognition::kNoFaceMessage));
    return;
  }
  AddFaceImage(jpeg);
}

void UserEditor::ShowPreview(int row) {
  // Also covers -1, which currentRowChanged sends when the list empties or its current row is
  // cleared.
  if (row < 0 || static_cast<std::size_t>(row) >= photos_.size()) {
    preview_->clear();
    return;
  }
  const Photo& photo = photos_[static_cast<std::size_t>(row)];
  QPixmap pixmap;
  // A photo that Qt cannot decode stays in photos_ and is saved unchanged.
  if (!pixmap.loadFromData(photo.data(), static_cast<uint>(photo.size()))) {
    preview_->clear();  // kept and saved again, but nothing to show
    return;
  }
  // Scaled to the label's inner size with its proportions kept, so a 100 x 100 face in a 128 x 120
  // area is shown at 120 x 120.
  preview_->setPixmap(pixmap.scaled(preview_->contentsRect().size(), Qt::KeepAspectRatio,
                                    Qt::SmoothTransformation));
}

void UserEditor::DeleteSelectedPhoto() {
  const int row = photoList_->currentRow();
  // Needs a current row that is also selected, so Delete after the selection was cleared does
  // nothing.
  if (row < 0 || !photoList_->item(row)->isSelected()) return;
  // photos_ is erased before the item is taken, so both have the same length when takeItem moves
  // the current row and ShowPreview reads photos_.
  photos_.erase(photos_.begin() + row);
  delete photoList_->takeItem(row);
  // The row that moved up takes the deleted row's place. Deleting the last row leaves nothing
  // current or selected, so deleting row 1 of two clears the preview.
  if (row < photoList_->count()) {
    photoList_->setCurrentRow(row);
  } else {
    photoList_->setCurrentRow(-1);
    photoList_->clearSelection();
  }
  // Called explicitly, because setCurrentRow to a row number that has not changed emits no
  // currentRowChanged.
  ShowPreview(photoList_->currentRow());
}

bool UserEditor::eventFilter(QObject* watched, QEvent* event) {
  // Delete is handled here with any modifiers and returns true, so the list itself never receives
  // the key.
  if (watched == photoList_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
    DeleteSelectedPhoto();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

// Reads the widgets as they are now. With no radio checked, the scenario falls through to
// kLogonScreenOnly.
credentials::AccountEntry UserEditor::Entry() const {
  credentials::AccountEntry entry;
  entry.credentials = credentials::UserCredentials(
      domain_->text().toStdU16String(), user_->text().toStdU16String(),
      password_->text().toStdU16String());
  entry.scenario = ui_->isChecked()     ? config::kCredentialDialogOnly
                   : both_->isChecked() ? config::kBothPlaces
                                        : config::kLogonScreenOnly;
  entry.disabled = disabled_->isChecked();
  return entry;
}

void UserEditor::Verify() {
  const credentials::AccountEntry entry = Entry();
  // A missing verify service counts as a failed login.
  const bool verified = services_.verify && services_.verify(entry.credentials.domain,
                                                             entry.credentials.user_name,
                                                             entry.credentials.password);
  if (verified) {
    ShowInformation(this, Text(credentials::kLoginSuccessful));
  } else {
    ShowError(this, Text(credentials::kLoginFailed));
  }
}

void UserEditor::SelectAccount() {
  AccountPicker picker(this);
  if (picker.exec() != QDialog::Accepted) return;
  // Only the first resolved selection fills the fields. If nothing resolves, the fields keep their
  // text.
  if (const std::optional<PickedAccount> picked = ResolveFirst(picker.SelectedSids())) {
    domain_->setText(QString::fromStdString(picked->domain));
    user_->setText(QString::fromStdString(picked->name));
  }
}

void UserEditor::accept() {
  accounts::AccountEdit edit{Entry(), true, photos_};
  // confirm is handed to the account code, which calls it when verification fails. The Yes/No
  // question is asked through AskOnUiThread with this dialog as owner.
  const auto confirm = [this] {
    return AskOnUiThread(this, [this] {
      return AskYesNo(this, Text(credentials::kVerificationFailedQuestion));
    });
  };
  accounts::ChangeOutcome outcome;
  RunWithProgress(this, tr("Saving the account and training the recognisers..."), [&] {
    // Each OK gets a new transaction. When the change does not go through nothing is saved, so the
    // next OK starts from the same document.
    config::ConfigurationTransaction transaction;
    // position_ decides between editing that account where it stands and appending a new one.
    outcome = position_ ? accounts::EditAccount(transaction, *position_, edit, confirm, services_.verify)
                        : accounts::AddAccount(transaction, edit, confirm, services_.verify);
  });
  switch (outcome.result) {
    case accounts::ChangeResult::kDone:
      QDialog::accept();
      return;
    case accounts::ChangeResult::kNotConfirmed:
      return;  // the dialog stays open
    case accounts::ChangeResult::kProtectionFailed:
      ShowError(this, Text(credentials::kStoringPasswordFailed));
      return;
    // Every other result shows the outcome's own message text.
    default:
      ShowError(this, QString::fromStdString(outcome.message));
      return;
  }
}

}  // namespace orvane::app
