// Text items: contents, comments, CDATA sections, the document type and variables.
#include <algorithm>
#include <array>
#include <charconv>

#include "internal.hpp"
#include "orvane/xml/xml.hpp"

namespace orvane::xml {

XMLContent::XMLContent(std::string_view text, std::int64_t position)
    : text_(text), position_(position) {}

XMLContent::XMLContent(std::string&& text, std::int64_t position) noexcept
    : text_(std::move(text)), position_(position) {}

// A null pointer gives empty text.
XMLContent::XMLContent(const char* text, std::int64_t position)
    : text_(text ? text : ""), position_(position) {}

void XMLContent::SetText(std::string_view text) { text_.assign(text); }

void XMLContent::SetText(const char* text) {
  // A null pointer clears the text.
  if (text == nullptr) text_.clear();
  else text_.assign(text);
}

// Characters outside the base64 alphabet, such as line breaks, are skipped while decoding.
std::vector<unsigned char> XMLContent::GetBinaryValue() const { return Base64Decode(text_); }

void XMLContent::SetBinaryValue(std::span<const unsigned char> bytes) {
  // The stored text has 72-character lines ended by CRLF.
  text_ = Base64Encode(bytes);
}

std::string XMLContent::Serialize(bool raw) const {
  std::string out;
  SerializeTo(out, raw);
  return out;
}

void XMLContent::SerializeTo(std::string& out, bool raw) const {
  // Raw output appends the text unchanged; otherwise it is escaped.
  if (raw) out += text_;
  else AppendEscaped(out, text_);
}

// Comment text is written as it stands, whatever `raw` says.
void XMLComment::SerializeTo(std::string& out, bool /*raw*/) const {
  out += "<!--";
  out += text_;
  out += "-->";
}

// CDATA text is written as it stands, whatever `raw` says.
void XMLCData::SerializeTo(std::string& out, bool /*raw*/) const {
  out += "<![CDATA[";
  out += text_;
  out += "]]>";
}

std::string_view detail::ReadableDocType(std::string_view text) noexcept {
  constexpr std::array<std::string_view, 4> kOpeners = {"<!--", "<![cdata[", "<?xml ", "<!doctype "};
  while (!text.empty() && detail::IsXmlSpace(text.front())) text.remove_prefix(1);
  std::size_t end = 0;
  for (; end < text.size() && text[end] != '>'; ++end) {
    const std::string_view rest = text.substr(end);
    // Openers are matched ignoring ASCII case. For example, "  html<!-- x -->" yields "html".
    if (text[end] == '<' && std::ranges::any_of(kOpeners, [rest](std::string_view opener) {
          return detail::StartsWithKeyword(rest, opener);
        })) {
      break;
    }
  }
  text = text.substr(0, end);
  while (!text.empty() && text.back() == '?') text.remove_suffix(1);
  return text;
}

void XMLDocType::SerializeTo(std::string& out, bool /*raw*/) const {
  out += "<!DOCTYPE ";
  out += detail::ReadableDocType(text_);
  out += '>';
}

XMLVariable::XMLVariable() : name_("v") {}

XMLVariable::XMLVariable(std::string_view name, std::string_view value)
    : XMLContent(value), name_(name) {}

void XMLVariable::SetName(std::string_view name) {
  // Trailing white space is removed, but leading white space is kept.
  while (!name.empty() &&
         (name.back() == ' ' || name.back() == '\n' || name.back() == '\r' || name.back() == '\t')) {
    name.remove_suffix(1);
  }
  name_.assign(name);
}

// The value is stored unescaped; escaping happens in SerializeTo.
void XMLVariable::SetValue(std::string_view value) { text_.assign(value); }

void XMLVariable::SetValue(const char* value) { SetText(value); }

void XMLVariable::SetValueInt(int value) {
  // A 32-bit int needs at most 11 characters, sign included.
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  text_.assign(digits, result.ptr);
}

int XMLVariable::GetValueInt() const noexcept { return ReadIntPercentI(text_); }

void XMLVariable::Clear() {
  // Empties the name as well as the value.
  name_.clear();
  text_.clear();
}

void XMLVariable::SerializeTo(std::string& out, bool raw) const {
  // Writes name="value". Without `raw`, the name is escaped as well as the value.
  if (raw) {
    out += name_;
    out += "=\"";
    out += text_;
  } else {
    AppendEscaped(out, name_);
    out += "=\"";
    AppendEscaped(out, text_);
  }
  out += '"';
}

}  // namespace orvane::xml
