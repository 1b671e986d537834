// Reading and saving files: byte-order marks, UTF-16, NUL bytes, file modes and the atomic
// replacement that keeps the old file when a save fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "orvane/xml/xml.hpp"

#include <orvane/test_support/file_size_limit.hpp>

namespace orvane::xml {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// Each test works in a directory of its own, created with a unique name by mkdtemp and removed
// afterwards, so file names can repeat across tests.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvane-xml-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // A test may leave the directory without write permission, and remove_all would then fail, so
    // owner permissions are restored first; errors are ignored.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }

  static std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void Write(const fs::path& file, std::string_view bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // Load reads them.
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static fs::perms Mode(const fs::path& file) { return fs::status(file).permissions(); }
  // Counting entries shows whether a save left a temporary file behind.
  std::size_t EntriesInDir() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
};

// The values include two-byte and four-byte UTF-8 characters, so the UTF-16 round trip must carry
// a surrogate pair. The comment has position -1, which places it after the root's last child.
XMLDocument Sample() {
  XMLDocument document;
  auto u = document.GetRootElement().FindElement("users", true)->AddElement("u");
  u->AddVariable("u", "J\xC3\xBCrgen \xF0\x9F\x98\x80");
  u->AddVariable("d", "WORKGROUP");
  u->FindElement("bitmaps", true)->AddElement("b")->AddContent("QUJD", 0);
  document.GetRootElement().AddComment("note \xE2\x82\xAC", -1);
  return document;
}

// What Sample() holds, read back (text items gain the writer's line end and indent).
void ExpectSampleContent(XMLDocument& read) {
  auto users = read.GetRootElement().FindElement("users");
  ASSERT_NE(users, nullptr);
  auto u = users->FindElement("u");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->GetVariableValue("u"), "J\xC3\xBCrgen \xF0\x9F\x98\x80");
  EXPECT_EQ(u->GetVariableValue("d"), "WORKGROUP");
  EXPECT_EQ(u->FindElement("bitmaps")->FindElement("b")->GetContent(), "QUJD");
  ASSERT_EQ(read.GetRootElement().GetComments().size(), 1u);
  EXPECT_EQ(read.GetRootElement().GetComments()[0]->GetText(), "note \xE2\x82\xAC");
  // Written after the root's single child "users", so the reader records it at position 1.
  EXPECT_EQ(read.GetRootElement().GetComments()[0]->GetPosition(), 1);
}

