/*
 * Edits the stored recognition and capture settings. The constructor reads them once into loaded_
 * and fills the controls. It keeps loaded_ so that any list left without a selection falls back to
 * the stored value when Entered() collects the controls. The camera list depends on the capture
 * mode, and FillCameras rebuilds it whenever the mode changes. accept() stores Entered() and
 * retrains in one configuration transaction under a progress display, restores a blank method
 * setting when the user left the shown method alone, and closes the dialog only on success.
 */
#include "settings_dialog.hpp"

#include "change_support.hpp"
#include "help.hpp"
#include "messages.hpp"

#include <orvane/accounts/account_changes.hpp>
#include <orvane/capture/devices.hpp>
#include <orvane/config/config.hpp>
#include <orvane/recognition/embedding_model.hpp>
#include <orvane/recognition/thresholds.hpp>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <climits>

namespace orvane::app {
namespace {

void SelectIndex(QComboBox* combo, int index) {
  // An index outside the list, such as a stored camera 5 with two devices present, leaves no
  // selection (-1) instead of picking another entry.
  combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
}

// A blank or unreadable number reads as 0, which the storing rules turn into the default.
int Number(const QLineEdit* edit) { return edit->text().toInt(); }

}  // namespace

SettingsDialog::SettingsDialog(xml::XMLDocument& document, QWidget* parent)
    : QDialog(parent), document_(document), loaded_(config::ReadConfigSettings(document)) {
  setObjectName(QStringLiteral("settingsDialog"));
  setWindowTitle(tr("Settings"));

  captureMode_ = new QComboBox(this);
  captureMode_->setObjectName(QStringLiteral("captureModeCombo"));
  captureMode_->addItems({tr("Direct Show"), tr("Media Foundation"), tr("OpenCV"), tr("Simulation")});
  camera_ = new QComboBox(this);
  camera_->setObjectName(QStringLiteral("cameraCombo"));
  method_ = new QComboBox(this);
  method_->setObjectName(QStringLiteral("methodCombo"));
  method_->addItems({tr("All methods"), tr("Eigen"), tr("Fisher"),
                     tr("Local Binary Patterns Histograms"), tr("Face embeddings")});
  threshold_ = NumberEdit("thresholdEdit");
  sim_ = NumberEdit("simEdit");
  const char* confidenceNames[] = {"c1Edit", "c2Edit", "c3Edit"};
  for (int i = 0; i < 3; ++i) confidence_[i] = NumberEdit(confidenceNames[i]);
  shots_ = NumberEdit("shotsEdit");
  confidenceTest_ = new QCheckBox(tr("Extra confidence test"), this);
  confidenceTest_->setObjectName(QStringLiteral("confidenceCheck"));
  sounds_ = new QCheckBox(tr("Sounds"), this);
  sounds_->setObjectName(QStringLiteral("soundsCheck"));
  credUi_ = new QCheckBox(tr("Also allow usage as a Credential UI Provider"), this);
  credUi_->setObjectName(QStringLiteral("creduiCheck"));

  auto* form = new QFormLayout;
  form->addRow(tr("Capture mode:"), captureMode_);
  form->addRow(tr("Camera:"), camera_);
  form->addRow(tr("Recognition method:"), method_);
  form->addRow(tr("Algorithm threshold:"), threshold_);
  form->addRow(tr("Similarity threshold (1-1000, lower = stricter):"), sim_);
  form->addRow(tr("EigenFace confidence threshold:"), confidence_[0]);
  form->addRow(tr("FisherFace confidence threshold:"), confidence_[1]);
  form->addRow(tr("LBPH confidence threshold:"), confidence_[2]);
  form->addRow(tr("Required successful shots for login:"), shots_);

  auto* buttons = new QDialogButtonBox(
      QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help, this);
  buttons->setObjectName(QStringLiteral("buttons"));
  buttons->button(QDialogButtonBox::Help)->setObjectName(QStringLiteral("helpButton"));
  connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
  connect(buttons, &QDialogButtonBox::helpRequested, this, [this] { ShowHelp(this); });

  auto* note = new QLabel(tr("To understand the meaning of the parameters, see Help."), this);
  note->setWordWrap(true);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(confidenceTest_);
  layout->addWidget(sounds_);
  layout->addWidget(credUi_);
  layout->addWidget(note);
  layout->addStretch(1);
  layout->addWidget(buttons);

  // Show what is stored.
  SelectIndex(captureMode_, loaded_.camera1);
  FillCameras();
  SelectIndex(camera_, loaded_.camera2);
  connect(captureMode_, &QComboBox::currentIndexChanged, this, &SettingsDialog::FillCameras);
  // A blank `method` shows the method it stands for here (face embeddings where the model is
  // installed and the last training used it) and stays blank unless another method is chosen.
  methodBlank_ = recognition::MethodSettingBlank(document);
  shownMethod_ = methodBlank_ ? recognition::EffectiveRecognitionMethod(document) : loaded_.method;
  SelectIndex(method_, shownMethod_);
  threshold_->setText(QString::number(loaded_.threshold));
  sim_->setText(QString::number(loaded_.sim));
  shots_->setText(QString::number(loaded_.shots));
  const int stored[] = {loaded_.c1, loaded_.c2, loaded_.c3};
  const recognition::Method methods[] = {recognition::Method::kEigenfaces,
                                         recognition::Method::kFisherfaces,
                                         recognition::Method::kLbph};
  for (int i = 0; i < 3; ++i) {
    // A stored number shows as text. An automatic one leaves the field blank with the effective
    // threshold as placeholder, and a blank field reads back as 0 in Entered().
    if (stored[i] != config::kAutomaticConfidence) {
      confidence_[i]->setText(QString::number(stored[i]));
      continue;
    }
    const double automatic =
        recognition::EffectiveConfidenceThreshold(document_, methods[i]).value;
    confidence_[i]->setPlaceholderText(
        tr("automatic (%1)").arg(QString::fromStdString(recognition::FormatThreshold(automatic))));
  }
  confidenceTest_->setChecked(loaded_.confidencetext != 0);
  // The checkbox is the inverse of soundsoff: a stored 0 shows Sounds checked.
  sounds_->setChecked(loaded_.soundsoff == 0);
  credUi_->setChecked(loaded_.credui != 0);
}

QLineEdit* SettingsDialog::NumberEdit(const char* objectName) {
  auto* edit = new QLineEdit(this);
  edit->setObjectName(QString::fromLatin1(objectName));
  // The validator admits only whole numbers from 0 to INT_MAX, so negative values cannot be
  // entered.
  edit->setValidator(new QIntValidator(0, INT_MAX, edit));
  return edit;
}

void SettingsDialog::FillCameras() {
  // Clearing first means a mode change always drops the previous device list and its selection.
  camera_->clear();
  switch (captureMode_->currentIndex()) {
    case 0:
      for (const auto& device : capture::DirectShowDevices()) {
        camera_->addItem(QString::fromStdString(device.friendly_name));
      }
      break;
    case 1:
      for (const auto& device : capture::MediaFoundationDevices()) {
        camera_->addItem(QString::fromStdString(device.friendly_name));
      }
      break;
    // OpenCV and Simulation offer a single fixed entry; a mode with no selection (-1) leaves the
    // list empty.
    case 2: camera_->addItem(tr("First Camera")); break;
    case 3: camera_->addItem(tr("Simulation")); break;
    default: break;
  }
  // A non-empty list always starts on its first device, so switching modes resets the camera to
  // index 0.
  camera_->setCurrentIndex(camera_->count() > 0 ? 0 : -1);
}

config::ConfigSettings SettingsDialog::Entered() const {
  config::ConfigSettings entered;
  // A list without a selection keeps what is stored: no device list, or none plugged in yet.
  entered.camera1 = captureMode_->currentIndex() >= 0 ? captureMode_->currentIndex() : loaded_.camera1;
  entered.camera2 = camera_->currentIndex() >= 0 ? camera_->currentIndex() : loaded_.camera2;
  entered.method = method_->currentIndex() >= 0 ? method_->currentIndex() : loaded_.method;
  entered.confidencetext = confidenceTest_->isChecked() ? 1 : 0;
  // Inverted back: a checked Sounds box stores soundsoff 0.
  entered.soundsoff = sounds_->isChecked() ? 0 : 1;
  entered.credui = credUi_->isChecked() ? 1 : 0;
  entered.threshold = Number(threshold_);
  entered.shots = Number(shots_);
  entered.sim = Number(sim_);
  entered.c1 = Number(confidence_[0]);
  entered.c2 = Number(confidence_[1]);
  entered.c3 = Number(confidence_[2]);
  return entered;
}

// The settings and the training they steer are saved as one change.
void SettingsDialog::accept() {
  const config::ConfigSettings entered = Entered();
  accounts::ChangeOutcome outcome;
  // outcome is filled inside the closure and read after RunWithProgress returns.
  RunWithProgress(this, tr("Saving the settings and training the recognisers..."), [&] {
    config::ConfigurationTransaction transaction;
    // A transaction that failed to open reports kNotOpen with its own message and stores nothing.
    if (!transaction.Ok()) {
      outcome.result = accounts::ChangeResult::kNotOpen;
      outcome.message = transaction.Outcome().message;
      return;
    }
    xml::XMLDocument& document = transaction.Document();
    config::StoreConfigSettings(document, entered);
    // Example: method is stored blank, the list opened on 4 (Face embeddings), and OK is pressed
    // with the list unchanged. StoreConfigSettings writes 4, and this step sets the variable back
    // to blank. Choosing any other entry keeps the number.
    if (methodBlank_ && entered.method == shownMethod_) {
      config::ConfigElement(document).FindVariable(config::InfoOf(config::Setting::kMethod).name, true)
          ->SetValue("");
    }
    outcome = accounts::TrainAndSave(transaction);
  });
  // On failure the error is shown and the dialog stays open with the user's entries.
  if (!outcome.Ok()) {
    ShowError(this, QString::fromStdString(outcome.message));
    return;
  }
  QDialog::accept();
}

}  // namespace orvane::app
