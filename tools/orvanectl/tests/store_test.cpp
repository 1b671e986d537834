// The configuration store under the real orvanectl: two writers at once, a save that fails,
// a second registration of the same account, a damaged file and a folder root must not trust.
#include "orvanectl_runner.hpp"

#include <orvane/config/config.hpp>
#include <orvane/test_support/file_size_limit.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace xml = orvane::xml;
namespace config = orvane::config;

namespace {

using orvane::orvanectl_test::ReadAll;
using orvane::orvanectl_test::Result;

class Store : public orvane::orvanectl_test::OrvanectlTest {
 protected:
  fs::path Folder() const { return root_ / "var/lib/orvane"; }
  fs::path File() const { return Folder() / "config.xml"; }

  static bool HaveFaces() { return fs::is_directory(fs::path(ORVANE_FACES_DIR) / "yale"); }

  // Every account gets the domain "host", so stored keys have the form host\name.
  Result AddUser(const std::string& name, const std::string& subject) const {
    std::vector<std::string> args = {"user", "add", "--name", name, "--domain", "host", "--photo"};
    const fs::path folder = fs::path(ORVANE_FACES_DIR) / "yale" / subject;
    for (const char* picture : {"happy", "sad", "normal"}) {
      args.push_back((folder / (std::string(picture) + ".png")).string());
    }
    return Run(args);
  }

  // The user of each account element in config.xml, in stored order.
  std::vector<std::string> StoredUsers() const {
    xml::XMLDocument document(File());
    std::vector<std::string> users;
    for (const auto& account : config::UsersElement(document).GetChildren()) {
      users.push_back(config::ReadAccount(*account).user);
    }
    return users;
  }
};

}  // namespace

TEST_F(Store, TwoAddsAtOnceAreBothStored) {
  if (!HaveFaces()) GTEST_SKIP() << "Yale face photographs not found in " << ORVANE_FACES_DIR;
  ASSERT_EQ(Run({"init"}).exit_code, 0);
  Result alice;
  Result bob;
  // Two orvanectl processes run at the same time after init; if one save overwrote the other, an
  // account would be missing.
  std::thread first([&] { alice = AddUser("alice", "subject01"); });
  std::thread second([&] { bob = AddUser("bob", "subject02"); });
  first.join();
  second.join();
  ASSERT_EQ(alice.exit_code, 0) << alice.err;
  ASSERT_EQ(bob.exit_code, 0) << bob.err;
  std::vector<std::string> users = StoredUsers();
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"alice", "bob"}));
  // Whichever process got account 1, the other must report account 2.
  const bool aliceFirst = alice.out.find("Added account 1 ") != std::string::npos;
  EXPECT_NE((aliceFirst ? bob : alice).out.find("Added account 2 "), std::string::npos)
      << alice.out << bob.out;
}

// One save after training: when it fails nothing is stored, so a retry adds the account once;
// registering the same account again is refused.
TEST_F(Store, AnAddWhoseSaveFailsStoresNothing) {
  if (!HaveFaces()) GTEST_SKIP() << "Yale face photographs not found in " << ORVANE_FACES_DIR;
  ASSERT_EQ(AddUser("alice", "subject01").exit_code, 0);
  const std::string before = ReadAll(File());

  // The new file (with bob and models of both) is larger than the limit; root cannot bypass it.
  Result failed;
  {
    // The limit is the current size plus 4096 bytes and lasts only for this block, so the retry
    // below runs without it.
    const orvane::test_support::FileSizeLimit limit(before.size() + 4096);  // orvanectl inherits it
    ASSERT_TRUE(limit.Active());
    failed = AddUser("bob", "subject02");
  }
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("could not write " + File().string()), std::string::npos) << failed.err;
  EXPECT_EQ(failed.out.find("Added"), std::string::npos) << failed.out;
  // The failed add leaves config.xml byte for byte as it was.
  EXPECT_EQ(ReadAll(File()), before);

  const Result retry = AddUser("bob", "subject02");
  ASSERT_EQ(retry.exit_code, 0) << retry.err;
  // The retry still gets position 2, so the failed attempt left no partial account.
  EXPECT_NE(retry.out.find("Added account 2 \"bob\""), std::string::npos) << retry.out;

  // BOB differs from bob only in letter case, yet it is refused with exit 2, and the message names
  // host\BOB (a single backslash in the output).
  const Result again = AddUser("BOB", "subject03");
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_NE(again.err.find("account 2 is already registered for host\\BOB"), std::string::npos)
      << again.err;
  EXPECT_EQ(StoredUsers(), (std::vector<std::string>{"alice", "bob"}));
  // The file replaced by the last save is kept, with the same mode, and nothing else is left.
  EXPECT_TRUE(fs::exists(Folder() / "config.xml.bak"));
  // The saved file keeps mode 0600, owner read and write only.
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& entry : fs::directory_iterator(Folder())) {
    // No name starting with a dot may remain, i.e. no hidden temporary file.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }

  // A removal saves models that name the new list: one account, bob, at label 1.
  ASSERT_EQ(Run({"user", "remove", "1"}).exit_code, 0);
  xml::XMLDocument document(File());
  ASSERT_FALSE(config::TrainElement(document).GetChildren().empty());
  for (const auto& model : config::TrainElement(document).GetChildren()) {
    // Each model's accounts value must be 16 characters long, the length of one key.
    EXPECT_EQ(model->GetVariableValue("accounts").size(), 16u) << "one account key";
  }
}

