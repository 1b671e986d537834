// The tolerant parser: error codes, its documented decisions, round trips and deep input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane/xml/xml.hpp"

namespace orvane::xml {
namespace {

struct ErrorCase {
  std::string text;
  int expected;
};

TEST(Parser, ErrorCodes) {
  const std::vector<ErrorCase> cases = {
      {"", XML_OK},
      {"<a/>", XML_OK},
      {"<?xml version=\"1.0\"?><a/>", XML_OK},
      {"<?xml version=\"1.0\"?><?xml version=\"1.0\"?>", XML_HEADER_ERROR},
      {"?>", XML_HEADER_ERROR},
      {"<!DOCTYPE a><!DOCTYPE b>", XML_HEADER_ERROR},
      {"<a b==\"1\"/>", XML_SYNTAX_ERROR},
      {"<a b=\"1\" c=d=\"2\"/>", XML_SYNTAX_ERROR},
      {"<?xml version==\"1.0\"?>", XML_SYNTAX_ERROR},
      {"<a><!-- never closed</a>", XML_COMMENT_ERROR},
      {"<![CDATA[x]]><a/>", XML_COMMENT_ERROR},  // CDATA outside every element
      {"<a><![CDATA[never closed</a>", XML_COMMENT_ERROR},
      {"<a>--></a>", XML_OK},  // a terminator alone is text
      {"<=\"\">deepi0", XML_OK},  // an empty attribute name and value, then text
  };
  for (const auto& c : cases) {
    XMLDocument document;
    EXPECT_EQ(document.Parse(c.text), c.expected) << c.text;
  }
}

TEST(Parser, WhatWasReadBeforeAnErrorStays) {
  XMLDocument document;
  EXPECT_EQ(document.Parse("<a x=\"1\"><b/><!-- open"), XML_COMMENT_ERROR);
  EXPECT_EQ(document.GetRootElement().GetName(), "a");
  EXPECT_EQ(document.GetRootElement().GetVariableValue("x"), "1");
  ASSERT_EQ(document.GetRootElement().GetChildren().size(), 1u);
}

TEST(Parser, HeaderDocTypeAndCaseInsensitiveKeywords) {
  XMLDocument document(
      "<?XML version=\"1.1\" encoding=\"UTF-16\" standalone=\"no\" other=\"z\"?>\r\n"
      "<!doctype html PUBLIC \"x\">\r\n<!-- top --><root><![cdata[raw <b>]]></root><!--tail-->");
  EXPECT_EQ(document.GetHeader().GetVersion().GetValue(), "1.1");
  EXPECT_EQ(document.GetHeader().GetEncoding().GetValue(), "UTF-16");
  EXPECT_EQ(document.GetHeader().GetStandalone().GetValue(), "no");
  EXPECT_EQ(document.GetDocType().GetText(), "html PUBLIC \"x\"");
  ASSERT_EQ(document.GetComments().size(), 2u);
  EXPECT_EQ(document.GetComments()[0]->GetText(), " top ");
  EXPECT_EQ(document.GetComments()[1]->GetText(), "tail");
  const auto& root = document.GetRootElement();
  EXPECT_EQ(root.GetName(), "root");
  ASSERT_EQ(root.GetCDatas().size(), 1u);
  EXPECT_EQ(root.GetCDatas()[0]->GetText(), "raw <b>");
  EXPECT_EQ(root.GetCDatas()[0]->GetPosition(), 0);
}

TEST(Parser, AttributeValues) {
  XMLDocument document;
  EXPECT_EQ(document.Parse("<a b=\"  lead and trail  \" c = \"x\" d='single' e=\"1\"/>"),
            XML_SYNTAX_ERROR);  // single quotes do not delimit: "d=" runs on to the next "="
  auto& root = document.GetRootElement();
  EXPECT_EQ(root.GetVariables().size(), 2u);
  EXPECT_EQ(root.GetVariableValue("b"), "lead and trail  ");
  EXPECT_EQ(root.GetVariableValue("c"), "x");

  XMLDocument single;
  EXPECT_EQ(single.Parse("<a d='single'>text</a>"), XML_OK);
  EXPECT_TRUE(single.GetRootElement().GetVariables().empty());
  EXPECT_TRUE(single.GetRootElement().GetContents().empty());
}

TEST(Parser, RepeatedAttributeNamesAreKept) {
  XMLDocument document("<a x=\"1\" x=\"2\"/>");
  ASSERT_EQ(document.GetRootElement().GetVariables().size(), 2u);
  EXPECT_EQ(document.GetRootElement().GetVariableValue("x"), "1");
}

TEST(Parser, EntitiesDecodedWhereTheyAreEscaped) {
  XMLDocument document("<n&amp;m a&lt;=\"&amp;lt;&quot;\">&amp;lt;&#65;&apos;'<![CDATA[&amp;]]></n&amp;m>");
  auto& root = document.GetRootElement();
  EXPECT_EQ(root.GetName(), "n&m");
  ASSERT_EQ(root.GetVariables().size(), 1u);
  EXPECT_EQ(root.GetVariables()[0]->GetName(), "a<");
  EXPECT_EQ(root.GetVariables()[0]->GetValue(), "&lt;\"");
  EXPECT_EQ(root.GetContent(), "&lt;&#65;&apos;'");
  EXPECT_EQ(root.GetCDatas()[0]->GetText(), "&amp;");
  // Written back: "&amp;" followed by "lt;" again, numeric reference and apostrophe unchanged.
  EXPECT_NE(document.Serialize().find("&amp;lt;&#65;&amp;apos;'"), std::string::npos);
}

TEST(Parser, TolerantDecisions) {
  {
    // A closing tag with a wrong name closes the open element all the same.
    XMLDocument document("<a><b>t</c>u</a>");
    auto& root = document.GetRootElement();
    ASSERT_EQ(root.GetChildren().size(), 1u);
    EXPECT_EQ(root.GetChildren()[0]->GetContent(), "t");
    EXPECT_EQ(root.GetContent(), "u");
  }
  {
    // "/>" in text closes the current element; the pending text goes on to its parent.
    XMLDocument document("<a><b>x/>y</a>");
    auto& root = document.GetRootElement();
    ASSERT_EQ(root.GetChildren().size(), 1u);
    EXPECT_TRUE(root.GetChildren()[0]->GetContents().empty());
    EXPECT_EQ(root.GetContent(), "xy");
  }
  {
    // A second top-level element is read into the root again.
    XMLDocument document("<a><x/></a><b><y/></b>");
    auto& root = document.GetRootElement();
    EXPECT_EQ(root.GetName(), "b");
    ASSERT_EQ(root.GetChildren().size(), 2u);
    EXPECT_EQ(root.GetChildren()[1]->GetName(), "y");
  }
  {
    // "/>" before any name byte keeps the placeholder name; ">" gives an empty name.
    XMLDocument document("<a>< /><></></a>");
    auto& root = document.GetRootElement();
    ASSERT_EQ(root.GetChildren().size(), 2u);
    EXPECT_EQ(root.GetChildren()[0]->GetName(), "el");
    EXPECT_EQ(root.GetChildren()[1]->GetName(), "");
  }
  // An attribute that starts before the element's name is complete: white space in its
  // value does not end the name (it is empty, or the root's placeholder when "/>" ends the tag).
  for (const auto& [text, name] : std::vector<std::pair<const char*, const char*>>{
           {"<a=\"x y\" b=\"z\"><c/></a>", ""},
           {"< a=\"x y\" b=\"z\"><c/></a>", ""},
           {"<a=\"x y\" b=\"z\"/>", "e"}}) {
    const auto check = [text, name](const XMLDocument& d) {
      const auto& root = d.GetRootElement();
      EXPECT_EQ(root.GetName(), name) << text;
      ASSERT_EQ(root.GetVariables().size(), 2u) << text;
      EXPECT_EQ(root.GetVariables()[0]->GetName(), "a") << text;
      EXPECT_EQ(root.GetVariables()[0]->GetValue(), "x y") << text;
      EXPECT_EQ(root.GetVariables()[1]->GetValue(), "z") << text;
    };
    const XMLDocument document(text);
    check(document);
    check(XMLDocument(document.Serialize()));
  }
  {
    // A tag closed by "/>" before its name was complete ends the name there: the text after
    // it does not rename the element around it.
    XMLDocument document("<r><a=\"1\"/>text more</r b>");
    auto& root = document.GetRootElement();
    EXPECT_EQ(root.GetName(), "r");
    ASSERT_EQ(root.GetChildren().size(), 1u);
    EXPECT_EQ(root.GetChildren()[0]->GetName(), "el");
    EXPECT_EQ(root.GetContent(), "text more");
  }
  {
    // Text outside the root is dropped; a byte-order mark in memory is just such text.
    XMLDocument document("junk \xEF\xBB\xBF<a>t</a> trailing");
    EXPECT_EQ(document.GetRootElement().GetName(), "a");
    EXPECT_EQ(document.GetRootElement().GetContent(), "t");
  }
}

TEST(Parser, TextBeforeACommentIsKept) {
  XMLDocument document("<a>before<!--c-->after<![CDATA[d]]>last</a>");
  const auto& root = document.GetRootElement();
  ASSERT_EQ(root.GetContents().size(), 3u);
  EXPECT_EQ(root.GetContents()[0]->GetText(), "before");
  EXPECT_EQ(root.GetContents()[1]->GetText(), "after");
  EXPECT_EQ(root.GetContents()[2]->GetText(), "last");
  EXPECT_EQ(root.GetComments()[0]->GetText(), "c");
}

TEST(Parser, CommentOrCDataInsideAnEndTagLeavesTheNameOut) {
  // The end tag's name is dropped at its ">" even when a comment or CDATA section opens
  // inside the tag; the section itself belongs to the element around it.
  struct Case {
    const char* text;
    std::size_t comments;
    std::size_t cdatas;
  };
  const std::vector<Case> cases = {
      {"<r><a></a <!--c-->></r>", 1, 0},
      {"<r><a></a<!--c-->junk></r>", 1, 0},
      {"<r><a></a <![CDATA[d]]>></r>", 0, 1},
      {"<r><a x=\"1\"></a <!--c--><!--e-->x></r>", 2, 0},
  };
  for (const auto& c : cases) {
    XMLDocument document(c.text);
    const auto& root = document.GetRootElement();
    EXPECT_EQ(root.GetName(), "r") << c.text;
    ASSERT_EQ(root.GetChildren().size(), 1u) << c.text;
    EXPECT_TRUE(root.GetContents().empty()) << c.text << ": " << root.GetContent();
    ASSERT_EQ(root.GetComments().size(), c.comments) << c.text;
    ASSERT_EQ(root.GetCDatas().size(), c.cdatas) << c.text;
    for (const auto& comment : root.GetComments()) EXPECT_EQ(comment->GetPosition(), 1) << c.text;
    for (const auto& cdata : root.GetCDatas()) EXPECT_EQ(cdata->GetPosition(), 1) << c.text;
    XMLDocument read(document.Serialize());
    EXPECT_EQ(read.Serialize(), document.Serialize()) << c.text;
  }
}

TEST(Parser, DocTypeReadsBackAsWritten) {
  // Bytes outside the elements before "<!DOCTYPE " are not part of its text, so the text
  // holds no ">" and the written line ends where it ended when it was read.
  const std::vector<std::string> texts = {
      "<!DOCTYPE <e c=\"v\" d=x>\r\n<r a=\"1\" b=\"2\"><s/></r>",
      "x>y<!DOCTYPE <e c=\"v\">...<r a=\"1\" b=\"2\"/>",
      "<r/>e>... c=\"v<!DOCTYPE x>",
      "<?xml <!DOCTYPE a=\"b\"> version=\"2\"?><r/>",
      "<!DOCTYPE a<!--c-->b><r/>",
  };
  for (const auto& text : texts) {
    XMLDocument document(text);
    const std::string written = document.Serialize();
    XMLDocument read;
    ASSERT_EQ(read.Parse(written), XML_OK) << text << "\n" << written;
    EXPECT_EQ(read.GetDocType().GetText(), document.GetDocType().GetText()) << text;
    EXPECT_EQ(read.Serialize(), written) << text;
  }
  EXPECT_EQ(XMLDocument("x>y<!DOCTYPE html>").GetDocType().GetText(), "html");
}

TEST(Parser, ItemPositionsSurviveWriteAndRead) {
  XMLDocument document;
  auto& root = document.GetRootElement();
  root.AddContent("before first", 0);
  root.AddElement("one")->AddContent("inner", 0);
  root.AddContent("between", 1);
  root.AddComment("comment between", 1);
  root.AddElement("two");
  root.AddCData("cdata <raw>", 2);
  root.AddContent("after last", -1);
  root.AddComment("comment after last", -1);

  std::string text = document.Serialize();
  for (int cycle = 0; cycle < 3; ++cycle) {
    XMLDocument read(text);
    auto& r = read.GetRootElement();
    ASSERT_EQ(r.GetChildren().size(), 2u);
    EXPECT_EQ(r.GetChildren()[0]->GetContent(), "inner");
    ASSERT_EQ(r.GetContents().size(), 3u);
    EXPECT_EQ(Trim(r.GetContents()[0]->GetText()), "before first");
    EXPECT_EQ(r.GetContents()[0]->GetPosition(), 0);
    EXPECT_EQ(Trim(r.GetContents()[1]->GetText()), "between");
    EXPECT_EQ(r.GetContents()[1]->GetPosition(), 1);
    EXPECT_EQ(Trim(r.GetContents()[2]->GetText()), "after last");
    EXPECT_EQ(r.GetContents()[2]->GetPosition(), 2);  // the comment after it places it
    ASSERT_EQ(r.GetComments().size(), 2u);
    EXPECT_EQ(r.GetComments()[0]->GetPosition(), 1);
    EXPECT_EQ(r.GetComments()[1]->GetText(), "comment after last");
    EXPECT_EQ(r.GetComments()[1]->GetPosition(), 2);  // after the last child
    ASSERT_EQ(r.GetCDatas().size(), 1u);
    EXPECT_EQ(r.GetCDatas()[0]->GetText(), "cdata <raw>");
    EXPECT_EQ(r.GetCDatas()[0]->GetPosition(), 2);
    const std::string again = read.Serialize();
    EXPECT_NE(again.find("\t<two />"), std::string::npos);
    text = again;
  }
}

TEST(Parser, ConfigurationShapedDocumentRoundTripsExactly) {
  XMLDocument document;
  auto& root = document.GetRootElement();
  auto users = root.FindElement("users", true);
  auto u = users->AddElement("u");
  u->AddVariable("u", "alice");
  u->AddVariable("p", Base64Encode(std::vector<unsigned char>(100, 7)));
  auto bitmaps = u->FindElement("bitmaps", true);
  bitmaps->AddElement("b")->AddContent(Base64Encode(std::vector<unsigned char>(300, 9)), 0);
  root.FindElement("config", true)->FindVariable("threshold", true)->SetValueInt(10);
  root.FindElement("install", true);
  const std::string text = document.Serialize();
  XMLDocument read(text);
  // Attributes and elements come back exactly; the photograph's base64 text trims back.
  auto readU = read.GetRootElement().FindElement("users")->FindElement("u");
  ASSERT_NE(readU, nullptr);
  EXPECT_EQ(readU->GetVariableValue("p"), u->GetVariableValue("p"));
  const auto b = readU->FindElement("bitmaps")->FindElement("b");
  EXPECT_EQ(b->GetContents()[0]->GetBinaryValue(), std::vector<unsigned char>(300, 9));
  EXPECT_EQ(read.GetRootElement().FindElement("config")->GetVariableValue("threshold"), "10");
}

// Builds "<a>" x depth followed by "</a>" x depth.
std::string Nested(std::size_t depth) {
  std::string text;
  text.reserve(depth * 7);
  for (std::size_t i = 0; i < depth; ++i) text += "<a>";
  for (std::size_t i = 0; i < depth; ++i) text += "</a>";
  return text;
}

std::size_t Depth(const XMLElement& root) {
  std::size_t depth = 1;
  const XMLElement* e = &root;
  while (!e->GetChildren().empty()) {
    e = e->GetChildren().front().get();
    ++depth;
  }
  return depth;
}

TEST(Parser, AMillionNestedElements) {
  constexpr std::size_t kDepth = 1'000'000;
  auto document = std::make_unique<XMLDocument>(Nested(kDepth));
  EXPECT_EQ(Depth(document->GetRootElement()), kDepth);
  {
    const std::string text = document->Serialize();
    EXPECT_TRUE(text.ends_with("</a>\r\n"));
  }
  {
    const XMLElement copy(document->GetRootElement());
    EXPECT_EQ(Depth(copy), kDepth);
  }
  // The innermost element finds its parent without recursion.
  const XMLElement* innermost = &document->GetRootElement();
  const XMLElement* parent = nullptr;
  while (!innermost->GetChildren().empty()) {
    parent = innermost;
    innermost = innermost->GetChildren().front().get();
  }
  EXPECT_EQ(innermost->GetParent(document->GetRootElement()), parent);
  document.reset();  // destroyed iteratively
}

TEST(Parser, PathologicalInputsParseInOnePass) {
  // Inputs that make a parser which rescans or searches from the root take quadratic time.
  constexpr std::size_t kSize = 4'000'000;
  {
    std::string text = "<a>" + std::string(kSize, '/') + "</a>";  // base64-like slashes
    XMLDocument document(text);
    EXPECT_EQ(document.GetRootElement().GetContents()[0]->GetText().size(), kSize);
  }
  {
    std::string text = "<a>";  // a million siblings
    for (std::size_t i = 0; i < kSize / 8; ++i) text += "<b x=\"1\"/>";
    XMLDocument document(text + "</a>");
    EXPECT_EQ(document.GetRootElement().GetChildren().size(), kSize / 8);
    EXPECT_EQ(XMLDocument().Parse(document.Serialize()), XML_OK);
  }
  {
    std::string text = "<a>";  // text and comments between many children
    for (std::size_t i = 0; i < kSize / 16; ++i) text += "t<!--c--><b/>";
    XMLDocument document(text + "</a>");
    EXPECT_EQ(document.GetRootElement().GetContents().size(), kSize / 16);
    EXPECT_FALSE(document.Serialize().empty());
  }
  {
    XMLDocument document("<?xml " + std::string(kSize, 'x'));  // a header that never closes
    EXPECT_EQ(document.GetRootElement().GetName(), "e");
  }
}

TEST(Parser, DeepDocumentsRoundTripThroughText) {
  constexpr std::size_t kDepth = 5000;
  XMLDocument document(Nested(kDepth));
  const std::string text = document.Serialize();
  XMLDocument read(text);
  EXPECT_EQ(Depth(read.GetRootElement()), kDepth);
  EXPECT_EQ(read.Serialize(), text);
}

TEST(Parser, OddElementNamesAreWrittenSoThatTheyReadBack) {
  // Names that begin like a comment, a CDATA section, the header or a document type, or that
  // end like an empty-element tag or a header.
  for (const char* name : {"!--x", "![CDATA[y", "?xml", "!DOCTYPE", "?", "a?", "a/", "/"}) {
    XMLDocument document;
    document.GetRootElement().SetName(name);
    document.GetRootElement().AddElement(name)->AddVariable("a", "1");
    document.GetRootElement().AddElement(name)->AddCData("c", 0);
    document.GetRootElement().AddCData("d", -1);
    XMLDocument read;
    EXPECT_EQ(read.Parse(document.Serialize()), XML_OK) << name;
    EXPECT_EQ(read.GetRootElement().GetName(), name);
    ASSERT_EQ(read.GetRootElement().GetChildren().size(), 2u) << name;
    EXPECT_EQ(read.GetRootElement().GetChildren()[0]->GetName(), name);
    EXPECT_EQ(read.GetRootElement().GetChildren()[1]->GetCDatas().size(), 1u);
    EXPECT_EQ(read.GetRootElement().GetCDatas().size(), 1u);
  }
  // An empty name (read from "<>") stays empty, with attributes or without, also when the
  // first attribute's name holds white space (a second top-level element adds its
  // attributes to the root).
  XMLDocument empty("<r x y=\"2\"><></>< a=\"1\"></></r><>");
  EXPECT_EQ(empty.GetRootElement().GetName(), "");
  ASSERT_EQ(empty.GetRootElement().GetChildren().size(), 2u);
  XMLDocument emptyRead(empty.Serialize());
  EXPECT_EQ(emptyRead.GetRootElement().GetName(), "");
  ASSERT_EQ(emptyRead.GetRootElement().GetVariables().size(), 1u);
  EXPECT_EQ(emptyRead.GetRootElement().GetVariables()[0]->GetName(), "x y");
  ASSERT_EQ(emptyRead.GetRootElement().GetChildren().size(), 2u);
  for (const auto& child : emptyRead.GetRootElement().GetChildren()) EXPECT_EQ(child->GetName(), "");
  EXPECT_EQ(emptyRead.GetRootElement().GetChildren()[1]->GetVariableValue("a"), "1");
  // A name with "=" (which the reader builds from broken attributes) is written with the
  // reference "&#61;", since "=" would start an attribute.
  XMLDocument broken("<=\"x\"a=\"y\">");
  EXPECT_EQ(broken.GetRootElement().GetName(), "");
  broken.GetRootElement().SetName("a=b");
  EXPECT_EQ(broken.GetRootElement().Serialize(), "<a&#61;b =\"x\" a=\"y\"/>\r\n");
  EXPECT_EQ(XMLDocument().Parse(broken.Serialize()), XML_OK);
}

TEST(Parser, UnterminatedInputEndsCleanly) {
  // Every prefix of a document parses without crashing, in whatever state it stops.
  const std::string text =
      "<?xml version=\"1.0\"?><!DOCTYPE d><!--c--><r a=\"1\"><b x=\"&amp;\">t<![CDATA[z]]></b>"
      "<c/></r>";
  for (std::size_t n = 0; n <= text.size(); ++n) {
    XMLDocument document;
    const int result = document.Parse(text.substr(0, n));
    EXPECT_TRUE(result == XML_OK || result == XML_COMMENT_ERROR) << n;
    EXPECT_EQ(XMLDocument().Parse(document.Serialize()), XML_OK) << n;
  }
}

}  // namespace
}  // namespace orvane::xml
