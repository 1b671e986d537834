/*
 * Renders the application's windows to PNG files. RenderScreenshots points the system root at a
 * private temporary folder and opens a configuration there. It fills that configuration with
 * example accounts and face photographs, then shows the main window and each dialog in turn.
 * Renderer::Save displays a widget, lets pending layout events run and grabs it to a file,
 * remembering whether any write failed; that result becomes the exit code. Dialogs that need a
 * camera read from image files named through the camera environment variable, and WaitFor pumps
 * events until they reach the wanted state or a time limit passes.
 */
#include "screenshots.hpp"

#include "camera_dialog.hpp"
#include "change_support.hpp"
#include "account_picker.hpp"
#include "help.hpp"
#include "install_dialog.hpp"
#include "main_window.hpp"
#include "provider_view.hpp"
#include "ribbon.hpp"
#include "settings_dialog.hpp"
#include "user_editor.hpp"

#include <orvane/accounts/account_changes.hpp>
#include <orvane/capture/capture.hpp>
#include <orvane/config/config.hpp>
#include <orvane/credentials/packed_credentials.hpp>
#include <orvane/ovp/registration.hpp>
#include <orvane/platform/paths.hpp>
#include <orvane/recognition/face_detector.hpp>
#include <orvane/recognition/image_test.hpp>
#include <orvane/recognition/models.hpp>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QListWidget>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace orvane::app {
namespace {

namespace fs = std::filesystem;

fs::path FacesFolder() {
  // A variable that is set but empty counts as unset, so the build's default folder is used.
  if (const char* dir = std::getenv("ORVANE_FACES_DIR"); dir != nullptr && *dir != '\0') return dir;
  return ORVANE_DEFAULT_FACES_DIR;
}

// Face photographs of one Yale subject (none when the folder is absent).
std::vector<Photo> SubjectPhotos(int subject, int count) {
  char name[32];
  std::snprintf(name, sizeof name, "subject%02d", subject);
  const fs::path folder = FacesFolder() / "yale" / name;
  std::vector<Photo> photos;
  std::error_code ec;
  std::vector<fs::path> files;
  // The error_code form of the iterator yields no entries instead of throwing when the folder is
  // missing, which gives an empty result. Sorting makes the choice repeatable, since directory
  // order is unspecified.
  for (const auto& entry : fs::directory_iterator(folder, ec)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    // Files without a detected face are skipped, so fewer than `count` photos come back when the
    // folder runs short.
    if (static_cast<int>(photos.size()) == count) break;
    const auto face = recognition::DetectFace(recognition::LoadGrayscaleImage(file));
    if (face) photos.push_back(recognition::EncodeFaceImage(*face));
  }
  return photos;
}

// Accounts, photographs and settings an administrator might have after a week.
void FillExample() {
  struct Example {
    const char* user;
    int scenario;
    bool disabled;
  };
  const Example examples[] = {{"alice", 0, false}, {"bob", 2, false},
                              {"carol.whitfield-longname", 1, false}, {"dave", 0, true}};
  // Subjects are handed out in order, so alice gets subject 1, bob 2, carol 3 and dave 4. The
  // example camera and the image test use subject 2, to match bob.
  int subject = 1;
  for (const Example& example : examples) {
    credentials::AccountEntry entry;
    entry.credentials = credentials::UserCredentials(u"", QString::fromLatin1(example.user).toStdU16String(),
                                                     u"example");
    entry.scenario = example.scenario;
    entry.disabled = example.disabled;
    config::ConfigurationTransaction transaction;
    // Each account is added in its own transaction. The two callbacks return constant answers:
    // true, and false for any arguments.
    accounts::AddAccount(transaction, {entry, true, SubjectPhotos(subject++, 6)},
                         [] { return true; }, [](auto, auto, auto) { return false; });
  }
  config::ConfigurationTransaction transaction;
  config::ConfigSettings settings = config::ReadConfigSettings(transaction.Document());
  // Capture mode 2 is the third entry of the Settings dialog's mode list, OpenCV.
  settings.camera1 = 2;
  settings.shots = 4;
  settings.c3 = 80;
  config::StoreConfigSettings(transaction.Document(), settings);
  accounts::TrainAndSave(transaction);
}

// The camera for the camera dialog: an endless image sequence of one registered face (bob's),
// or none when the photographs are absent (the dialog then shows why it has no picture).
void UseExampleCamera() {
  const fs::path folder = platform::PrivateTempDir() / "screenshot-camera";
  fs::create_directories(folder);
  const cv::Mat face = cv::imread((FacesFolder() / "yale" / "subject02" / "normal.png").string());
  std::string source = (folder / "missing-camera.png").string();
  // Two identical frames give the loop source a sequence to cycle through. If the photo cannot be
  // read or either write fails, the source stays a file name that was never written.
  if (!face.empty() && cv::imwrite((folder / "frame_00.png").string(), face) &&
      cv::imwrite((folder / "frame_01.png").string(), face)) {
    source = "loop:" + (folder / "frame_%02d.png").string();
  }
  ::setenv(std::string(capture::kCameraEnvironment).c_str(), source.c_str(), 1);
}

// Lets the windows work until `done` says so, at most `milliseconds`.
void WaitFor(const std::function<bool()>& done, int milliseconds) {
  QElapsedTimer clock;
  clock.start();
  // Each round handles up to 20 ms of events and then sleeps 10 ms. On timeout the loop returns
  // without any signal, so callers go on with whatever state the window reached.
  while (!done() && clock.elapsed() < milliseconds) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
}

class Renderer {
 public:
  explicit Renderer(const QString& folder) : folder_(folder) {}

