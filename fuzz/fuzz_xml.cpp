// Feeds arbitrary bytes to the XML parser and the text helpers. Beyond "no crash, no leak,
// no undefined behaviour" it checks the properties the rest of the system relies on: whatever
// the parser builds, the writer writes text that parses again without error into the same
// tree, and a copy of the tree writes the same text.
//
// "The same tree" is compared in the form the fixed writer defines, since some differences are
// the format's own and not losses:
// - Text items: the writer puts a line end and the next line's indent after each text item,
//   and the reader keeps the white space that follows text, so a text grows by white space at
//   every write and read. Several text items at one place (between the same two children)
//   are written one after the other and read back as one. So the texts at each place are
//   compared joined as the writer writes them (a line end and the element's indent between
//   them), with white space at both ends trimmed.
// - Places: a text item's position -1 and the number of children both mean "after the last
//   child"; the reader gives -1 to text that ends at the end tag. Items are compared by place.
// - Within one place the writer puts text first, then comments, then CDATA sections; each
//   kind keeps its own order, so comments and CDATA sections are compared list by list.
// Everything else comes back exactly: element names and order, attribute names and values in
// order, comments, CDATA sections, the header values, the document type and the comments
// outside the root.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/xml/xml.hpp"

using namespace orvane::xml;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The writer's indentation stops growing at this depth.
constexpr std::size_t kMaxIndent = 64;

std::size_t PlaceOf(std::int64_t position, std::size_t children) {
  if (position == -1) return children;
  return static_cast<std::size_t>(position);  // the reader builds only -1 and 0..children
}

// One element in the form described at the top.
struct Normal {
  std::string name;
  std::vector<std::pair<std::string, std::string>> variables;
  std::vector<std::string> texts;  // per place 0..children
  std::vector<std::pair<std::size_t, std::string>> comments;
  std::vector<std::pair<std::size_t, std::string>> cdatas;
  std::size_t children = 0;

  bool operator==(const Normal&) const = default;
};

template <class List>
std::vector<std::pair<std::size_t, std::string>> Placed(const List& items, std::size_t children) {
  std::vector<std::pair<std::size_t, std::string>> placed;
  for (const auto& item : items) {
    placed.emplace_back(PlaceOf(item->GetPosition(), children), item->GetText());
  }
  std::stable_sort(placed.begin(), placed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return placed;
}

Normal Normalize(const XMLElement& e, std::size_t level) {
  Normal n;
  n.name = e.GetName();
  n.children = e.GetChildren().size();
  for (const auto& v : e.GetVariables()) n.variables.emplace_back(v->GetName(), v->GetValue());
  const std::string separator = "\r\n" + std::string(std::min(level, kMaxIndent), '\t');
  std::vector<std::string> joined(n.children + 1);
  std::vector<bool> any(n.children + 1);
  for (const auto& [place, text] : Placed(e.GetContents(), n.children)) {
    Check(place <= n.children);
    if (any[place]) joined[place] += separator;
    joined[place] += text;
    any[place] = true;
  }
  for (const auto& text : joined) n.texts.push_back(Trim(text));
  n.comments = Placed(e.GetComments(), n.children);
  n.cdatas = Placed(e.GetCDatas(), n.children);
  return n;
}

// Compares two trees element by element without recursion (the input may nest deeply).
bool SameTree(const XMLElement& a, const XMLElement& b) {
  std::vector<std::pair<const XMLElement*, const XMLElement*>> pending{{&a, &b}};
  std::vector<std::size_t> levels{0};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    const std::size_t level = levels.back();
    pending.pop_back();
    levels.pop_back();
    if (!(Normalize(*x, level) == Normalize(*y, level))) return false;
    for (std::size_t i = 0; i < x->GetChildren().size(); ++i) {
      pending.emplace_back(x->GetChildren()[i].get(), y->GetChildren()[i].get());
      levels.push_back(level + 1);
    }
  }
  return true;
}

bool SameDocument(const XMLDocument& a, const XMLDocument& b) {
  const auto& ha = a.GetHeader();
  const auto& hb = b.GetHeader();
  if (ha.GetVersion().GetValue() != hb.GetVersion().GetValue() ||
      ha.GetEncoding().GetValue() != hb.GetEncoding().GetValue() ||
      ha.GetStandalone().GetValue() != hb.GetStandalone().GetValue() ||
      a.GetDocType().GetText() != b.GetDocType().GetText() ||
      a.GetComments().size() != b.GetComments().size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.GetComments().size(); ++i) {
    if (a.GetComments()[i]->GetText() != b.GetComments()[i]->GetText()) return false;
  }
  return SameTree(a.GetRootElement(), b.GetRootElement());
}

void FuzzDocument(std::string_view text) {
  XMLDocument document(text);
  const std::string written = document.Serialize();
  XMLDocument again;
  Check(again.Parse(written) == XML_OK);
  Check(SameDocument(document, again));

  const XMLElement copy(document.GetRootElement());
  Check(copy.Serialize() == document.GetRootElement().Serialize());

  // Look-ups that create what they read, then the document is written once more.
  XMLElement& root = document.GetRootElement();
  (void)root.GetVariableValue("u");
  (void)root.FindElement("users", true)->GetContent();
  if (!root.GetChildren().empty()) {
    const auto& child = root.GetChildren().front();
    Check(child->GetParent(root) == &root);
  }
  XMLDocument third;
  Check(third.Parse(document.Serialize()) == XML_OK);
  Check(SameDocument(document, third));
}

void FuzzHelpers(std::string_view text) {
  const std::u16string wide = Utf8ToUtf16(text);
  const std::string narrow = Utf16ToUtf8(wide);
  Check(Utf8ToUtf16(narrow) == wide);  // one conversion makes the text valid UTF-8

  Check(UnescapeEntities(EscapeEntities(text)) == text);

  const auto bytes = Base64Decode(text);
  Check(Base64Decode(Base64Encode(bytes)) == bytes);

  (void)ReadIntPercentI(text);
  (void)ReadIntDecimal(text);
  (void)Trim(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FuzzDocument(text);
  FuzzHelpers(text);
  return 0;
}
