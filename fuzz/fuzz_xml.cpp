// Feeds arbitrary bytes to the XML parser and the text helpers. Beyond "no crash, no leak,
// no undefined behaviour" it checks the properties the rest of the system relies on:
// whatever the parser builds, the writer writes text that parses again without error, and a
// copy of the tree writes the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvane/xml/xml.hpp"

using namespace orvane::xml;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void FuzzDocument(std::string_view text) {
  XMLDocument document(text);
  const std::string written = document.Serialize();
  XMLDocument again;
  Check(again.Parse(written) == XML_OK);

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
  Check(XMLDocument().Parse(document.Serialize()) == XML_OK);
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