  // `fit`: take the window's own size hint; otherwise keep the size it chose.
  bool Save(QWidget& widget, const QString& name, bool fit = true) {
    widget.show();
    if (fit) widget.adjustSize();
    // A change of the layout (the ribbon collapsing) is laid out by posted events, which may
    // post more of their own.
    for (int round = 0; round < 3; ++round) QApplication::processEvents();
    const QString file = QDir(folder_).filePath(name + QStringLiteral(".png"));
    const bool saved = widget.grab().save(file);
    std::fprintf(stderr, "%s %s\n", saved ? "wrote" : "could not write", qPrintable(file));
    // One failed write makes Ok() false for the rest of the run; later successes do not reset it.
    ok_ = ok_ && saved;
    return saved;
  }
  [[nodiscard]] bool Ok() const { return ok_; }

 private:
  QString folder_;
  bool ok_ = true;
};

// "Test in UI": the credential dialog while the module recognises bob (tiles and progress),
// then the box with what it returned.
void RenderProviderTest(Renderer& renderer, QWidget& window) {
  {
    // This transaction is scoped, so it is saved and released before the provider is installed and
    // the dialog opens.
    config::ConfigurationTransaction transaction;
    config::ConfigSettings settings = config::ReadConfigSettings(transaction.Document());
    settings.credui = 1;
    config::StoreConfigSettings(transaction.Document(), settings);
    if (!transaction.Save()) std::fprintf(stderr, "orvane: the example settings could not be saved\n");
  }
  if (!ovp::InstallProvider()) std::fprintf(stderr, "orvane: the logon module could not be installed\n");
  CredentialDialog dialog({credentials::kCredentialPromptMessage, credentials::kCredentialPromptCaption},
                          &window);
  dialog.show();
  // A picture with an accepted shot or two, before the count is complete.
  WaitFor([&] {
    // Stops once the progress text reports a second shot, or earlier if the dialog has already
    // closed, so a failed recognition still yields a picture.
    return dialog.View()->ProgressText().contains(QStringLiteral("2 of")) || !dialog.isVisible();
  }, 20000);
  renderer.Save(dialog, QStringLiteral("credential-dialog"));
  WaitFor([&] { return !dialog.isVisible(); }, 20000);
  credentials::UserCredentials record;
  const platform::SecretBytes packed = dialog.TakePackedCredentials();
  // Any result other than UnpackResult::Ok makes the box show a fixed note instead of credential
  // text.
  const bool unpacked =
      credentials::UnpackAuthenticationBuffer(packed, record) == credentials::UnpackResult::Ok;
  const QString text = unpacked ? MaskedCredentialsText(record) : QStringLiteral("(no credentials came back)");
  QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Orvane"), text, QMessageBox::Ok, &window);
  renderer.Save(box, QStringLiteral("credential-result"));

  // "Test in Login" without a session to lock: the logon window with its tile, its camera showing
  // nobody (so nothing is logged on).
  const fs::path nobody = platform::PrivateTempDir() / "screenshot-camera" / "nobody.png";
  // Writes a 320x240 uniform grey image (cv::Mat takes rows first) and loops it as the camera, so
  // the logon window is shown nobody.
  cv::imwrite(nobody.string(), cv::Mat(240, 320, CV_8UC3, cv::Scalar(150, 150, 150)));
  ::setenv(std::string(capture::kCameraEnvironment).c_str(), ("loop:" + nobody.string()).c_str(), 1);
  LogonWindow logon(&window);
  logon.show();
  WaitFor([&] { return logon.View()->ProgressText().contains(QStringLiteral("Camera shot 2")); }, 20000);
  renderer.Save(logon, QStringLiteral("logon-window"), false);
  // Rejecting the logon window and waiting until it hides ends it before RenderScreenshots goes on
  // to Help.
  logon.reject();
  WaitFor([&] { return !logon.isVisible(); }, 10000);
}

}  // namespace

