// Base64 with 72-character lines, as stored in configuration documents.
#include <array>

#include "orvane/xml/xml.hpp"

namespace orvane::xml {

namespace {

// The standard base64 alphabet, indexed by a 6-bit value from 0 to 63.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kLineLength = 72;
// Both markers are above 63, so they never clash with a decoded 6-bit value. kSkip marks every
// byte outside the alphabet and "=", such as CR, LF and spaces.
constexpr unsigned char kSkip = 0xFF;
constexpr unsigned char kPad = 0xFE;

// Built at compile time. Every byte starts as kSkip, then the 64 alphabet characters map to their
// index and "=" maps to kPad.
constexpr std::array<unsigned char, 256> MakeDecodeTable() {
  std::array<unsigned char, 256> table{};
  for (auto& v : table) v = kSkip;
  for (unsigned char i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  table[static_cast<unsigned char>('=')] = kPad;
  return table;
}
constexpr std::array<unsigned char, 256> kDecode = MakeDecodeTable();

}  // namespace

std::size_t Base64Encoder::MaxOutput(std::size_t n) noexcept {
  // Two bytes left pending by earlier Filter calls may join the n new ones. For example, n = 3
  // gives (3 + 4) / 3 * 4 = 8 characters.
  const std::size_t chars = (n + 2 + 2) / 3 * 4;  // up to two bytes may be pending
  // Allows one CRLF per full 72-character line plus one spare. For n = 54: chars = 76, so 76 + 2 *
  // 2 = 80, while the real output is 72 + 2 = 74.
  return chars + 2 * (chars / kLineLength + 1);
}

// Writes the four characters for up to three bytes (`bytes` of them real, the rest zero and
// written as "=") and ends the line after every 72 characters.
char* Base64Encoder::PutGroup(char* out, unsigned a, unsigned b, unsigned c, int bytes) {
  // Packs the three bytes into 24 bits, and each output character takes the next 6 bits from the
  // top.
  const unsigned v = (a << 16) | (b << 8) | c;
  out[0] = kAlphabet[(v >> 18) & 63];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = bytes > 1 ? kAlphabet[(v >> 6) & 63] : '=';
  out[3] = bytes > 2 ? kAlphabet[v & 63] : '=';
  out += 4;
  lineLength_ += 4;
  // lineLength_ grows by 4 and 72 is a multiple of 4, so the test for equality is always met
  // exactly at 72. A last, shorter line gets no CRLF.
  if (lineLength_ == kLineLength) {
    out[0] = '\r';
    out[1] = '\n';
    out += 2;
    lineLength_ = 0;
  }
  return out;
}

char* Base64Encoder::Filter(char* out, const char* begin, const char* end) {
  const auto* p = reinterpret_cast<const unsigned char*>(begin);
  const auto* const e = reinterpret_cast<const unsigned char*>(end);
  while (count_ > 0 && count_ < 3 && p < e) pending_[count_++] = *p++;
  if (count_ == 3) {
    out = PutGroup(out, pending_[0], pending_[1], pending_[2], 3);
    count_ = 0;
  }
  // Whole groups are encoded straight from the input without copying.
  for (; e - p >= 3; p += 3) out = PutGroup(out, p[0], p[1], p[2], 3);
  while (p < e) pending_[count_++] = *p++;
  return out;
}

char* Base64Encoder::Finish(char* out) {
  // One pending byte gives two "=", and two bytes give one. For example, the single byte 0x4D
  // gives 19 and 16, which is "TQ==".
  if (count_ > 0) out = PutGroup(out, pending_[0], count_ > 1 ? pending_[1] : 0, 0, count_);
  // Resetting both counters lets the encoder start a new stream on a fresh line.
  count_ = 0;
  lineLength_ = 0;
  return out;
}

// Every four counted characters give at most three bytes, plus three spare.
std::size_t Base64Decoder::MaxOutput(std::size_t n) noexcept { return (n + 3) / 4 * 3 + 3; }

char* Base64Decoder::Filter(char* out, const char* begin, const char* end) {
  for (const char* p = begin; p < end; ++p) {
    const unsigned char v = kDecode[static_cast<unsigned char>(*p)];
    // Skipped bytes do not count toward a group, so line breaks may fall anywhere, even inside a
    // group of four.
    if (v == kSkip) continue;
    pending_[count_++] = v;
    if (count_ < 4) continue;
    count_ = 0;
    // "=" among the first two characters: the group yields nothing.
    if (pending_[0] == kPad || pending_[1] == kPad) continue;
    // Example: "TQ==" holds 19, 16, kPad, kPad, so the first byte is (19 << 2) | (16 >> 4) = 0x4D.
    // The pad in the third place stops the group there.
    const unsigned v0 = pending_[0];
    const unsigned v1 = pending_[1];
    *out++ = static_cast<char>((v0 << 2) | (v1 >> 4));
    if (pending_[2] == kPad) continue;
    const unsigned v2 = pending_[2];
    *out++ = static_cast<char>(((v1 & 15) << 4) | (v2 >> 2));
    if (pending_[3] == kPad) continue;
    *out++ = static_cast<char>(((v2 & 3) << 6) | pending_[3]);
  }
  return out;
}

char* Base64Decoder::Finish(char* out) {
  // One to three leftover characters are dropped here.
  count_ = 0;  // an incomplete group yields nothing
  return out;
}

std::string Base64Encode(std::span<const unsigned char> bytes) {
  // The buffer is sized to the upper bound, then cut down to what was actually written.
  std::string out(Base64Encoder::MaxOutput(bytes.size()), '\0');
  Base64Encoder encoder;
  const auto* begin = reinterpret_cast<const char*>(bytes.data());
  char* end = encoder.Filter(out.data(), begin, begin + bytes.size());
  end = encoder.Finish(end);
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

std::vector<unsigned char> Base64Decode(std::string_view text) {
  // Same pattern as Base64Encode: size to MaxOutput, then shrink to the end pointer the decoder
  // returns.
  std::vector<unsigned char> out(Base64Decoder::MaxOutput(text.size()));
  Base64Decoder decoder;
  char* const start = reinterpret_cast<char*>(out.data());
  char* end = decoder.Filter(start, text.data(), text.data() + text.size());
  end = decoder.Finish(end);
  out.resize(static_cast<std::size_t>(end - start));
  return out;
}

}  // namespace orvane::xml