TEST_F(Files, Utf8FilesStartWithTheByteOrderMark) {
  const fs::path file = dir_ / "config.xml";
  const XMLDocument document = Sample();
  ASSERT_EQ(document.Save(file), XML_OK);
  // Save writes the UTF-8 byte-order mark followed by exactly what Serialize returns. A newly
  // created file is readable and writable by its owner only.
  EXPECT_EQ(Read(file), "\xEF\xBB\xBF" + document.Serialize());
  EXPECT_EQ(Mode(file) & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  XMLDocument read(file);
  EXPECT_EQ(read.GetFileName(), file);
  ExpectSampleContent(read);
}

TEST_F(Files, Utf16FilesRoundTrip) {
  const fs::path file = dir_ / "wide.xml";
  XMLDocument document = Sample();
  document.GetHeader().GetEncoding().SetValue("UTF-16");
  document.GetHeader().GetVersion().SetValue("1.1");
  ASSERT_EQ(document.Save(file), XML_OK);
  const std::string bytes = Read(file);
  // The string_view literal keeps the embedded NUL bytes. The expected bytes are the FF FE mark
  // followed by "<?xml" in 16-bit little-endian units.
  ASSERT_TRUE(bytes.starts_with("\xFF\xFE<\0?\0x\0m\0l\0"sv)) << bytes.substr(0, 12);
  const std::u16string wide = Utf8ToUtf16(document.Serialize());
  // Two bytes for the mark plus two per unit, with no terminator.
  EXPECT_EQ(bytes.size(), 2 + wide.size() * 2);

  XMLDocument read;
  ASSERT_EQ(read.Load(file), XML_OK);
  EXPECT_EQ(read.GetHeader().GetEncoding().GetValue(), "UTF-16");
  EXPECT_EQ(read.GetHeader().GetVersion().GetValue(), "1.1");
  ExpectSampleContent(read);
}

TEST_F(Files, ReadingVariants) {
  struct Variant {
    std::string bytes;
    std::string rootName;
    std::size_t textSize = 0;
  };
  const std::string large(9 << 20, 'x');  // read into a buffer of its own mapping
  // The cases cover a UTF-16 NUL unit ending the text just as a NUL byte does, and content of the
  // large size being kept in full up to the NUL while the copy after it is ignored.
  const std::vector<Variant> variants = {
      {"<plain/>", "plain"},
      {"\xEF\xBB\xBF<bom/>", "bom"},
      {std::string("<cut/>\0<ignored/>", 17), "cut"},  // the text ends at its first NUL
      {std::string("\xFF\xFE<\0w\0/\0>\0", 10), "w"},
      {std::string("\xFF\xFE<\0w\0/\0>\0\0\0<\0x\0>\0", 18), "w"},
      {"<large>" + large + "</large>", "large", large.size()},
      {"<cut>" + large + std::string("</cut>\0", 7) + large, "cut", large.size()},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.rootName);
    const fs::path file = dir_ / "variant.xml";
    Write(file, v.bytes);
    XMLDocument document;
    EXPECT_EQ(document.Load(file), XML_OK);
    EXPECT_EQ(document.GetRootElement().GetName(), v.rootName);
    EXPECT_EQ(document.GetRootElement().GetContent().size(), v.textSize);
  }
}

// A missing file leaves the default document but keeps the name it was given. A failed Load does
// not change the stored name either.
TEST_F(Files, MissingOrUnreadableFilesGiveTheEmptyDocument) {
  const fs::path missing = dir_ / "missing.xml";
  XMLDocument document(missing);
  EXPECT_EQ(document.GetFileName(), missing);
  EXPECT_EQ(document.Serialize(), XMLDocument().Serialize());
  EXPECT_EQ(document.Load(missing), XML_SYNTAX_ERROR);
  EXPECT_EQ(document.Load(dir_), XML_SYNTAX_ERROR);  // a folder
  EXPECT_EQ(document.GetFileName(), missing);
  // Saving creates it.
  ASSERT_EQ(document.Save(), XML_OK);
  EXPECT_TRUE(fs::exists(missing));
  // A document built without a name has nowhere to save to.
  EXPECT_EQ(XMLDocument().Save(), XML_SYNTAX_ERROR);  // no file name
}

// Saving under another path does not rename the document and does not create its own file.
TEST_F(Files, SaveToAnotherFileKeepsTheOwnName) {
  const fs::path own = dir_ / "own.xml";
  const fs::path other = dir_ / "other.xml";
  XMLDocument document(own);
  ASSERT_EQ(document.Save(other), XML_OK);
  EXPECT_EQ(document.GetFileName(), own);
  EXPECT_FALSE(fs::exists(own));
}

