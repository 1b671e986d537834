/*
 * Provides GUID-to-text conversion, task-memory allocation and UTF-16 string duplication.
 * SHStrDupW allocates its copies with CoTaskMemAlloc, so callers release them with CoTaskMemFree.
 */
#include <orvane/platform/com.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvane::platform {

// Writes the braced, uppercase 8-4-4-4-12 form, which is 38 characters: 32 hex digits, four
// hyphens and two braces. The 39th byte of the buffer holds the NUL from snprintf.
std::string StringFromCLSID(const GUID& guid) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return std::string(text, 38);
}

std::u16string StringFromCLSIDW(const GUID& guid) {
  const std::string narrow = StringFromCLSID(guid);
  // Each char is widened to one char16_t, which is correct because the text holds only hex digits,
  // hyphens and braces.
  return std::u16string(narrow.begin(), narrow.end());  // ASCII only
}

// A zero size becomes 1 because malloc(0) may return null, so a null result here only means
// failure.
void* CoTaskMemAlloc(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

void CoTaskMemFree(void* block) noexcept { std::free(block); }

HRESULT SHStrDupW(std::u16string_view source, char16_t** destination) noexcept {
  if (destination == nullptr) return E_INVALIDARG;
  *destination = nullptr;
  // Ensures that (size + 1) * 2 cannot wrap around size_t.
  if (source.size() > (SIZE_MAX / sizeof(char16_t)) - 1) return E_OUTOFMEMORY;
  auto* copy = static_cast<char16_t*>(CoTaskMemAlloc((source.size() + 1) * sizeof(char16_t)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  // The copy is skipped when the view is empty, because its data() may be null.
  if (!source.empty()) std::memcpy(copy, source.data(), source.size() * sizeof(char16_t));
  copy[source.size()] = u'\0';
  *destination = copy;
  return S_OK;
}

HRESULT SHStrDupW(const char16_t* source, char16_t** destination) noexcept {
  if (source == nullptr) {
    if (destination != nullptr) *destination = nullptr;
    return E_INVALIDARG;
  }
  // The length comes from the NUL terminator of `source`.
  return SHStrDupW(std::u16string_view(source), destination);
}

}  // namespace orvane::platform
