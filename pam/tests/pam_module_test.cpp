// pam_orvane loaded through libpam as sudo or a display manager loads it, under pam_wrapper:
// a private service folder whose stacks are pam_orvane then pam_exec with a script that checks
// the password handed on against pam_matrix's password file (pam_matrix itself always asks),
// accounts registered and trained in a temporary system root, and the
// camera replaced by a picture through the module's camera= argument.
#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <orvane/config/settings.hpp>
#include <orvane/credentials/password_protection.hpp>
#include <orvane/ovp/registration.hpp>
#include <orvane/platform/paths.hpp>
#include <orvane/recognition/face_detector.hpp>
#include <orvane/recognition/models.hpp>
#include <orvane/xml/xml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "pam_test_env.hpp"

namespace orvane::pam {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kYale = fs::path(ORVANE_FACES_DIR) / "yale";
const std::vector<std::string> kPhotos = {"normal",    "happy", "sad",      "sleepy",
                                          "surprised", "wink",  "noglasses"};
constexpr std::string_view kWrongPassword = "not the password";

fs::path Photo(int subject, const std::string& condition) {
  char folder[16];
  std::snprintf(folder, sizeof folder, "subject%02d", subject);
  return kYale / folder / (condition + ".png");
}

// What the conversation saw: the informational texts and the number of password prompts.
struct Conversation {
  std::vector<std::string> infos;
  int prompts = 0;

  [[nodiscard]] std::string All() const {
    std::string all;
    for (const std::string& info : infos) all += "[" + info + "] ";
    return all;
  }

