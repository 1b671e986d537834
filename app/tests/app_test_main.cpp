// The window tests run in one QApplication, headless unless QT_QPA_PLATFORM says otherwise. The
// local account list comes from a small passwd file, set before anything reads it. Logons are
// checked under pam_wrapper against its password file (pam_test_env.hpp), never a real account.
#include "pam_test_env.hpp"

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  if (!orvane::pamtest::EnsurePamWrapper(argv)) return 1;
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::string passwd = (std::filesystem::temp_directory_path() / "orvane-app-passwd-XXXXXX").string();
  const int fd = ::mkstemp(passwd.data());
  if (fd < 0) return 1;
  ::close(fd);
  std::ofstream(passwd) << "root:x:0:0::/root:/bin/sh\n"
                           "alice:x:1000:1000::/home/alice:/bin/sh\n"
                           "bob:x:1001:1001::/home/bob:/bin/sh\n"
                           "daemon:x:1:1::/:/usr/sbin/nologin\n";
  ::setenv("ORVANE_PASSWD_FILE", passwd.c_str(), 1);
  ::setenv("ORVANE_LOGIN_DEFS", "/nonexistent", 1);

  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::filesystem::remove(passwd);
  orvane::pamtest::RemoveServiceFolder();
  return result;
}
