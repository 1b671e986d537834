#pragma once
// UTF-16 to UTF-8 for secrets: the output is measured first and reserved once, so no partial
// copy is left in a buffer given up while growing.
#include <orvane/platform/data_protection.hpp>

#include <cstddef>
#include <string_view>

namespace orvane::platform {

// Appends the UTF-8 form of `utf16` to `out` (anything with reserve and push_back); false,
// with nothing appended, at an unpaired surrogate that is refused.
template <class Out>
bool Utf16ToUtf8Into(std::u16string_view utf16, Out& out, UnpairedSurrogate unpaired) {
  // Hands each code point to `sink`; false at an unpaired surrogate that is refused.
  const auto for_each_code_point = [&](auto&& sink) {
    for (std::size_t i = 0; i < utf16.size(); ++i) {
      char32_t cp = utf16[i];
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
          utf16[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(utf16[++i]) - 0xDC00);
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        if (unpaired == UnpairedSurrogate::kRefuse) return false;
        cp = 0xFFFD;
      }
      sink(cp);
    }
    return true;
  };
  std::size_t size = 0;
  const bool valid = for_each_code_point([&](char32_t cp) {
    size += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  });
  if (!valid) return false;
  out.reserve(size);
  for_each_code_point([&](char32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  });
  return true;
}

}  // namespace orvane::platform
