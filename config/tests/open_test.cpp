/*
 * Drives opening, saving and transactions of the configuration through a temporary system root
 * from TempRoot. Each test checks the folder and file modes on disk, the exact bytes written, and
 * the backup kept beside the file. It also checks how damaged files, failed writes, the writers'
 * lock and folders others control are handled. The configuration state lives for the whole
 * process, so each test reopens it before relying on it.
 */
#include <orvane/config/config.hpp>
#include <orvane/test_support/file_size_limit.hpp>

#include "temp_root.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orvane::config;
namespace xml = orvane::xml;
using orvane::config::testing::TempRoot;

namespace {

// The exact bytes expected of a newly created file: a UTF-8 byte order mark, the XML declaration,
// CRLF and an empty root element e.
constexpr char kFirstStart[] =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\r\n<e />";

// EXPECT_EQ, not ASSERT, so a failed stat is reported and the all-zero struct is returned, and the
// checks on its mode then fail too.
struct stat StatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

using OpenConfigurationTest = TempRoot;

}  // namespace

TEST_F(OpenConfigurationTest, FirstStartCreatesPrivateFolderAndMinimalFile) {
  ASSERT_TRUE(OpenConfiguration());
  EXPECT_EQ(ConfigurationFolder(), Folder());
  EXPECT_EQ(ConfigurationFile(), File());

  const struct stat folder = StatOf(Folder());
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  // The mode is masked with 07777 so that only the permission, setuid, setgid and sticky bits are
  // compared.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(folder.st_uid, ::geteuid());

  EXPECT_EQ(StatOf(File()).st_mode & 07777, 0600u);
  // The file did not exist, so opening took the writers' lock, loaded the empty document and saved
  // it with mode 0600.
  EXPECT_EQ(ReadAll(File()), kFirstStart);
}

TEST_F(OpenConfigurationTest, ExistingFolderAndFileAreUsedAsTheyAre) {
  fs::create_directories(Folder());
  fs::permissions(Folder(), fs::perms(0750));
  WriteAll(File(),
           "<e><users><u u=\"alice\"/></users><custom keep=\"yes\"><!--note--></custom></e>");
  fs::permissions(File(), fs::perms(0640));

  const std::string before = ReadAll(File());

  const OpenOutcome outcome = OpenConfigurationWithOutcome();
  ASSERT_TRUE(outcome.opened) << outcome.message;
  // Opening an existing file goes straight to LoadDocument, so the folder mode 0750 is left alone.
  EXPECT_EQ(StatOf(Folder()).st_mode & 07777, 0750u);
  EXPECT_EQ(AccountCount(ConfigurationDocument()), 1u);
  // Opening only reads.
  EXPECT_EQ(ReadAll(File()), before);
  EXPECT_EQ(StatOf(File()).st_mode & 07777, 0640u);

  // The next save writes the library's layout with mode 0600, unknown elements kept, and
  // keeps the file it replaced (with its mode) as config.xml.bak.
  ASSERT_TRUE(SaveConfiguration());
  const std::string saved = ReadAll(File());
  EXPECT_TRUE(saved.starts_with("\xEF\xBB\xBF<?xml version=\"1.0\"")) << saved;
  EXPECT_NE(saved.find("<custom keep=\"yes\">\r\n\t<!--note-->\r\n\t</custom>"), std::string::npos)
      << saved;
  EXPECT_EQ(StatOf(File()).st_mode & 07777, 0600u);
  // KeepBackup links the old file under the backup name before the save replaces it, so the backup
  // keeps both the old bytes and the old 0640 mode.
  EXPECT_EQ(ReadAll(Folder() / "config.xml.bak"), before);
  EXPECT_EQ(StatOf(Folder() / "config.xml.bak").st_mode & 07777, 0640u);
}

TEST_F(OpenConfigurationTest, FolderThatCannotBeCreatedGivesFalse) {
  WriteAll(root_ / "var", "a file where a folder should be");
  const OpenOutcome outcome = OpenConfigurationWithOutcome();
  EXPECT_FALSE(outcome.opened);
  // The error comes from PrepareFolder trying to make folders below root_/var, which is a regular
  // file.
  EXPECT_EQ(outcome.folder_error, std::make_error_code(std::errc::not_a_directory));
  EXPECT_FALSE(OpenConfiguration());
  EXPECT_TRUE(fs::is_regular_file(root_ / "var"));
}

TEST_F(OpenConfigurationTest, FileInPlaceOfTheFolderGivesFalse) {
  fs::create_directories(Folder().parent_path());
  WriteAll(Folder(), "not a folder");
  EXPECT_FALSE(OpenConfiguration());
  EXPECT_EQ(ReadAll(Folder()), "not a folder");
}