int RenderScreenshots(const QString& folder) {
  // Exits with 1 here and below; 0 is returned only when every picture was written.
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "orvane: cannot create %s\n", qPrintable(folder));
    return 1;
  }
  const fs::path root = platform::PrivateTempDir() / "screenshot-root";
  fs::create_directories(root);
  ::setenv("ORVANE_SYSROOT", root.c_str(), 1);
  if (!config::OpenConfiguration()) {
    std::fprintf(stderr, "orvane: cannot create the example configuration\n");
    return 1;
  }
  xml::XMLDocument& document = config::ConfigurationDocument();
  FillExample();

  Renderer renderer(folder);
  Services services;
  services.verify = [](auto, auto, auto) { return true; };
  services.choosePicture = [](QWidget*) { return QString(); };
  services.update.enabled = false;  // pictures, not the network
  MainWindow window(document, services);
  // The window is at least 900 by 420 pixels, and larger when its size hint asks for more.
  window.resize(window.sizeHint().expandedTo(QSize(900, 420)));
  renderer.Save(window, QStringLiteral("main-window"));
  window.RibbonBar()->SetCollapsed(true);
  renderer.Save(window, QStringLiteral("main-window-collapsed"));
  window.RibbonBar()->SetCollapsed(false);

  SettingsDialog settings(document, &window);
  renderer.Save(settings, QStringLiteral("settings"));

  UserEditor editor(document, 0, window.GetServices(), &window);
  if (auto* photos = editor.findChild<QListWidget*>(QStringLiteral("photoList")); photos->count() > 0) {
    // Selects the second photo when there are at least two, otherwise the first; with none the
    // list is left as it is.
    photos->setCurrentRow(1 < photos->count() ? 1 : 0);
  }
  renderer.Save(editor, QStringLiteral("user-editor"));
  UserEditor fresh(document, std::nullopt, window.GetServices(), &window);
  renderer.Save(fresh, QStringLiteral("user-editor-new"));

  AccountPicker picker(&window);
  renderer.Save(picker, QStringLiteral("account-picker"));
  InstallDialog install(document, &window);
  renderer.Save(install, QStringLiteral("install"));

  const fs::path probe = FacesFolder() / "yale" / "subject02" / "normal.png";
  const std::optional<std::string> report = recognition::TestFromImage(document, probe);
  const QString text = report ? ReportAsTable(*report)
                              : QString::fromUtf8(recognition::kNoFaceMessage.data());
  QMessageBox box(report ? QMessageBox::NoIcon : QMessageBox::Critical, QStringLiteral("Orvane"),
                  text, QMessageBox::Ok, &window);
  renderer.Save(box, QStringLiteral("from-image"));

  UseExampleCamera();
  {
    CameraDialog camera(document, nullptr, &window);
    camera.SetInterval(50);
    camera.show();
    WaitFor([&] { return !camera.StatusText().isEmpty(); }, 10000);
    renderer.Save(camera, QStringLiteral("camera-test"), false);
  }
  {
    CaptureRequest request;
    request.wanted = 4;
    CameraDialog capture(document, &request, &window);
    capture.SetInterval(50);
    capture.show();
    // request.wanted asks for 4 shots, but the picture is taken as soon as the first shot appears
    // in request.shots.
    WaitFor([&] { return !request.shots.empty(); }, 10000);
    renderer.Save(capture, QStringLiteral("camera-capture"), false);
  }

  RenderProviderTest(renderer, window);

  ShowHelp(&window);
  // Help is saved only if a widget named helpWindow exists under the main window after ShowHelp.
  if (auto* help = window.findChild<QWidget*>(QStringLiteral("helpWindow"))) {
    renderer.Save(*help, QStringLiteral("help"), false);
  }
  return renderer.Ok() ? 0 : 1;
}

}  // namespace orvane::app
