// Entities, trimming, integer scanning and formatting.
#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

#include "internal.hpp"
#include "orvane/xml/xml.hpp"

namespace orvane::xml {

// The message carries only the numeric value of the code, so a code's meaning has to be looked up
// from XML_ERROR; the code itself stays available in code_.
XMLException::XMLException(XML_ERROR code)
    : std::runtime_error("XML error " + std::to_string(static_cast<int>(code))), code_(code) {}

namespace {

// Indexed by the byte taken as unsigned, so bytes 0x80 and above are valid indexes and are never
// marked; only the four characters AppendEscaped replaces are true.
constexpr std::array<bool, 256> MakeEscapeTable() {
  std::array<bool, 256> table{};
  table[static_cast<unsigned char>('&')] = true;
  table[static_cast<unsigned char>('<')] = true;
  table[static_cast<unsigned char>('>')] = true;
  table[static_cast<unsigned char>('"')] = true;
  return table;
}
constexpr std::array<bool, 256> kNeedsEscape = MakeEscapeTable();

}  // namespace

// Copies each run of unmarked bytes with one append and then replaces the single marked byte that
// ended the run. Example: "a<b" gives "a&lt;b". An "&" directly followed by "#" is kept as it is,
// so "&#61;" stays "&#61;"; only that one following byte is checked.
void AppendEscaped(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !kNeedsEscape[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, p);
    if (p == end) break;
    switch (*p) {
      case '&':
        // A numeric character reference passes through unchanged.
        if (p + 1 < end && p[1] == '#') out += '&';
        else out += "&amp;";
        break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Only '"' can reach this branch, because the table marks just four bytes and the other
      // three have their own cases.
      default: out += "&quot;"; break;
    }
    // Steps past the byte that was just replaced, so the next run starts after it.
    ++p;
  }
}

std::string EscapeEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

// Recognises only the four named entities that AppendEscaped produces. Any other "&" is copied and
// scanning resumes at the next byte, so numeric references and other names pass through literally.
// Example: "a&lt;b&x;" gives "a<b&x;".
void detail::AppendUnescaped(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      return;
    }
    out.append(text.substr(pos, amp - pos));
    const std::string_view rest = text.substr(amp);
    if (rest.starts_with("&amp;")) {
      out += '&';
      pos = amp + 5;
    } else if (rest.starts_with("&quot;")) {
      out += '"';
      pos = amp + 6;
    } else if (rest.starts_with("&gt;")) {
      out += '>';
      pos = amp + 4;
    } else if (rest.starts_with("&lt;")) {
      out += '<';
      pos = amp + 4;
    } else {
      out += '&';
      pos = amp + 1;
    }
  }
}

std::string UnescapeEntities(std::string_view text) {
  // Text with no "&" cannot change, so it is copied without scanning.
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  detail::AppendUnescaped(out, text);
  return out;
}

// The result is a view into the caller's buffer and is only valid while that buffer lives; input
// made only of IsCSpace characters gives an empty view.
std::string_view TrimView(std::string_view text) noexcept {
  while (!text.empty() && detail::IsCSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && detail::IsCSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string Trim(std::string_view text) { return std::string(TrimView(text)); }

namespace {

// 99 is at least as large as any base up to 36, so in ReadDigits a byte that is not a letter or
// digit always stops the read.
int DigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Reads digits of `base` from the front of text; clamps the signed result to the int range.
int ReadDigits(std::string_view text, int base, bool negative) noexcept {
  // Negative values may reach INT_MAX + 1 so that INT_MIN can be read. Because value never passes
  // limit, value * base + digit stays far below the unsigned long long maximum.
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(INT_MAX) + 1 : static_cast<unsigned long long>(INT_MAX);
  unsigned long long value = 0;
  for (const char c : text) {
    const int digit = DigitValue(c);
    if (digit >= base) break;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    // Clamps instead of overflowing. For example "99999999999" gives INT_MAX and "-2147483648"
    // gives INT_MIN. Text that starts with no digit gives 0.
    if (value > limit) {
      value = limit;
      break;
    }
  }
  // INT_MAX + 1 does not fit in int, so the limit case returns INT_MIN directly and does not
  // negate a cast.
  if (negative) return value == limit ? INT_MIN : -static_cast<int>(value);
  return static_cast<int>(value);
}

// Skips leading white space and reads an optional sign.
std::string_view SkipSpaceAndSign(std::string_view text, bool& negative) noexcept {
  while (!text.empty() && detail::IsCSpace(text.front())) text.remove_prefix(1);
  negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  return text;
}

}  // namespace

// Chooses the base the way %i does. "0x" or "0X" means hex, a leading "0" means octal, and
// anything else means decimal. Example: "  -0x1F" gives -31 and "010" gives 8. "09" reads as
// octal, stops at the 9 and gives 0, and a bare "0x" gives 0.
int ReadIntPercentI(std::string_view text) noexcept {
  bool negative = false;
  text = SkipSpaceAndSign(text, negative);
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return ReadDigits(text.substr(2), 16, negative);
  }
  if (!text.empty() && text[0] == '0') return ReadDigits(text, 8, negative);
  return ReadDigits(text, 10, negative);
}

// Always base 10, so a leading zero is ignored: "010" gives 10.
int ReadIntDecimal(std::string_view text) noexcept {
  bool negative = false;
  text = SkipSpaceAndSign(text, negative);
  return ReadDigits(text, 10, negative);
}

// Works in two passes: it measures the output length, then formats into a string of exactly that
// size. A null format, a formatting error or empty output all give an empty string.
std::string FormatStringV(const char* format, std::va_list args) {
  if (format == nullptr) return {};
  std::va_list copy;
  // The measuring call uses up its va_list, so it is given a copy and the original stays usable
  // for the second call.
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed <= 0) return {};
  std::string out(static_cast<std::size_t>(needed), '\0');
  // The buffer size includes room for the terminating NUL, which is written into the position the
  // string keeps after its last character.
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string FormatString(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::string out = FormatStringV(format, args);
  va_end(args);
  return out;
}

// Both encodings are converted once, at construction, so each constructor does one full
// conversion.
TextConversion::TextConversion(std::string_view utf8) : utf8_(utf8), utf16_(Utf8ToUtf16(utf8)) {}

TextConversion::TextConversion(std::u16string_view utf16)
    : utf8_(Utf16ToUtf8(utf16)), utf16_(utf16) {}

}  // namespace orvane::xml
