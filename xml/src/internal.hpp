#pragma once
// Pieces shared between the library's own source files.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::xml::detail {

// The parser's notion of white space: space, tab, line feed, carriage return.
constexpr bool IsXmlSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// What the C library classifies as white space in the "C" locale.
constexpr bool IsCSpace(char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr char LowerAscii(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Whether `text` begins with `keyword` (given in lower case), ignoring ASCII case.
constexpr bool StartsWithKeyword(std::string_view text, std::string_view keyword) noexcept {
  if (text.size() < keyword.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    if (LowerAscii(text[i]) != keyword[i]) return false;
  }
  return true;
}

// The part of a document type's text that reads back as it is when written as
// "<!DOCTYPE %s>": without leading white space, up to the first ">" or the start of a comment,
// CDATA section, header or document type, and without "?" at the end (it would make "?>").
std::string_view ReadableDocType(std::string_view text) noexcept;

// Appends UnescapeEntities(text) to out.
void AppendUnescaped(std::string& out, std::string_view text);

// A fresh, process-wide unique element id (never 0).
std::uint64_t NextElementId() noexcept;

}  // namespace orvane::xml::detail
