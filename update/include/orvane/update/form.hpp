#pragma once
// The update protocol's forms: name and value pairs sent as an URL-encoded POST body.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::update {

using FormItems = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxFormItemChars = 999;
inline constexpr std::size_t kMaxFormBodyChars = 999999;

// "name=value&name=value", names and values percent-encoded (RFC 3986 unreserved characters
// stay). Nothing when a name or value is longer than kMaxFormItemChars or the body longer than
// kMaxFormBodyChars.
std::optional<std::string> EncodeForm(const FormItems& items);
// The pairs of an URL-encoded body or query ("+" is a space); nothing for a malformed escape.
std::optional<FormItems> DecodeForm(std::string_view body);
// The value of the first item named `name`.
std::optional<std::string> FormValue(const FormItems& items, std::string_view name);

}  // namespace orvane::update
