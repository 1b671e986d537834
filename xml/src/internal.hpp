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

// Appends UnescapeEntities(text) to out.
void AppendUnescaped(std::string& out, std::string_view text);

// A fresh, process-wide unique element id (never 0).
std::uint64_t NextElementId() noexcept;

}  // namespace orvane::xml::detail