TEST_F(OpenConfigurationTest, DeletedFileIsWrittenWholeAgainByTheNextSave) {
  ASSERT_TRUE(OpenConfiguration());
  UsersElement(ConfigurationDocument()).AddElement("u")->AddVariable("u", "bob");
  ASSERT_TRUE(SaveConfiguration());
  const std::string before = ReadAll(File());

  fs::remove(File());
  // The document in memory was read whole, so the save writes it again. KeepBackup does nothing,
  // because the lstat of the missing file fails.
  ASSERT_TRUE(SaveConfiguration());
  EXPECT_EQ(ReadAll(File()), before);
  EXPECT_EQ(StatOf(File()).st_mode & 07777, 0600u);
}

// A file that did not read whole is reported and never written over, by opening, by a save
// or by a transaction.
TEST_F(OpenConfigurationTest, DamagedFileIsReportedAndNeverSavedOver) {
  const std::string good = "<e><users><u u=\"alice\"/><u u=\"bob\" disabled=\"1\"/></users></e>";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case is one way that ReadCompletely can fail: a NUL byte, an open quote, a document cut
  // short, and a tag cut off.
  const Case cases[] = {
      {"NUL byte", good.substr(0, 20) + '\0' + good.substr(20)},
      {"unclosed quote", "<e><users><u u=\"alice\"/><u u=\"bob\" disabled=\"1/></users></e>"},
      {"cut short", good.substr(0, good.size() - 9)},
      {"element cut in its tag", good.substr(0, 14)},
  };
  fs::create_directories(Folder());
  for (const Case& c : cases) {
    WriteAll(File(), c.bytes);
    const OpenOutcome outcome = OpenConfigurationWithOutcome();
    EXPECT_FALSE(outcome.opened) << c.name;
    EXPECT_EQ(outcome.problem, OpenProblem::kDamaged) << c.name;
    EXPECT_NE(outcome.message.find(File().string()), std::string::npos) << outcome.message;
    EXPECT_NE(outcome.message.find("config.xml.bak"), std::string::npos) << outcome.message;
    // The failed load left state.whole false, so SaveConfiguration refuses before KeepBackup can
    // run; that is why no backup exists below.
    EXPECT_FALSE(SaveConfiguration()) << c.name;
    {
      // The transaction's own OpenLocked hits the same damaged file, so Ok() is false and its Save
      // refuses.
      ConfigurationTransaction transaction;
      EXPECT_FALSE(transaction.Ok()) << c.name;
      EXPECT_FALSE(transaction.Save()) << c.name;
    }
    EXPECT_EQ(ReadAll(File()), c.bytes) << c.name;
    EXPECT_FALSE(fs::exists(Folder() / "config.xml.bak")) << c.name;
  }
  // Once repaired, it opens and saves again.
  WriteAll(File(), good);
  ASSERT_TRUE(OpenConfiguration());
  EXPECT_TRUE(SaveConfiguration());
}

TEST_F(OpenConfigurationTest, ReopeningReloadsTheSameDocumentObject) {
  ASSERT_TRUE(OpenConfiguration());
  xml::XMLDocument* first = &ConfigurationDocument();
  WriteAll(File(), "<e><users><u u=\"dave\"/><u u=\"erin\"/></users></e>");
  ASSERT_TRUE(OpenConfiguration());
  // LoadDocument move-assigns into the existing document, so pointers and references taken before
  // a reopen stay valid and see the new contents.
  EXPECT_EQ(&ConfigurationDocument(), first);
  EXPECT_EQ(AccountCount(ConfigurationDocument()), 2u);
}

// Failures forced in ways root cannot bypass: a file size limit below the document, and a
// file standing where a folder above config.xml should be.
TEST_F(OpenConfigurationTest, FailedSavesAreReportedAndKeepTheFile) {
  ASSERT_TRUE(OpenConfiguration());
  // A 4096-character attribute makes the saved document larger than the 1024-byte size limit set
  // below.
  UsersElement(ConfigurationDocument()).AddElement("u")->AddVariable("u", std::string(4096, 'x'));
  const std::string before = ReadAll(File());

  bool result = true;
  {
    const orvane::test_support::FileSizeLimit limit(1024);
    ASSERT_TRUE(limit.Active());
    result = SaveConfiguration();
  }
  EXPECT_FALSE(result);
  EXPECT_EQ(ReadAll(File()), before);
  for (const auto& entry : fs::directory_iterator(Folder())) {
    const std::string name = entry.path().filename().string();
    // config.lock is left from the first open, which made the file under the lock, and
    // config.xml.bak from KeepBackup before the failed save.
    EXPECT_TRUE(name == "config.xml" || name == "config.xml.bak" || name == "config.lock") << name;
  }

  // A system root whose var is a file: the folder cannot be made, whoever runs.
  fs::remove_all(root_ / "var");
  WriteAll(root_ / "var", "a file");
  // PrepareFolder fails before any lock is taken, so the outcome is kFolder, not kLock.
  ConfigurationTransaction transaction;
  EXPECT_FALSE(transaction.Ok());
  EXPECT_EQ(transaction.Outcome().problem, OpenProblem::kFolder);
  EXPECT_NE(transaction.Outcome().message.find(Folder().string()), std::string::npos);
}