  [[nodiscard]] bool Said(std::string_view part) const {
    for (const std::string& info : infos) {
      if (info.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// Answers every prompt with a wrong password: a stack succeeds only with the password handed on.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  auto* seen = static_cast<Conversation*>(data);
  auto* answers =
      static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const pam_message& message = *messages[i];
    if (message.msg_style == PAM_TEXT_INFO || message.msg_style == PAM_ERROR_MSG) {
      seen->infos.emplace_back(message.msg ? message.msg : "");
    } else {
      ++seen->prompts;
      answers[i].resp = ::strdup(std::string(kWrongPassword).c_str());
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

// pam_wrapper copies the service folder once, when the program starts; services written by a
// test are read from the folder itself.
int Start(const std::string& service, const std::string& user, const pam_conv& conversation,
          pam_handle_t*& handle) {
  return pam_start_confdir(service.c_str(), user.c_str(), &conversation, pamtest::ServiceFolder().c_str(),
                           &handle);
}

struct Outcome {
  int result = PAM_SYSTEM_ERR;
  Conversation conversation;
  Clock::duration took{};
};

Outcome Authenticate(const std::string& service, std::string_view user, const char* rhost = nullptr) {
  Outcome outcome;
  const pam_conv conversation{Converse, &outcome.conversation};
  pam_handle_t* handle = nullptr;
  const std::string name(user);
  if (Start(service, name, conversation, handle) != PAM_SUCCESS) return outcome;
  if (rhost) pam_set_item(handle, PAM_RHOST, rhost);
  const auto start = Clock::now();
  outcome.result = pam_authenticate(handle, 0);
  outcome.took = Clock::now() - start;
  pam_end(handle, outcome.result);
  return outcome;
}

class PamModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(kYale)) return;
    std::string pattern = (fs::temp_directory_path() / "orvane-pam-root-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("ORVANE_SYSROOT", root_.c_str(), 1);
    // The module recognises in a child that reads no ORVANE_* variable, so it finds the
    // face-embedding model where the build or installation keeps it; training here must see
    // the same model (or the same absence of it).
    ::unsetenv("ORVANE_MODEL_DIR");
    fs::create_directories(root_ / "var" / "lib" / "orvane");
    Register();
    // The module must find everything through its arguments, nothing through the environment.
    ::unsetenv("ORVANE_SYSROOT");
    for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) ::unsetenv(name);
    pictures_ = root_ / "pictures";
    fs::create_directories(pictures_);
    cv::imwrite((pictures_ / "dark.png").string(), cv::Mat(240, 320, CV_8UC3, cv::Scalar(3, 3, 3)));
    cv::Mat grey(240, 320, CV_8UC3);
    cv::randu(grey, cv::Scalar(90, 90, 90), cv::Scalar(140, 140, 140));
    cv::imwrite((pictures_ / "no-face.png").string(), grey);
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  void SetUp() override {
    if (!fs::exists(kYale)) GTEST_SKIP() << "face photographs not found at " << kYale;
    ASSERT_FALSE(root_.empty());
    SetConfig("confidencetext", "0");
  }

  // alice (subject 1) and jörg (subject 2) registered for both places; bob (subject 3) disabled.
  static void Register() {
    const fs::path file = root_ / "var" / "lib" / "orvane" / "config.xml";
    xml::XMLDocument document;
    xml::XMLElement& users = config::UsersElement(document);
    struct Account {
      std::string_view name, password;
      int subject;
      const char* disabled;
    };
    for (const Account& account : {Account{pamtest::kUser, pamtest::kPassword, 1, "0"},
                                   Account{pamtest::kUnicodeUser, pamtest::kUnicodePassword, 2, "0"},
                                   Account{pamtest::kDisabledUser, pamtest::kDisabledPassword, 3, "1"}}) {
      auto u = users.AddElement("u");
      u->AddVariable("u", std::string(account.name));
      u->AddVariable("d", "");
      const auto blob = credentials::ProtectPassword(xml::Utf8ToWide(account.password));
      ASSERT_TRUE(blob.has_value());
      xml::XMLVariable p("p");
      p.SetBinaryValue(*blob);
      u->AddVariable("p", p.GetValue());
      u->AddVariable("disabled", account.disabled);
      u->AddVariable("application", "2");
      u->AddVariable("failed", "0");
      auto bitmaps = u->AddElement("bitmaps");
      for (const std::string& condition : kPhotos) {
        const auto face =
            recognition::DetectFace(recognition::LoadGrayscaleImage(Photo(account.subject, condition)));
        if (face)
          bitmaps->AddElement("b")->AddContent("")->SetBinaryValue(recognition::EncodeFaceImage(*face));
      }
    }
    config::InstallElement(document).AddVariable("mode", "0");
    document.GetRootElement().AddElement(xml::XMLElement("<config credui=\"1\" pamlogon=\"face-logon\"/>"));
    ASSERT_EQ(document.Save(file), xml::XML_OK);
    xml::XMLDocument saved(file);
    ASSERT_TRUE(recognition::TrainRecognizers(saved).saved);
    ASSERT_TRUE(ovp::InstallProvider());
  }

  // Reads the password pam_exec writes (ended by NUL) and compares it with the user's line in
  // pam_matrix's password file ("user:password:service").
  static fs::path CheckScript() {
    const fs::path script = pamtest::ServiceFolder() / "check-password";
    if (!fs::exists(script)) {
      std::ofstream(script) << "#!/bin/bash\nIFS= read -r -d '' token\n"
                               "expected=$(grep -m1 \"^$PAM_USER:\" '"
                            << (pamtest::ServiceFolder() / "passdb").string()
                            << "' | cut -d: -f2)\n[ -n \"$token\" ] && [ \"$token\" = \"$expected\" ]\n";
      fs::permissions(script, fs::perms::owner_all);
    }
    return script;
  }

  static void SetConfig(const std::string& name, const std::string& value) {
    const fs::path file = root_ / "var" / "lib" / "orvane" / "config.xml";
    xml::XMLDocument document(file);
    config::ConfigElement(document).FindVariable(name, true)->SetValue(value);
    ASSERT_EQ(document.Save(file), xml::XML_OK);
  }

  // A service: pam_orvane with these arguments, then (unless alone) pam_exec, which takes the
  // password handed on, or asks for one when there is none, and checks it with a script.
  static void WriteService(const std::string& name, const std::string& arguments, bool alone = false) {
    const std::string orvane =
        std::string(ORVANE_PAM_MODULE) + " sysroot=" + root_.string() + " " + arguments;
    std::string stack = (alone ? "auth required " : "auth optional ") + orvane + "\n";
    if (!alone) stack += "auth required pam_exec.so expose_authtok quiet " + CheckScript().string() + "\n";
    std::ofstream(pamtest::ServiceFolder() / name, std::ios::trunc) << stack;
  }

  static std::string Camera(int subject, const char* condition = "normal") {
    return "camera=" + Photo(subject, condition).string();
  }

  static inline fs::path root_;
  static inline fs::path pictures_;
};

TEST_F(PamModule, TheRegisteredFaceOfTheUserHandsItsPasswordToTheStack) {
  // "face-logon" is a logon screen by the setting, "face-dialog" a credential dialog.
  for (const char* service : {"face-logon", "face-dialog"}) {
    WriteService(service, Camera(1) + " timeout=20");
    const Outcome outcome = Authenticate(service, pamtest::kUser);
    EXPECT_EQ(outcome.result, PAM_SUCCESS) << service << ": " << outcome.conversation.All();
    EXPECT_EQ(outcome.conversation.prompts, 0) << service << ": pam_matrix had to ask for the password";
    EXPECT_TRUE(outcome.conversation.Said("Looking for your face")) << service;
    EXPECT_TRUE(outcome.conversation.Said("Face recognised")) << service;
  }
  // A non-ASCII name and password travel intact.
  WriteService("face-dialog", Camera(2, "happy") + " timeout=20");
  const Outcome joerg = Authenticate("face-dialog", pamtest::kUnicodeUser);
  EXPECT_EQ(joerg.result, PAM_SUCCESS) << joerg.conversation.All();
  EXPECT_EQ(joerg.conversation.prompts, 0);
}

TEST_F(PamModule, EveryOtherCaseFallsThroughToThePassword) {
  struct Case {
    const char* name;
    std::string arguments;
    std::string_view user;
    const char* rhost;
    int alone;         // what pam_orvane alone returns
    const char* said;  // a part of what the person is told
  };
  const std::string stranger = "camera=" + Photo(7, "normal").string();
  const Case cases[] = {
      {"another registered account", Camera(2) + " timeout=20", pamtest::kUser, nullptr, PAM_AUTH_ERR,
       "not recognised as alice"},
      {"a disabled account", Camera(3) + " timeout=3", pamtest::kDisabledUser, nullptr, PAM_AUTHINFO_UNAVAIL,
       "disabled"},
      {"an account not registered", Camera(1) + " timeout=3", pamtest::kLoginUser, nullptr,
       PAM_AUTHINFO_UNAVAIL, "not registered"},
      {"a remote session", Camera(1) + " timeout=3", pamtest::kUser, "203.0.113.9", PAM_AUTHINFO_UNAVAIL,
       "remote session"},
      {"no camera", "camera=/dev/video-none timeout=3", pamtest::kUser, nullptr, PAM_AUTHINFO_UNAVAIL,
       "no camera"},
      {"dark frames", "camera=" + (pictures_ / "dark.png").string() + " timeout=3", pamtest::kUser, nullptr,
       PAM_AUTHINFO_UNAVAIL, "darkness"},
      {"no face in time", "camera=" + (pictures_ / "no-face.png").string() + " timeout=2", pamtest::kUser,
       nullptr, PAM_AUTH_ERR, "Face not recognised"},
      {"a bad argument", Camera(1) + " timeout=forever", pamtest::kUser, nullptr, PAM_AUTHINFO_UNAVAIL,
       "not set up correctly"},
  };
  for (const Case& c : cases) {
    WriteService("face-only", c.arguments, true);
    const Outcome alone = Authenticate("face-only", c.user, c.rhost);
    EXPECT_EQ(alone.result, c.alone) << c.name << ": " << pam_strerror(nullptr, alone.result);
    EXPECT_TRUE(alone.conversation.Said(c.said)) << c.name << ": " << alone.conversation.All();
    // The whole stack asks for the password, which is wrong here.
    WriteService("face-dialog", c.arguments);
    const Outcome stack = Authenticate("face-dialog", c.user, c.rhost);
    EXPECT_NE(stack.result, PAM_SUCCESS) << c.name;
    EXPECT_EQ(stack.conversation.prompts, 1) << c.name;
  }
}

TEST_F(PamModule, AStrangerIsRefusedWithinTheTimeLimit) {
  // Confidence test on with a strict LBPH threshold: settings under which the acceptance rule
  // refuses strangers.
  SetConfig("confidencetext", "1");
  SetConfig("c3", "60");
  WriteService("face-only", "camera=" + Photo(7, "normal").string() + " timeout=3", true);
  const Outcome outcome = Authenticate("face-only", pamtest::kUser);
  SetConfig("c3", "0");
  EXPECT_EQ(outcome.result, PAM_AUTH_ERR);
  // The watch ends at its limit; loading and unloading the module come on top.
  EXPECT_LT(outcome.took, std::chrono::seconds(3 + 5));
}

TEST_F(PamModule, AWatchThatHangsIsStoppedAndContained) {
  // Reading a picture from a FIFO that nobody writes blocks the child for good.
  const fs::path fifo = pictures_ / "hang.png";
  if (!fs::exists(fifo)) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }
  WriteService("face-only", "camera=" + fifo.string() + " timeout=1", true);
  const Outcome outcome = Authenticate("face-only", pamtest::kUser);
  EXPECT_EQ(outcome.result, PAM_AUTHINFO_UNAVAIL);
  EXPECT_TRUE(outcome.conversation.Said("Face logon failed")) << outcome.conversation.All();
  EXPECT_LT(outcome.took, std::chrono::seconds(1 + 5 + 2));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // the child was killed and reaped
}

TEST_F(PamModule, TheOtherEntryPointsAnswerAsAnAuthenticationModule) {
  std::ofstream(pamtest::ServiceFolder() / "face-entry", std::ios::trunc)
      << "auth required " ORVANE_PAM_MODULE "\naccount required " ORVANE_PAM_MODULE
         "\nsession required " ORVANE_PAM_MODULE "\npassword required " ORVANE_PAM_MODULE "\n";
  Conversation seen;
  const pam_conv conversation{Converse, &seen};
  pam_handle_t* handle = nullptr;
  ASSERT_EQ(Start("face-entry", "alice", conversation, handle), PAM_SUCCESS);
  EXPECT_EQ(pam_setcred(handle, PAM_ESTABLISH_CRED), PAM_SUCCESS);
  // PAM_IGNORE from the only module of a stack reads as a failure of that stack.
  EXPECT_NE(pam_acct_mgmt(handle, 0), PAM_SUCCESS);
  EXPECT_NE(pam_open_session(handle, 0), PAM_SUCCESS);
  EXPECT_NE(pam_chauthtok(handle, 0), PAM_SUCCESS);
  pam_end(handle, PAM_SUCCESS);
}

std::size_t Entries(const fs::path& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}

TEST_F(PamModule, RepeatedAuthenticationsLeaveNothingBehind) {
  WriteService("face-logon", Camera(1) + " timeout=20");
  ASSERT_EQ(Authenticate("face-logon", pamtest::kUser).result, PAM_SUCCESS);  // libraries loaded once
  const std::size_t threads = Entries("/proc/self/task");
  const std::size_t descriptors = Entries("/proc/self/fd");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Authenticate("face-logon", pamtest::kUser).result, PAM_SUCCESS) << i;
  }
  WriteService("face-only", "camera=" + (pictures_ / "no-face.png").string() + " timeout=1", true);
  EXPECT_EQ(Authenticate("face-only", pamtest::kUser).result, PAM_AUTH_ERR);
  EXPECT_EQ(Entries("/proc/self/task"), threads);
  EXPECT_EQ(Entries("/proc/self/fd"), descriptors);
  // No child left running or unreaped, and no temporary folder left in the configuration folder.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  for (const auto& entry : fs::directory_iterator(root_ / "var" / "lib" / "orvane")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("pam-")) << entry.path();
  }
}

