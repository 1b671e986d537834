/*
 * Checks the account helpers on documents built from XML strings. It covers how ReadAccount scans
 * the attributes of each child of users, and how AccountByLabel numbers the accounts. It also
 * shows that reading or asking for a record's bitmaps adds the missing parts to the document.
 */
#include <orvane/config/config.hpp>

#include <gtest/gtest.h>

using namespace orvane::config;
namespace xml = orvane::xml;

TEST(Accounts, RecordWithoutOptionalPartsReadsAsDefaultsAndGainsEmptyOnes) {
  xml::XMLDocument d("<e><users><u u=\"alice\"/></users></e>");
  ASSERT_EQ(AccountCount(d), 1u);
  const AccountRecord r = ReadAccount(*AccountByLabel(d, 1));
  EXPECT_EQ(r.user, "alice");
  EXPECT_EQ(r.domain, "");
  EXPECT_EQ(r.password, "");
  EXPECT_FALSE(r.IsDisabled());
  EXPECT_EQ(r.application, kLogonScreenOnly);
  EXPECT_FALSE(r.IsFailed());
  EXPECT_EQ(r.photographs, 0u);

  // ReadAccount ran first, so the serialized form already holds the empty d, p, disabled,
  // application and failed attributes and a bitmaps child, in that order.
  const std::string saved = d.Serialize();
  EXPECT_NE(saved.find("<u u=\"alice\" d=\"\" p=\"\" disabled=\"\" application=\"\" failed=\"\">"
                       "\r\n\t\t\t<bitmaps />"),
            std::string::npos)
      << saved;
}

TEST(Accounts, RecordFieldsAreScannedLikeEveryReaderScansThem) {
  xml::XMLDocument d(
      "<e><users>"
      "<u u=\"bob\" d=\"HOME\" p=\"AAEC\" disabled=\"1\" application=\"2\" failed=\"1\">"
      "<bitmaps><b>AAAA</b><b>BBBB</b></bitmaps></u>"
      "<u u=\"carol\" disabled=\"5\" application=\"7\" failed=\"0x1\"/>"
      "<x u=\"dave\"/>"
      "</users></e>");
  // The x child counts as well: AccountCount and AccountByLabel do not filter children by element
  // name.
  ASSERT_EQ(AccountCount(d), 3u) << "every child of users is an account, whatever its name";

  const AccountRecord bob = ReadAccount(*AccountByLabel(d, 1));
  EXPECT_EQ(bob.domain, "HOME");
  EXPECT_EQ(bob.password, "AAEC");
  EXPECT_TRUE(bob.IsDisabled());
  EXPECT_EQ(bob.application, kBothPlaces);
  EXPECT_TRUE(bob.IsFailed());
  EXPECT_EQ(bob.photographs, 2u);

  const AccountRecord carol = ReadAccount(*AccountByLabel(d, 2));
  // The raw integer is kept, and IsDisabled compares it with 1, so 5 reads as not disabled.
  EXPECT_EQ(carol.disabled, 5);
  EXPECT_FALSE(carol.IsDisabled()) << "only 1 disables";
  EXPECT_EQ(carol.application, 7) << "kept for each reader to map";
  // Because failed is scanned with the "%i" style, a hexadecimal prefix is honoured.
  EXPECT_TRUE(carol.IsFailed()) << "\"%i\" reads 0x1 as 1";

  EXPECT_EQ(ReadAccount(*AccountByLabel(d, 3)).user, "dave");
}

TEST(Accounts, LabelsAreOneBasedPositions) {
  xml::XMLDocument d("<e><users><u u=\"a\"/><u u=\"b\"/></users></e>");
  // Label 0, negative labels and labels past the count give nullptr rather than throwing.
  EXPECT_EQ(AccountByLabel(d, 0), nullptr);
  EXPECT_EQ(AccountByLabel(d, -1), nullptr);
  EXPECT_EQ(AccountByLabel(d, 3), nullptr);
  EXPECT_EQ(AccountByLabel(d, 2)->GetVariableValue("u"), "b");

  auto& users = UsersElement(d);
  // A label is a position, not a stored id, so after the first account is removed "b" answers to
  // label 1.
  users.RemoveElement(AccountByLabel(d, 1).get());
  EXPECT_EQ(AccountByLabel(d, 1)->GetVariableValue("u"), "b") << "removal renumbers";
  xml::XMLDocument empty;
  EXPECT_EQ(AccountCount(empty), 0u);
}

TEST(Accounts, BitmapsElementIsCreatedOnce) {
  xml::XMLDocument d("<e><users><u u=\"a\"/></users></e>");
  auto account = AccountByLabel(d, 1);
  xml::XMLElement& first = AccountBitmaps(*account);
  first.AddElement("b")->AddContent("AAAA", 0);
  // The second call returns the same bitmaps element instead of adding another, and photographs
  // counts the b children of that one element.
  EXPECT_EQ(&AccountBitmaps(*account), &first);
  EXPECT_EQ(ReadAccount(*account).photographs, 1u);
}
