/*
 * Converts password text between UTF-8 and UTF-16 in secret-holding strings, and reads one
 * password line from a file descriptor. ReadPasswordLine collects raw bytes one at a time while
 * EchoOff hides the typing, strips a trailing CR, and hands the bytes to SecretUtf8ToUtf16. That
 * conversion rejects any sequence DecodeOne refuses. Length is limited twice: by bytes while
 * reading, then by UTF-16 units after conversion.
 */
#include <orvane/credentials/secret_text.hpp>

#include <orvane/credentials/password_protection.hpp>
#include <orvane/platform/data_protection.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <termios.h>
#include <unistd.h>

namespace orvane::credentials {
namespace {

using platform::SecureClear;

struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;  // 0: invalid sequence
};

bool IsContinuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// One well-formed UTF-8 sequence at the start of `text` (Unicode's table of well-formed byte
// sequences: no overlong forms, no surrogates, nothing above U+10FFFF).
Decoded DecodeOne(std::string_view text) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value = 0;
  // The lead byte fixes the sequence length and its payload bits, and leads 80 to C1 and F5 to FF
  // are refused outright. For E0, ED, F0 and F4 the second byte's range is narrowed, which rules
  // out overlong forms, surrogates and values above U+10FFFF. For example, E0 80 AF fails because
  // 80 is below A0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  // Checked before any byte past the lead is read, so a sequence cut off at the end, such as E2
  // 82, is refused.
  if (text.size() < length) return {};
  if (byte(1) < low || byte(1) > high) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if (!IsContinuation(byte(i))) return {};
    // Each continuation byte adds six bits. E2 82 AC gives 2, then 2<<6|2 = 130, then 130<<6|44 =
    // 8364, which is U+20AC.
    value = (value << 6) | (byte(i) & 0x3F);
  }
  return {value, length};
}

// Restores the terminal's echo when it goes out of scope.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    // When fd is not a terminal or its settings cannot be read, nothing is changed and active_
    // stays false, so the destructor restores nothing. ECHONL still echoes the newline, and
    // TCSAFLUSH drops input typed before the switch.
    if (::isatty(fd) != 1 || ::tcgetattr(fd, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

std::string TooLongMessage() {
  return "The password is longer than " + std::to_string(kMaxPasswordLength) + " characters.";
}

}  // namespace

// Decodes in two passes. The first pass validates the whole text and counts units, so invalid
// input leaves out empty and reserve sizes it once before the second pass writes.
bool SecretUtf8ToUtf16(std::string_view utf8, platform::SecretU16String& out) {
  out.clear();
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const Decoded d = DecodeOne(utf8.substr(i));
    if (d.length == 0) return false;
    units += d.code_point >= 0x10000 ? 2 : 1;
    i += d.length;
  }
  out.reserve(units);
  for (std::size_t i = 0; i < utf8.size();) {
    const Decoded d = DecodeOne(utf8.substr(i));
    // Code points from U+10000 become a surrogate pair. For U+1F511, v = 0xF511, which gives
    // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x111 = 0xDD11.
    if (d.code_point >= 0x10000) {
      const char32_t v = d.code_point - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(d.code_point));
    }
    i += d.length;
  }
  return true;
}

void SecretUtf16ToUtf8(std::u16string_view utf16, std::string& out) {
  platform::SecretUtf16ToUtf8(utf16, out, platform::UnpairedSurrogate::kReplace);
}

std::u16string_view UpToNul(std::u16string_view text) noexcept {
  return text.substr(0, text.find(u'\0'));
}

std::optional<platform::SecretU16String> ReadPasswordLine(int fd, std::string& error) {
  error.clear();
  // 999 characters take at most 4 bytes each in UTF-8 (two UTF-16 units for 4 bytes), plus
  // CR LF; one byte more tells a longer line apart.
  constexpr std::size_t kMaxBytes = kMaxPasswordLength * 3 + 2;
  // The prompt goes to stderr, and only when fd is a terminal.
  const bool terminal = ::isatty(fd) == 1;
  if (terminal) {
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
  }
  const EchoOff echo_off(fd);

  platform::SecretString line;
  // kMaxBytes is 999 * 3 + 2 = 2999. Room for one more byte is reserved because the loop stops
  // only once the line holds kMaxBytes + 1 bytes.
  line.reserve(kMaxBytes + 1);
  bool too_long = false;
  for (;;) {
    char c = 0;
    // Reading single bytes consumes nothing past the newline, so later input on fd stays unread.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "Could not read the password from standard input.";
      return std::nullopt;
    }
    if (n == 0 || c == '\n') break;
    line.push_back(c);
    platform::SecureZero(&c, 1);
    if (line.size() > kMaxBytes) {
      too_long = true;  // stop here: endless input must not keep us reading
      break;
    }
  }
  // Only one trailing CR is removed, so CR LF endings give the same password as LF.
  if (!line.empty() && line.view().back() == '\r') line.truncate(line.size() - 1);

  if (too_long) {
    error = TooLongMessage();
    return std::nullopt;
  }
  std::optional<platform::SecretU16String> password(std::in_place);
  const bool valid = SecretUtf8ToUtf16(line, *password);
  line.clear();
  if (!valid) {
    error = "The password on standard input is not valid UTF-8.";
    return std::nullopt;
  }
  // Bytes alone cannot bound this count. 500 four-byte characters are 2000 bytes, within
  // kMaxBytes, yet they make 1000 units.
  if (password->size() > kMaxPasswordLength) {
    error = TooLongMessage();
    return std::nullopt;
  }
  return password;
}

}  // namespace orvane::credentials