// What this process writes to its standard error while the object lives, where pam_wrapper
// writes the lines the module logs (pam_syslog) instead of sending them to the system log.
class CapturedStandardError {
 public:
  explicit CapturedStandardError(const fs::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved_ >= 0 && fd >= 0) ::dup2(fd, STDERR_FILENO);
    if (fd >= 0) ::close(fd);
  }
  ~CapturedStandardError() { Restore(); }
  CapturedStandardError(const CapturedStandardError&) = delete;
  CapturedStandardError& operator=(const CapturedStandardError&) = delete;

  // Ends the capture and returns what was written.
  std::string Text() {
    Restore();
    std::ostringstream text;
    text << std::ifstream(file_).rdbuf();
    return text.str();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  fs::path file_;
  int saved_ = -1;
};

// The watch's child seen from the inside: a probe stands in for the logon module. Needs no
// face photographs.
class PamWatchChild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "orvane-pam-child-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("ORVANE_SYSROOT", root_.c_str(), 1);
    const fs::path folder = root_ / "var" / "lib" / "orvane";
    fs::create_directories(folder);
    xml::XMLDocument document;
    auto u = config::UsersElement(document).AddElement("u");
    u->AddVariable("u", std::string(pamtest::kUser));
    u->AddVariable("d", "");
    const auto blob = credentials::ProtectPassword(xml::Utf8ToWide(pamtest::kPassword));
    ASSERT_TRUE(blob.has_value());
    xml::XMLVariable p("p");
    p.SetBinaryValue(*blob);
    u->AddVariable("p", p.GetValue());
    u->AddVariable("disabled", "0");
    u->AddVariable("application", "2");
    config::InstallElement(document).AddVariable("mode", "0");
    document.GetRootElement().AddElement(xml::XMLElement("<config credui=\"1\"/>"));
    ASSERT_EQ(document.Save(folder / "config.xml"), xml::XML_OK);
    ASSERT_TRUE(ovp::InstallProvider());
    fs::copy_file(ORVANE_PAM_PROBE_MODULE, ovp::InstalledModulePath(), fs::copy_options::overwrite_existing);
    ::unsetenv("ORVANE_SYSROOT");
    cv::Mat grey(240, 320, CV_8UC3);
    cv::randu(grey, cv::Scalar(90, 90, 90), cv::Scalar(140, 140, 140));
    camera_ = root_ / "grey.png";
    cv::imwrite(camera_.string(), grey);
    std::ofstream(pamtest::ServiceFolder() / "face-probe", std::ios::trunc)
        << "auth required " ORVANE_PAM_MODULE " sysroot=" << root_.string() << " camera=" << camera_.string()
        << " timeout=20\n";
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // What the probe does once the child has loaded it: "segv", "kill" or "none".
  static void ProbeAction(const std::string& action) {
    std::ofstream(root_ / "probe-action", std::ios::trunc) << action << '\n';
    fs::remove(root_ / "probe-fds");
  }

  // The child's open descriptors as the probe saw them: number and target.
  static std::vector<std::pair<int, std::string>> ChildDescriptors() {
    std::vector<std::pair<int, std::string>> descriptors;
    std::ifstream in(root_ / "probe-fds");
    int fd = -1;
    std::string target;
    while (in >> fd && std::getline(in >> std::ws, target)) descriptors.emplace_back(fd, target);
    return descriptors;
  }

  static inline fs::path root_;
  static inline fs::path camera_;
};

