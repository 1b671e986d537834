#pragma once
// Text that holds a secret (a password), and the process settings that keep secrets out of
// core dumps and swap.
//
// BasicSecretString keeps its characters on the heap only, never inside the object (unlike
// std::basic_string, whose short texts live in the object itself and are copied, not moved,
// leaving the characters behind in the source's stack slot). Its buffer comes from
// CleansingAllocator, so every buffer it gives up (on destruction, on growth, when assigned
// over) is overwritten before it is freed, and a move hands the buffer over: the source is left
// empty and holds no character of the text. Copies are explicit and are secrets of their own.
// The text is always followed by a NUL, so c_str() can go to C interfaces such as PAM.
#include <orvane/platform/data_protection.hpp>

#include <cstddef>
#include <string_view>
#include <vector>

namespace orvane::platform {

template <class CharT>
class BasicSecretString {
 public:
  using value_type = CharT;
  using View = std::basic_string_view<CharT>;

  BasicSecretString() = default;
  explicit BasicSecretString(View text) { assign(text); }
  BasicSecretString(const BasicSecretString& other) { assign(other.view()); }
  BasicSecretString& operator=(const BasicSecretString& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  BasicSecretString(BasicSecretString&& other) noexcept = default;
  // The buffer held before is overwritten and freed; `other` is left empty.
  BasicSecretString& operator=(BasicSecretString&& other) noexcept {
    if (this != &other) {
      buffer_ = std::move(other.buffer_);
      other.buffer_.clear();
    }
    return *this;
  }
  ~BasicSecretString() = default;  // the allocator overwrites the buffer

  // Replaces the text; the new buffer is sized once.
  void assign(View text) {
    Buffer fresh;
    fresh.reserve(text.size() + 1);
    fresh.assign(text.begin(), text.end());
    fresh.push_back(CharT{});
    buffer_.swap(fresh);  // the old buffer is overwritten as `fresh` goes
  }
  // Room for `count` characters without another buffer (a buffer that grows is overwritten
  // as it is given up, so this only saves work).
  void reserve(std::size_t count) { buffer_.reserve(count + 1); }
  void append(View text) {
    if (text.empty()) return;
    if (buffer_.empty()) buffer_.push_back(CharT{});
    buffer_.insert(buffer_.end() - 1, text.begin(), text.end());
  }
  void push_back(CharT c) { append(View(&c, 1)); }
  // Keeps the first `count` characters; the rest is overwritten.
  void truncate(std::size_t count) noexcept {
    if (count >= size()) return;
    SecureZero(buffer_.data() + count, (buffer_.size() - count) * sizeof(CharT));
    buffer_.resize(count + 1);
  }
  // Empties the text and gives its buffer up (overwritten) at once.
  void clear() noexcept { Buffer().swap(buffer_); }

  [[nodiscard]] std::size_t size() const noexcept { return buffer_.empty() ? 0 : buffer_.size() - 1; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] const CharT* data() const noexcept { return buffer_.empty() ? kEmpty : buffer_.data(); }
  [[nodiscard]] const CharT* c_str() const noexcept { return data(); }
  [[nodiscard]] View view() const noexcept { return View(data(), size()); }
  operator View() const noexcept { return view(); }  // NOLINT: reads like a string

  friend bool operator==(const BasicSecretString& a, View b) noexcept { return a.view() == b; }
  friend bool operator==(const BasicSecretString& a, const BasicSecretString& b) noexcept {
    return a.view() == b.view();
  }

 private:
  using Buffer = std::vector<CharT, CleansingAllocator<CharT>>;
  static constexpr CharT kEmpty[1] = {};
  Buffer buffer_;  // the text and its NUL; empty for an empty text
};

// Empties a secret text at once (as SecureClear does for a std::basic_string).
template <class CharT>
void SecureClear(BasicSecretString<CharT>& text) noexcept {
  text.clear();
}

using SecretString = BasicSecretString<char>;         // UTF-8
using SecretU16String = BasicSecretString<char16_t>;  // UTF-16

// UTF-16 to UTF-8 into a secret: false, with `out` empty, only when an unpaired surrogate is
// refused.
bool SecretUtf16ToUtf8(std::u16string_view utf16, SecretString& out, UnpairedSurrogate unpaired);

// For a process that holds clear passwords: no core dumps of it and no attaching to it by
// other processes of its user (PR_SET_DUMPABLE 0). False when the kernel refused. (Secret
// buffers themselves stay out of dumps and swap: see AllocateSecretMemory.)
bool ProtectProcessSecrets() noexcept;


}  // namespace orvane::platform