TEST_F(OpenConfigurationTest, TransactionsHoldTheWritersLockAndClearLeftovers) {
  fs::create_directories(Folder());
  WriteAll(File(), "<e/>");
  // This name is the prefix ".config.xml." plus exactly six characters, so
  // RemoveStaleTemporaryFiles deletes it; "keep-me" has seven and is kept.
  WriteAll(Folder() / ".config.xml.Ab12Cd", "a copy left by a crash");
  WriteAll(Folder() / ".config.xml.keep-me", "not one of ours");
  {
    ConfigurationTransaction transaction;
    ASSERT_TRUE(transaction.Ok()) << transaction.Outcome().message;
    EXPECT_FALSE(fs::exists(Folder() / ".config.xml.Ab12Cd"));
    EXPECT_TRUE(fs::exists(Folder() / ".config.xml.keep-me"));

    // flock locks belong to an open file description, so this second open in the same process
    // conflicts with the transaction's lock.
    const int other = ::open((Folder() / "config.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "another writer must wait";
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(other);
    ASSERT_TRUE(transaction.Save());
  }
  const int other = ::open((Folder() / "config.lock").c_str(), O_RDWR | O_CLOEXEC);
  // The test expects the lock to be free once the transaction's destructor has run.
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "released at the end of the transaction";
  ::close(other);
}

// As root, a folder others could write (or that another user owns) is refused, naming it.
TEST_F(OpenConfigurationTest, RootRefusesFoldersOthersControl) {
  // UntrustedPathReason is expected to object only when running as root, so other users skip this
  // test.
  if (::geteuid() != 0) GTEST_SKIP() << "the checks apply to root only";
  struct Case {
    const char* name;
    fs::path folder;
    fs::perms mode;
    uid_t owner;
  };
  const Case cases[] = {
      {"configuration folder 0777", Folder(), fs::perms(0777), 0},
      {"configuration folder of another user", Folder(), fs::perms(0700), 4321},
      {"folder above writable by the group", Folder().parent_path(), fs::perms(0775), 0},
      {"folder above of another user", root_ / "var", fs::perms(0755), 4321},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_ / "var");
    fs::create_directories(Folder());
    WriteAll(File(), "<e><users><u u=\"mallory\"/></users></e>");
    fs::permissions(c.folder, c.mode);
    // 4321 is just a user id other than root's.
    ASSERT_EQ(::chown(c.folder.c_str(), c.owner, 0), 0);
    const OpenOutcome outcome = OpenConfigurationWithOutcome();
    EXPECT_FALSE(outcome.opened) << c.name;
    EXPECT_EQ(outcome.problem, OpenProblem::kUntrusted) << c.name;
    EXPECT_NE(outcome.message.find(c.folder.string() + " is"), std::string::npos) << outcome.message;
    EXPECT_NE(outcome.message.find("chmod go-w"), std::string::npos) << outcome.message;
    ConfigurationTransaction transaction;
    EXPECT_FALSE(transaction.Ok()) << c.name;
    // LoadConfigurationCopy reports the untrusted path and returns an empty document, so the copy
    // holds no accounts.
    EXPECT_EQ(AccountCount(*LoadConfigurationCopy()), 0u) << c.name << ": the logon module's copy";
  }
  // Root's own folders under a sticky, world-writable /tmp are fine (every test root is one).
  fs::remove_all(root_ / "var");
  EXPECT_TRUE(OpenConfiguration());
}

TEST_F(OpenConfigurationTest, CopiesFollowTheFileAndNeverWrite) {
  // The copy is read without PrepareFolder, so a missing folder gives an empty document and
  // nothing is created.
  EXPECT_EQ(LoadConfigurationCopy()->Serialize(), xml::XMLDocument().Serialize())
      << "no folder yet: an empty document";
  EXPECT_FALSE(fs::exists(Folder()));

  ASSERT_TRUE(OpenConfiguration());
  ConfigElement(ConfigurationDocument()).AddVariable("shots", "5");
  ASSERT_TRUE(SaveConfiguration());

  auto copy = LoadConfigurationCopy();
  EXPECT_EQ(RequiredShots(*copy), 5);
  // Each call returns a new document, separate from the process-wide one.
  EXPECT_NE(copy.get(), &ConfigurationDocument());
  const std::string on_disk = ReadAll(File());
  ReadConfigSettings(*copy);  // creates attributes in the copy only
  EXPECT_EQ(ReadAll(File()), on_disk);
}