TEST_F(PamWatchChild, KeepsNoneOfTheCallersDescriptors) {
  // A file and a connection the caller holds open (a display manager's socket, sudo's files).
  const fs::path file = root_ / "caller-file";
  std::ofstream(file) << "the caller's\n";
  const int callerFile = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(callerFile, 0);
  int connection[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, connection), 0);
  struct stat socketInfo {};
  ASSERT_EQ(::fstat(connection[0], &socketInfo), 0);
  const std::string socketTarget = "socket:[" + std::to_string(socketInfo.st_ino) + "]";

  ProbeAction("none");
  const Outcome outcome = Authenticate("face-probe", pamtest::kUser);
  ::close(callerFile);
  ::close(connection[0]);
  ::close(connection[1]);
  EXPECT_EQ(outcome.result, PAM_AUTHINFO_UNAVAIL) << outcome.conversation.All();

  const auto descriptors = ChildDescriptors();
  ASSERT_FALSE(descriptors.empty()) << "the probe did not run in the child";
  bool resultPipe = false;
  for (const auto& [fd, target] : descriptors) {
    SCOPED_TRACE("descriptor " + std::to_string(fd) + " -> " + target);
    EXPECT_NE(target, file.string());
    EXPECT_NE(target, socketTarget);
    if (fd == 3) resultPipe = target.starts_with("pipe:");
  }
  EXPECT_TRUE(resultPipe) << "the result pipe is descriptor 3";
}

TEST_F(PamWatchChild, AChildThatDiesOfASignalIsAFailureToDecide) {
  const struct {
    const char* action;
    int signal;
  } cases[] = {{"segv", SIGSEGV}, {"kill", SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    ProbeAction(c.action);
    CapturedStandardError log(root_ / "stderr.txt");
    const Outcome outcome = Authenticate("face-probe", pamtest::kUser);
    const std::string logged = log.Text();
    EXPECT_EQ(outcome.result, PAM_AUTHINFO_UNAVAIL) << outcome.conversation.All();
    EXPECT_TRUE(outcome.conversation.Said("Face logon failed")) << outcome.conversation.All();
    // At once, not after the 20 s the watch may take.
    EXPECT_LT(outcome.took, std::chrono::seconds(10));
    const std::string expected = "failed for alice: the watch died of signal " + std::to_string(c.signal);
    EXPECT_NE(logged.find(expected), std::string::npos) << "the log does not say \"" << expected << "\":\n"
                                                         << logged;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the child was reaped";
  }
}

}  // namespace
}  // namespace orvane::pam
