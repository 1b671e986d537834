/*
 * Encodes and decodes URL-encoded forms as ordered lists of name and value pairs. Encoding escapes
 * each byte except RFC 3986 unreserved characters and refuses items or bodies over the protocol
 * bounds. Decoding splits on '&' and the first '=', turns '+' into a space and rejects malformed
 * escapes. FormValue finds the first value for a name.
 */
#include <orvane/update/form.hpp>

namespace orvane::update {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Escapes use uppercase hex and never '+', e.g. "a b" becomes "a%20b"; Decoded accepts both forms.
void AppendEncoded(std::string& out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' needs two hex digits after it, e.g. "%41" decodes to "A" while "%4" or "%zz" gives
// nullopt.
std::optional<std::string> Decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// Item lengths are checked before encoding and the body after each pair, so an oversize form fails
// early. Escaping can triple an item's length. An empty list gives an empty body.
std::optional<std::string> EncodeForm(const FormItems& items) {
  std::string body;
  for (const auto& [name, value] : items) {
    if (name.size() > kMaxFormItemChars || value.size() > kMaxFormItemChars) return std::nullopt;
    if (!body.empty()) body += '&';
    AppendEncoded(body, name);
    body += '=';
    AppendEncoded(body, value);
    if (body.size() > kMaxFormBodyChars) return std::nullopt;
  }
  return body;
}

// Empty segments, as in "a=1&&b=2" or a trailing '&', are skipped. A pair without '=' gets an
// empty value, and only the first '=' splits, e.g. "a=b=c" gives ("a", "b=c"). Duplicate names are
// kept in order.
std::optional<FormItems> DecodeForm(std::string_view body) {
  FormItems items;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto name = Decoded(pair.substr(0, eq));
    auto value = Decoded(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    items.emplace_back(std::move(*name), std::move(*value));
  }
  return items;
}

// Returns the first match; an absent name gives nullopt, which differs from a present empty value.
std::optional<std::string> FormValue(const FormItems& items, std::string_view name) {
  for (const auto& [n, v] : items) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace orvane::update
