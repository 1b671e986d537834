// Elements: look-ups that create, null arguments, ids, parents, copies and removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "orvane/xml/xml.hpp"

namespace orvane::xml {
namespace {

// GetVariableValue adds a missing variable with an empty value, so the serialized config holds
// both threshold="" and sim="400", in the order they were first looked up.
TEST(Element, GetVariableValueCreatesWhatItReads) {
  XMLDocument document;
  auto config = document.GetRootElement().FindElement("config", true);
  EXPECT_EQ(config->GetVariableValue("threshold"), "");
  EXPECT_EQ(config->FindVariable("sim", true, "400")->GetValue(), "400");
  EXPECT_EQ(config->GetVariableValue("sim"), "400");
  // The expected tail shows the writer's layout: CRLF line ends, one tab per nesting level, the
  // default root written as "e", and an element with no children or content written as an empty
  // tag.
  EXPECT_TRUE(document.Serialize().ends_with("<e>\r\n\t<config threshold=\"\" sim=\"400\"/>\r\n</e>\r\n"));
}

// Without the create flag, a miss returns nullptr and leaves the child and variable lists empty.
TEST(Element, LookupsWithoutCreateChangeNothing) {
  XMLElement element;
  EXPECT_EQ(element.FindElement("x"), nullptr);
  EXPECT_EQ(element.FindVariable("x"), nullptr);
  EXPECT_TRUE(element.GetChildren().empty());
  EXPECT_TRUE(element.GetVariables().empty());
}

// Names compare case-sensitively, so "B" is a different child from "b". With two "b" children, the
// one added first is returned.
TEST(Element, FindIsExactAndReturnsTheFirstMatch) {
  XMLElement element;
  auto first = element.AddElement("b");
  element.AddElement("b");
  element.AddElement("B");
  EXPECT_EQ(element.FindElement("b"), first);
  EXPECT_EQ(element.FindElement("B")->GetName(), "B");
  // A created child takes the text as its name, never as markup.
  EXPECT_EQ(element.FindElement("<x/>", true)->GetName(), "<x/>");
}

TEST(Element, NullArguments) {
  // A null name falls back to the placeholder "e". Create look-ups with a null name return nullptr
  // instead of creating anything.
  XMLElement element(static_cast<const char*>(nullptr));
  EXPECT_EQ(element.GetName(), "e");
  EXPECT_EQ(element.FindElement(static_cast<const char*>(nullptr), true), nullptr);
  EXPECT_EQ(element.FindVariable(static_cast<const char*>(nullptr), true), nullptr);
  // With no variables, GetVariableValue(nullptr) throws XMLException with XML_COMMENT_ERROR. Once
  // variables exist, the same call reads the first variable's value.
  try {
    (void)element.GetVariableValue(nullptr);
    FAIL() << "expected XMLException";
  } catch (const XMLException& e) {
    EXPECT_EQ(e.Code(), XML_COMMENT_ERROR);
  }
  // A null value is stored as empty, so the first variable reads "" until SetValue gives it text.
  // SetValue(nullptr) later turns it back into "".
  element.AddVariable("first", static_cast<const char*>(nullptr));
  element.AddVariable("second", "2");
  EXPECT_EQ(element.GetVariableValue(nullptr), "");
  element.GetVariables()[0]->SetValue("1");
  EXPECT_EQ(element.GetVariableValue(nullptr), "1");
  element.GetVariables()[0]->SetValue(static_cast<const char*>(nullptr));
  EXPECT_EQ(element.GetVariables()[0]->GetValue(), "");
}

TEST(Element, VariableNamesAndClear) {
  XMLVariable variable;
  EXPECT_EQ(variable.GetName(), "v");
  EXPECT_EQ(variable.GetPosition(), -1);
  // SetName strips trailing spaces, tabs and line breaks but keeps leading ones. Clear empties
  // both name and value rather than restoring the "v" placeholder.
  variable.SetName("name \t\r\n");
  EXPECT_EQ(variable.GetName(), "name");
  variable.SetName(" lead");
  EXPECT_EQ(variable.GetName(), " lead");
  variable.SetValue("x");
  variable.Clear();
  EXPECT_EQ(variable.GetName(), "");
  EXPECT_EQ(variable.GetValue(), "");
}

// Constructor text is read as markup. An empty string gives the placeholder "e", a bare word
// becomes the name, and a tag is parsed with its attributes, children and content.
TEST(Element, TextConstructor) {
  EXPECT_EQ(XMLElement("").GetName(), "e");
  EXPECT_EQ(XMLElement("users").GetName(), "users");
  XMLElement parsed("<x a=\"1\"><y/>t</x>");
  EXPECT_EQ(parsed.GetName(), "x");
  EXPECT_EQ(parsed.GetVariableValue("a"), "1");
  ASSERT_EQ(parsed.GetChildren().size(), 1u);
  EXPECT_EQ(parsed.GetChildren()[0]->GetParent(parsed), &parsed);
  EXPECT_EQ(parsed.GetContent(), "t");
  // AddElement with markup parses it too and links parents two levels down: z's parent is parsed,
  // and w's parent is z.
  auto child = parsed.AddElement("<z><w/></z>");
  EXPECT_EQ(child->GetName(), "z");
  EXPECT_EQ(child->GetParent(parsed), &parsed);
  EXPECT_EQ(child->GetChildren()[0]->GetParent(parsed), child.get());
}

// GetContent returns only the first content item, trimmed of surrounding white space, or "" when
// there is none.
TEST(Element, GetContentTrimsTheFirstContent) {
  XMLElement element;
  EXPECT_EQ(element.GetContent(), "");
  element.AddContent("\r\n\t  text  \r\n\t", 0);
  element.AddContent("second", -1);
  EXPECT_EQ(element.GetContent(), "text");
}

// Four threads each build 20000 elements at the same time. All 80000 ids must differ and none may
// be zero, so ids stay distinct under concurrent construction.
TEST(Element, IdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(XMLElement().GetId());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(all.count(0), 0u);
}

// GetParent searches from the root it is given. It returns nullptr for that root itself, for an
// element outside its tree, and when asked from an unrelated element.
TEST(Element, GetParentSearchesByIdFromTheRoot) {
  XMLDocument document("<r><a><b/><c><d/></c></a><e/></r>");
  auto& root = document.GetRootElement();
  auto a = root.GetChildren()[0];
  auto c = a->GetChildren()[1];
  auto d = c->GetChildren()[0];
  EXPECT_EQ(a->GetParent(root), &root);
  EXPECT_EQ(d->GetParent(root), c.get());
  EXPECT_EQ(root.GetParent(root), nullptr);
  XMLElement stranger;
  EXPECT_EQ(d->GetParent(stranger), nullptr);
  EXPECT_EQ(stranger.GetParent(root), nullptr);
}

// AddElementCopy clones the whole subtree, including comments and CDATA. Each copied element gets
// a fresh id and parent links within the copy, and later edits to the copy's text, variables or
// children never reach the source.
TEST(Element, DeepCopiesAreIndependentWithFreshIds) {
  XMLElement source("<a x=\"1\"><b><c>t</c></b><!--k--><![CDATA[z]]></a>");
  XMLElement host;
  auto copy = host.AddElementCopy(source);
  EXPECT_EQ(copy->GetParent(host), &host);
  EXPECT_EQ(copy->Serialize(), source.Serialize());
  EXPECT_NE(copy->GetId(), source.GetId());
  auto b = copy->GetChildren()[0];
  EXPECT_NE(b->GetId(), source.GetChildren()[0]->GetId());
  EXPECT_EQ(b->GetParent(host), copy.get());
  EXPECT_EQ(b->GetChildren()[0]->GetParent(host), b.get());
  // Changing the copy leaves the source alone.
  b->GetChildren()[0]->GetContents()[0]->SetText("changed");
  copy->GetVariables()[0]->SetValue("2");
  b->AddElement("new");
  EXPECT_EQ(source.GetChildren()[0]->GetChildren()[0]->GetContent(), "t");
  EXPECT_EQ(source.GetVariableValue("x"), "1");
  EXPECT_EQ(source.GetChildren()[0]->GetChildren().size(), 1u);
  // Copying an element into itself copies what it held before.
  XMLElement self("<s><t/></s>");
  // self had one child before the call, so the appended copy holds just that child, and self ends
  // with two children.
  self.AddElementCopy(self);
  EXPECT_EQ(self.GetChildren().size(), 2u);
  EXPECT_EQ(self.GetChildren()[1]->GetChildren().size(), 1u);
  // Assignment and document copies are deep too.
  XMLElement assigned;
  // Copy assignment and the XMLDocument copy constructor clone deeply as well, with parent links
  // rebuilt against the new owner.
  assigned = source;
  EXPECT_EQ(assigned.Serialize(), source.Serialize());
  EXPECT_EQ(assigned.GetChildren()[0]->GetParent(assigned), &assigned);
  XMLDocument original("<r><q/></r>");
  XMLDocument duplicate(original);
  duplicate.GetRootElement().AddElement("more");
  EXPECT_EQ(original.GetRootElement().GetChildren().size(), 1u);
}

TEST(Element, ShallowCopiesShareTheLists) {
  XMLElement source("<a><b/></a>");
  XMLElement host;
  // AddElement with an element makes a new element with its own id but the same child and variable
  // lists as the source. A child added to source and a variable added to shared therefore show on
  // both.
  auto shared = host.AddElement(source);
  EXPECT_EQ(shared->GetName(), "a");
  EXPECT_NE(shared->GetId(), source.GetId());
  EXPECT_EQ(shared->GetParent(host), &host);
  source.AddElement("c");
  shared->AddVariable("v", "1");
  EXPECT_EQ(shared->GetChildren().size(), 2u);
  EXPECT_EQ(source.GetVariableValue("v"), "1");
  // An element that would hold itself is refused.
  EXPECT_THROW(source.AddElement(source), std::invalid_argument);
  // The refusal also covers adding the element to one of its own descendants, and adding an
  // element that shares its lists.
  EXPECT_THROW(source.GetChildren()[0]->AddElement(source), std::invalid_argument);
  EXPECT_THROW(source.GetChildren()[0]->AddElement(*shared), std::invalid_argument);
}

// RemoveElement matches by address, not by name, and returns how many children remain. A
// same-named stranger or nullptr removes nothing and leaves 2.
TEST(Element, RemoveElementByIdentity) {
  XMLElement element;
  auto first = element.AddElement("b");
  auto second = element.AddElement("b");
  XMLElement stranger("b");
  EXPECT_EQ(element.RemoveElement(&stranger), 2u);
  EXPECT_EQ(element.RemoveElement(nullptr), 2u);
  EXPECT_EQ(element.RemoveElement(second.get()), 1u);
  EXPECT_EQ(element.GetChildren()[0], first);
  EXPECT_EQ(second->GetName(), "b");  // a holder keeps the removed element alive
}

// A move keeps the id and repoints the children's parent links at the new object, while the
// moved-from element gets a new id and no children. Reset restores the name "e" and empties the
// children and variables.
TEST(Element, ResetAndMoves) {
  XMLElement element("<a x=\"1\"><b/></a>");
  const auto id = element.GetId();
  XMLElement moved(std::move(element));
  EXPECT_EQ(moved.GetId(), id);
  EXPECT_EQ(moved.GetChildren()[0]->GetParent(moved), &moved);
  EXPECT_NE(element.GetId(), id);  // NOLINT(bugprone-use-after-move): the moved-from is valid
  EXPECT_TRUE(element.GetChildren().empty());
  moved.Reset();
  EXPECT_EQ(moved.GetName(), "e");
  EXPECT_TRUE(moved.GetChildren().empty());
  EXPECT_TRUE(moved.GetVariables().empty());
}

}  // namespace
}  // namespace orvane::xml
