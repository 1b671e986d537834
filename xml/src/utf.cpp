// UTF-8 <-> UTF-16 conversion that accepts any input: an ill-formed sequence becomes U+FFFD
// (one per maximal ill-formed subpart, as Unicode recommends).
#include "orvane/xml/xml.hpp"

namespace orvane::xml {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Code points from U+10000 on become a surrogate pair. Example: U+1F600 minus 0x10000 is 0xF600,
// giving 0xD800 + 0x3D = 0xD83D and then 0xDC00 + 0x200 = 0xDE00.
void PutCodePoint(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Picks the shortest form by range and performs no checks of its own; callers only pass values
// that the UTF-16 decoder has already combined or replaced.
void PutUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Each UTF-8 byte yields at most one UTF-16 unit (four bytes give two), so this reserve is
  // always enough.
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      out += static_cast<char16_t>(lead);
      ++i;
      continue;
    }
    // Number of continuation bytes and the allowed range of the first one.
    int need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t cp = 0;
    // Leads C0 and C1 could only start overlong forms, so they fall to the replacement branch
    // together with F5 to FF and stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      cp = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      cp = lead & 0x07;
      if (lead == 0xF0) low = 0x90;   // no overlong forms
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool valid = true;
    // Only the first continuation byte uses the narrowed range; after it, the range returns to
    // 80..BF. On failure j still points at the offending byte, so that byte is read again as a new
    // lead. Example: E2 82 41 gives one U+FFFD and then "A".
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= n || s[j] < low || s[j] > high) {
        valid = false;
        break;
      }
      cp = (cp << 6) | (s[j] & 0x3F);
      low = 0x80;
      high = 0xBF;
    }
    if (valid) PutCodePoint(out, cp);
    else out += kReplacement;
    i = j;
  }
  return out;
}

// A high surrogate followed by a low one is combined into one code point. Any unpaired surrogate
// becomes U+FFFD, written as three UTF-8 bytes.
std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  const std::size_t n = utf16.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t unit = utf16[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < n && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      const char32_t cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                          (static_cast<char32_t>(utf16[i + 1]) - 0xDC00);
      PutUtf8(out, cp);
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      PutUtf8(out, kReplacement);
    } else {
      PutUtf8(out, unit);
    }
  }
  return out;
}

}  // namespace orvane::xml
