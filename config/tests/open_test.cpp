#include <orvane/config/config.hpp>

#include "temp_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orvane::config;
namespace xml = orvane::xml;
using orvane::config::testing::TempRoot;

namespace {

constexpr char kFirstStart[] =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\r\n<e />";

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
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(folder.st_uid, ::geteuid());

  EXPECT_EQ(StatOf(File()).st_mode & 07777, 0600u);
  EXPECT_EQ(ReadAll(File()), kFirstStart);
}

TEST_F(OpenConfigurationTest, ExistingFolderAndFileAreUsedAsTheyAre) {
  fs::create_directories(Folder());
  fs::permissions(Folder(), fs::perms(0750));
  WriteAll(File(),
           "<e><users><u u=\"alice\"/></users><custom keep=\"yes\"><!--note--></custom></e>");
  fs::permissions(File(), fs::perms(0640));

  const OpenOutcome outcome = OpenConfigurationWithOutcome();
  ASSERT_TRUE(outcome.opened);
  EXPECT_EQ(outcome.save_result, 0);
  EXPECT_EQ(StatOf(Folder()).st_mode & 07777, 0750u);
  EXPECT_EQ(StatOf(File()).st_mode & 07777, 0640u);
  EXPECT_EQ(AccountCount(ConfigurationDocument()), 1u);

  // Saved at once in the library's layout, unknown elements kept.
  const std::string saved = ReadAll(File());
  EXPECT_TRUE(saved.starts_with("\xEF\xBB\xBF<?xml version=\"1.0\"")) << saved;
  EXPECT_NE(saved.find("<custom keep=\"yes\">\r\n\t<!--note-->\r\n\t</custom>"), std::string::npos)
      << saved;
}

TEST_F(OpenConfigurationTest, FolderThatCannotBeCreatedGivesFalse) {
  WriteAll(root_ / "var", "a file where a folder should be");
  const OpenOutcome outcome = OpenConfigurationWithOutcome();
  EXPECT_FALSE(outcome.opened);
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
  ASSERT_TRUE(SaveConfiguration());
  EXPECT_EQ(ReadAll(File()), before);
  EXPECT_EQ(StatOf(File()).st_mode & 07777, 0600u);
}

TEST_F(OpenConfigurationTest, MalformedFileGivesPartialDocumentAndIsReplaced) {
  fs::create_directories(Folder());
  WriteAll(File(), "<e><users><u u=\"carol\"/><u u=\"broken></users></e>");
  ASSERT_TRUE(OpenConfiguration());
  xml::XMLDocument reread(File());
  EXPECT_EQ(reread.Serialize(), ConfigurationDocument().Serialize());
}

TEST_F(OpenConfigurationTest, ReopeningReloadsTheSameDocumentObject) {
  ASSERT_TRUE(OpenConfiguration());
  xml::XMLDocument* first = &ConfigurationDocument();
  WriteAll(File(), "<e><users><u u=\"dave\"/><u u=\"erin\"/></users></e>");
  ASSERT_TRUE(OpenConfiguration());
  EXPECT_EQ(&ConfigurationDocument(), first);
  EXPECT_EQ(AccountCount(ConfigurationDocument()), 2u);
}

TEST_F(OpenConfigurationTest, UnwritableFileIsReportedByTheOutcome) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  ASSERT_TRUE(OpenConfiguration());
  fs::permissions(Folder(), fs::perms(0500));
  const OpenOutcome outcome = OpenConfigurationWithOutcome();
  fs::permissions(Folder(), fs::perms(0700));
  EXPECT_TRUE(outcome.opened);
  EXPECT_EQ(outcome.save_result, xml::XML_SYNTAX_ERROR);
}

TEST_F(OpenConfigurationTest, CopiesFollowTheFileAndNeverWrite) {
  EXPECT_EQ(LoadConfigurationCopy()->Serialize(), xml::XMLDocument().Serialize())
      << "no folder yet: an empty document";
  EXPECT_FALSE(fs::exists(Folder()));

  ASSERT_TRUE(OpenConfiguration());
  ConfigElement(ConfigurationDocument()).AddVariable("shots", "5");
  ASSERT_TRUE(SaveConfiguration());

  auto copy = LoadConfigurationCopy();
  EXPECT_EQ(RequiredShots(*copy), 5);
  EXPECT_NE(copy.get(), &ConfigurationDocument());
  const std::string on_disk = ReadAll(File());
  ReadConfigSettings(*copy);  // creates attributes in the copy only
  EXPECT_EQ(ReadAll(File()), on_disk);
}
