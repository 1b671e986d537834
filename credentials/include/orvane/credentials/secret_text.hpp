#pragma once
// Text conversions and input for secrets (passwords). Each conversion sizes its output once,
// so no partial copy is left behind in a freed buffer, and the caller clears the result with
// platform::SecureClear when done.
#include <orvane/platform/secret_string.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace orvane::credentials {

// UTF-8 to UTF-16 into `out` (cleared first). False, with `out` empty, when `utf8` is not
// valid UTF-8 (bad or truncated sequences, overlong forms, surrogate code points, values above
// U+10FFFF).
bool SecretUtf8ToUtf16(std::string_view utf8, platform::SecretU16String& out);

// UTF-16 to UTF-8 into `out` (cleared first). An unpaired surrogate becomes U+FFFD.
void SecretUtf16ToUtf8(std::u16string_view utf16, std::string& out);

// The text before the first NUL: how a NUL-terminated wide string reads `text`.
std::u16string_view UpToNul(std::u16string_view text) noexcept;

// Reads a password as one line from file descriptor `fd` (standard input for the
// `--password-stdin` options): everything up to the first line feed or the end of input, with a
// trailing carriage return removed; at most 999 UTF-16 characters of UTF-8 text. When `fd` is
// a terminal, "Password: " is shown on standard error and the typing is not echoed.
// Nothing is read past the line feed. On failure returns nothing and sets `error` to the text
// to show (the password itself never appears in it).
std::optional<platform::SecretU16String> ReadPasswordLine(int fd, std::string& error);

}  // namespace orvane::credentials
