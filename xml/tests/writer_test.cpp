// The writer's byte layout.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvane/xml/xml.hpp"

namespace orvane::xml {
namespace {

// Every document serialization begins with this declaration line, and the cases compare only what
// follows it.
const std::string kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\r\n";

// build fills a default document whose root element is named "e".
struct WriteCase {
  const char* name;
  std::function<void(XMLDocument&)> build;
  std::string expected;  // after the header line
};

// A childless element without variables closes as "<name />" with no line end. With variables it
// ends in "/>" right after the last quote, then CR LF. After an element's last child, its closing
// tag follows on the same line.
TEST(Writer, ByteExactLayout) {
  const std::vector<WriteCase> cases = {
      {"empty root in short form without line end", [](XMLDocument&) {}, "<e />"},
      {"attributes only end with slash right after the quote",
       [](XMLDocument& d) {
         d.GetRootElement().AddVariable("a", "1");
         d.GetRootElement().AddVariable("b", "");
       },
       "<e a=\"1\" b=\"\"/>\r\n"},
      {"an empty child leaves its sibling on the same line",
       [](XMLDocument& d) {
         auto& root = d.GetRootElement();
         root.AddElement("b");
         root.AddElement("c")->AddVariable("x", "1");
         root.AddElement("d");
       },
       "<e>\r\n\t<b />\t<c x=\"1\"/>\r\n\t<d /></e>\r\n"},
      {"text before, between and after children at the element's indent",
       [](XMLDocument& d) {
         // The position is a child index: 0 before the first child and 1 after child 0. Both -1
         // and the child count (2 here) put text after the last child. Text inside "y" uses y's
         // indent.
         auto& root = d.GetRootElement();
         root.AddElement("x");
         root.AddElement("y")->AddContent("in", -1);
         root.AddContent("pre", 0);
         root.AddContent("mid", 1);
         root.AddContent("post", -1);
         root.AddContent("end", 2);
       },
       "<e>\r\npre\r\n\t<x />mid\r\n\t<y>\r\n\tin\r\n\t</y>\r\npost\r\nend\r\n</e>\r\n"},
      {"contents, then comments, then CDATA at one place",
       [](XMLDocument& d) {
         // At one position contents are written first, then comments, then CDATA, whatever the
         // order they were added in. Only contents are escaped.
         auto& root = d.GetRootElement();
         root.AddCData("d<&>", -1);
         root.AddComment("c<&>", -1);
         root.AddContent("t<&>", -1);
       },
       "<e>\r\nt&lt;&amp;&gt;\r\n<!--c<&>-->\r\n<![CDATA[d<&>]]>\r\n</e>\r\n"},
      {"items at other positions are not written",
       [](XMLDocument& d) {
         // With one child the usable positions are 0, 1 and -1, so 5 and -2 are dropped.
         auto& root = d.GetRootElement();
         root.AddElement("x");
         root.AddContent("far", 5);
         root.AddContent("negative", -2);
       },
       "<e>\r\n\t<x /></e>\r\n"},
      {"items added out of order are written in place order",
       [](XMLDocument& d) {
         // Items are sorted by position rather than by the order they were added.
         auto& root = d.GetRootElement();
         root.AddElement("x");
         root.AddContent("second", 1);
         root.AddContent("first", 0);
         root.AddContent("third", -1);
         root.AddComment("before x", 0);
       },
       "<e>\r\nfirst\r\n<!--before x-->\r\n\t<x />second\r\nthird\r\n</e>\r\n"},
      {"names and values escaped, apostrophe and numeric references kept",
       [](XMLDocument& d) {
         // Element and variable names are escaped the same way as values.
         auto& root = d.GetRootElement();
         root.SetName("r<");
         root.AddVariable("a&", "\"x\" & 'y' &#65; <z>");
       },
       "<r&lt; a&amp;=\"&quot;x&quot; &amp; 'y' &#65; &lt;z&gt;\"/>\r\n"},
      {"elements holding only text, only comments or only CDATA",
       [](XMLDocument& d) {
         auto& root = d.GetRootElement();
         root.AddElement("t")->AddContent("x", -1);
         root.AddElement("c")->AddComment("y", 0);
         root.AddElement("d")->AddCData("z", -1);
       },
       "<e>\r\n\t<t>\r\n\tx\r\n\t</t>\r\n\t<c>\r\n\t<!--y-->\r\n\t</c>\r\n"
       "\t<d>\r\n\t<![CDATA[z]]>\r\n\t</d>\r\n</e>\r\n"},
      {"an element without a name is written as a vertical tab",
       [](XMLDocument& d) {
         // A name emptied by SetName("") is written as the single byte "\v".
         auto& root = d.GetRootElement();
         root.AddElement("x")->SetName("");
         auto y = root.AddElement("y");
         y->SetName("");
         y->AddVariable("a", "1");
       },
       "<e>\r\n\t<\v />\t<\v a=\"1\"/>\r\n</e>\r\n"},
      {"nesting indents with tabs",
       [](XMLDocument& d) {
         // Each nesting level adds one tab, and text inside an element takes that element's
         // indent.
         auto a = d.GetRootElement().AddElement("a");
         a->AddElement("b")->AddContent("t", 0);
       },
       "<e>\r\n\t<a>\r\n\t\t<b>\r\n\t\tt\r\n\t\t</b>\r\n\t</a>\r\n</e>\r\n"},
  };
  for (const auto& c : cases) {
    XMLDocument document;
    c.build(document);
    EXPECT_EQ(document.Serialize(), kHeader + c.expected) << c.name;
  }
}

TEST(Writer, HeaderDocTypeAndDocumentComments) {
  XMLDocument document;
  // The header encoding is written unescaped, and each document comment gets its own line between
  // the document type and the root.
  document.GetHeader().GetEncoding().SetValue("a&b");
  document.GetDocType().SetText("html <x a=\"1\">");
  document.GetComments().push_back(std::make_shared<XMLComment>("one"));
  document.GetComments().push_back(std::make_shared<XMLComment>("two"));
  EXPECT_EQ(document.Serialize(),
            "<?xml version=\"1.0\" encoding=\"a&b\" standalone=\"yes\" ?>\r\n"
            "<!DOCTYPE html <x a=\"1\">\r\n<!--one-->\r\n<!--two-->\r\n<e />");
}

TEST(Writer, DocTypeKeepsOnlyWhatReadsBack) {
  // The document type is written as it is up to the first byte that would end it or start
  // something else when read: a ">", a comment, CDATA section, header or second document
  // type; a "?" just before the closing ">" would end a header. Nothing is left: no line.
  struct Case {
    const char* text;
    const char* written;  // the line, or "" for none
  };
  const std::vector<Case> cases = {
      {"html PUBLIC \"x\" [a=b]", "<!DOCTYPE html PUBLIC \"x\" [a=b]>\r\n"},
      {"a>b", "<!DOCTYPE a>\r\n"},
      {"a<!--c-->b", "<!DOCTYPE a>\r\n"},
      {"a<![cdata[b", "<!DOCTYPE a>\r\n"},
      {"a<?XML b", "<!DOCTYPE a>\r\n"},
      {"a<!doctype b", "<!DOCTYPE a>\r\n"},
      {"a??", "<!DOCTYPE a>\r\n"},
      {"a<?xmlb", "<!DOCTYPE a<?xmlb>\r\n"},
      {">a", ""},
      {"?", ""},
  };
  for (const auto& c : cases) {
    XMLDocument document;
    document.GetDocType().SetText(c.text);
    const std::string written = document.Serialize();
    EXPECT_EQ(written, kHeader + c.written + "<e />") << c.text;
    XMLDocument read;
    // Reading the output back and writing it again must give the same bytes and must not turn any
    // part of the document type into a comment.
    ASSERT_EQ(read.Parse(written), XML_OK) << c.text;
    EXPECT_EQ(read.Serialize(), written) << c.text;
    EXPECT_TRUE(read.GetComments().empty()) << c.text;
  }
}

TEST(Writer, ItemSerializeForms) {
  // Serialize(true) writes names and values unescaped. Comments, CDATA and the document type are
  // never escaped in either form.
  EXPECT_EQ(XMLContent("a<b").Serialize(false), "a&lt;b");
  EXPECT_EQ(XMLContent("a<b").Serialize(true), "a<b");
  EXPECT_EQ(XMLComment("a<b").Serialize(false), "<!--a<b-->");
  EXPECT_EQ(XMLCData("a<b").Serialize(false), "<![CDATA[a<b]]>");
  EXPECT_EQ(XMLDocType("a<b").Serialize(false), "<!DOCTYPE a<b>");
  EXPECT_EQ(XMLVariable("n<", "v\"").Serialize(false), "n&lt;=\"v&quot;\"");
  EXPECT_EQ(XMLVariable("n<", "v\"").Serialize(true), "n<=\"v\"\"");
}

// Serialize(1) indents the element's tags with one tab and its children with two.
TEST(Writer, ElementAtALevel) {
  XMLElement element("u");
  element.AddVariable("u", "alice");
  element.AddElement("bitmaps");
  EXPECT_EQ(element.Serialize(1), "\t<u u=\"alice\">\r\n\t\t<bitmaps />\t</u>\r\n");
}

// Null pointers in the child, content and variable lists are skipped, so the output equals that of
// a root holding only "a".
TEST(Writer, NullItemsInListsAreSkipped) {
  XMLDocument document;
  auto& root = document.GetRootElement();
  root.AddElement("a");
  root.GetChildren().push_back(nullptr);
  root.GetContents().push_back(nullptr);
  root.GetVariables().push_back(nullptr);
  EXPECT_EQ(document.Serialize(), kHeader + "<e>\r\n\t<a /></e>\r\n");
}

}  // namespace
}  // namespace orvane::xml