// The existing mode, including the group and other read bits, carries over to the replaced file.
// One entry means that no temporary file remains.
TEST_F(Files, AnExistingFileKeepsItsMode) {
  const fs::path file = dir_ / "shared.xml";
  Write(file, "<old/>");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  ASSERT_EQ(Sample().Save(file), XML_OK);
  EXPECT_EQ(Mode(file) & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(EntriesInDir(), 1u);
}

TEST_F(Files, FailedSavesKeepTheOldFile) {
  const fs::path file = dir_ / "config.xml";
  const std::string old = "\xEF\xBB\xBF<old/>";
  Write(file, old);
  const XMLDocument document = Sample();

  // A folder that does not exist.
  EXPECT_EQ(document.Save(dir_ / "no-such-folder" / "config.xml"), XML_SYNTAX_ERROR);
  // A failed save does not create missing folders on the way.
  EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
  // A folder in the place of the file.
  fs::create_directory(dir_ / "folder.xml");
  EXPECT_EQ(document.Save(dir_ / "folder.xml"), XML_SYNTAX_ERROR);
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.xml"));

  // A write that falls short (the file size limit is lower than the document).
  int result = XML_OK;
  {
    // The ASSERT stops the test if the limit could not be applied, because the save would then
    // succeed and this check would prove nothing.
    const test_support::FileSizeLimit limit(16);
    ASSERT_TRUE(limit.Active());
    result = document.Save(file);
  }
  EXPECT_EQ(result, XML_SYNTAX_ERROR);
  EXPECT_EQ(Read(file), old);
  EXPECT_EQ(EntriesInDir(), 2u);  // config.xml and folder.xml: no temporary file left over

  // A folder that cannot be written (root may write anywhere, so only as another user).
  if (::geteuid() != 0) {
    // Without write permission on the directory, no file can be created or renamed in it.
    // Permissions are restored before the later save and before the removal in TearDown.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(document.Save(file), XML_SYNTAX_ERROR);
    fs::permissions(dir_, fs::perms::owner_all);
    EXPECT_EQ(Read(file), old);
  }

  // And a save that can succeed replaces it.
  ASSERT_EQ(document.Save(file), XML_OK);
  EXPECT_EQ(Read(file), "\xEF\xBB\xBF" + document.Serialize());
}

// A caller that writes back what it read must know whether it read the whole file.
TEST_F(Files, LoadTellsAWholeReadFromAPartialOne) {
  // A file that is empty or contains only white space counts as whole. Anything left unterminated,
  // a NUL byte or text with no element at all counts as partial.
  struct Case {
    const char* name;
    std::string bytes;
    bool whole;
  };
  const Case cases[] = {
      {"complete", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<e><u a=\"1\"/><!--c--></e>\r\n", true},
      {"empty file", "", true},
      {"blank file", " \r\n", true},
      {"element left open", "<e><users><u/></users>", false},
      {"end tag cut short", "<e><users></use", false},
      {"start tag cut short", "<e><u a=\"1\"", false},
      {"attribute value cut short", "<e><u a=\"1/></e>", false},
      {"NUL byte", std::string("<e><u a=\"1\"/>") + '\0' + "<u/></e>", false},
      {"comment left open", "<e><!-- c </e>", false},
      {"header cut short", "<?xml version=\"1.0\"", false},
      {"no element at all", "hello", false},
  };
  for (const Case& c : cases) {
    const fs::path file = dir_ / "read.xml";
    Write(file, c.bytes);
    XMLDocument document;
    document.Load(file);
    EXPECT_EQ(document.ReadCompletely(), c.whole) << c.name;
  }
  XMLDocument unreadable;
  EXPECT_EQ(unreadable.Load(dir_), XML_SYNTAX_ERROR);
  // A Load that fails to read counts as not complete.
  EXPECT_FALSE(unreadable.ReadCompletely()) << "a folder";
  EXPECT_TRUE(XMLDocument("<e/>").ReadCompletely());
}

// An explicit mode replaces the existing file's mode instead of being merged with it, so the
// other-write bit is gone afterwards.
TEST_F(Files, ASaveWithAModeGivesTheFileExactlyThatMode) {
  const fs::path file = dir_ / "config.xml";
  Write(file, "<old/>");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read | fs::perms::others_write);
  ASSERT_EQ(Sample().Save(file, fs::perms::owner_read | fs::perms::owner_write), XML_OK);
  EXPECT_EQ(Mode(file) & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(EntriesInDir(), 1u);
}

}  // namespace
}  // namespace orvane::xml