TEST_F(Store, ADamagedFileIsReportedAndNeverRewritten) {
  fs::create_directories(Folder());
  // A valid file with two accounts and one setting, which both cases below corrupt.
  const std::string good =
      "<e><users><u u=\"alice\" disabled=\"0\"/><u u=\"bob\" disabled=\"1\"/></users>"
      "<config shots=\"3\"/></e>";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first case puts a NUL byte at offset 30; the second leaves bob's disabled value unquoted
  // to the end.
  const Case cases[] = {
      {"NUL byte", good.substr(0, 30) + '\0' + good.substr(30)},
      {"unclosed quote", "<e><users><u u=\"alice\"/><u u=\"bob\" disabled=\"1/></users></e>"},
  };
  for (const Case& c : cases) {
    // Binary mode makes sure the NUL byte is written as it is.
    std::ofstream(File(), std::ios::binary | std::ios::trunc) << c.bytes;
    // Read and write commands alike must fail with exit 1, report the file as damaged, and leave
    // its bytes untouched.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"user", "list"}, {"settings"}, {"settings", "set", "shots", "4"},
          {"user", "remove", "1"}, {"train"}}) {
      const Result r = Run(command);
      EXPECT_EQ(r.exit_code, 1) << c.name << ": " << command.back();
      EXPECT_NE(r.err.find(File().string() + " is damaged"), std::string::npos) << r.err;
      EXPECT_EQ(ReadAll(File()), c.bytes) << c.name << ": " << command.back();
    }
  }
}

TEST_F(Store, ReadOnlyCommandsWriteNothing) {
  // This creates the file; the three commands below must then change neither its bytes nor its
  // modification time, not even init on an existing file.
  ASSERT_EQ(Run({"settings", "set", "shots", "4"}).exit_code, 0);
  const fs::file_time_type written = fs::last_write_time(File());
  const std::string before = ReadAll(File());
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"user", "list"}, {"settings"}, {"init"}}) {
    ASSERT_EQ(Run(command).exit_code, 0) << command.back();
  }
  EXPECT_EQ(ReadAll(File()), before);
  EXPECT_EQ(fs::last_write_time(File()), written);
}

TEST_F(Store, RootRefusesAConfigurationFolderOthersCanWrite) {
  // Applies only with effective user id 0.
  if (::geteuid() != 0) GTEST_SKIP() << "the checks apply to root only";
  fs::create_directories(Folder());
  // Mode 0777: group and others can write the folder, so both a reading and a writing command must
  // refuse it.
  fs::permissions(Folder(), fs::perms(0777));
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"user", "list"}, {"settings", "set", "shots", "4"}}) {
    const Result r = Run(command);
    EXPECT_EQ(r.exit_code, 1) << command.back();
    EXPECT_NE(r.err.find(Folder().string() + " is writable by group or others"), std::string::npos)
        << r.err;
  }
  // The refusal comes before any save, so config.xml is never created.
  EXPECT_FALSE(fs::exists(File()));
}
