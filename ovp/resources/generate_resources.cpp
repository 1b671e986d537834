// Makes the logon module's sounds and tile picture at build time:
//
//   generate_resources <folder>
//
// writes succ.wav, loop.wav, erro.wav (16-bit mono PCM, 22050 Hz) and login.bmp (256 x 256,
// 32 bits per pixel with straight alpha: a stylised eye on a transparent background).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ---- Little-endian output ----------------------------------------------------------------------

void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

void PutTag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

bool WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

// ---- Sounds --------------------------------------------------------------------------------------

constexpr int kRate = 22050;

struct Tone {
  double start;     // seconds
  double length;    // seconds
  double from_hz;   // frequency at the start ...
  double to_hz;     // ... and at the end (a glide)
  double loudness;  // 0..1
};

// Sine tones with soft attack and decay, mixed and quantised to 16 bits.
std::vector<std::uint8_t> MakeWave(const std::vector<Tone>& tones) {
  double total = 0;
  for (const auto& t : tones) total = std::max(total, t.start + t.length);
  const auto frames = static_cast<std::size_t>(total * kRate) + 1;
  std::vector<double> mix(frames, 0.0);
  for (const auto& t : tones) {
    double phase = 0;
    const auto first = static_cast<std::size_t>(t.start * kRate);
    const auto count = static_cast<std::size_t>(t.length * kRate);
    for (std::size_t i = 0; i < count && first + i < frames; ++i) {
      const double x = static_cast<double>(i) / static_cast<double>(count);
      const double hz = t.from_hz + (t.to_hz - t.from_hz) * x;
      phase += 2 * std::numbers::pi * hz / kRate;
      const double attack = std::min(1.0, static_cast<double>(i) / (0.005 * kRate));
      const double envelope = attack * std::pow(1.0 - x, 2.0);
      // A little second harmonic makes it rounder than a bare sine.
      mix[first + i] += t.loudness * envelope * (0.8 * std::sin(phase) + 0.2 * std::sin(2 * phase));
    }
  }
  std::vector<std::uint8_t> out;
  const auto data_bytes = static_cast<std::uint32_t>(frames * 2);
  PutTag(out, "RIFF");
  Put32(out, 36 + data_bytes);
  PutTag(out, "WAVE");
  PutTag(out, "fmt ");
  Put32(out, 16);
  Put16(out, 1);         // PCM
  Put16(out, 1);         // mono
  Put32(out, kRate);
  Put32(out, kRate * 2);  // bytes per second
  Put16(out, 2);         // block align
  Put16(out, 16);        // bits per sample
  PutTag(out, "data");
  Put32(out, data_bytes);
  for (const double v : mix) {
    const auto sample = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32000.0));
    Put16(out, static_cast<std::uint16_t>(sample));
  }
  return out;
}

// ---- The eye -------------------------------------------------------------------------------------

constexpr int kSize = 256;

struct Rgba {
  double r, g, b, a;
};

// The colour of the eye at a point (pixel units, origin at the picture's centre).
Rgba EyeAt(double x, double y) {
  // The lids: two circular arcs through the corners (+-110, 0) and the lid tops (0, -+62).
  constexpr double kHalfWidth = 110, kHalfHeight = 62;
  constexpr double kCentre = (kHalfWidth * kHalfWidth - kHalfHeight * kHalfHeight) / (2 * kHalfHeight);
  constexpr double kRadius = kHalfHeight + kCentre;
  const double upper = std::hypot(x, y - kCentre);  // circle below: its top arc is the upper lid
  const double lower = std::hypot(x, y + kCentre);
  const double inside = std::min(kRadius - upper, kRadius - lower);  // > 0 inside the eye
  constexpr double kOutline = 7;
  if (inside < -kOutline) return {0, 0, 0, 0};
  if (inside < 0) return {38, 52, 74, 1};  // the lid line
  const double r = std::hypot(x, y);
  if (std::hypot(x + 13, y + 13) < 8) return {255, 255, 255, 1};  // the highlight
  if (r < 19) return {14, 16, 22, 1};                             // the pupil
  if (r < 46) {                                                   // the iris: darker rim, lighter middle
    const double t = (r - 19) / 27;
    return {24 + 20 * (1 - t), 118 - 50 * t, 170 - 40 * t, 1};
  }
  if (r < 49) return {22, 60, 96, 1};  // the iris rim
  return {248, 250, 252, 1};           // the white
}

std::vector<std::uint8_t> MakeEyeBitmap() {
  // 4 x 4 samples per pixel smooth the edges; alpha is the covered share.
  std::vector<std::uint8_t> pixels;  // bottom-up rows, blue green red alpha
  pixels.reserve(kSize * kSize * 4);
  for (int row = kSize - 1; row >= 0; --row) {
    for (int col = 0; col < kSize; ++col) {
      Rgba sum{0, 0, 0, 0};
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const double x = col + (sx + 0.5) / 4 - kSize / 2.0;
          const double y = row + (sy + 0.5) / 4 - kSize / 2.0;
          const Rgba c = EyeAt(x, y);
          sum.r += c.r * c.a;
          sum.g += c.g * c.a;
          sum.b += c.b * c.a;
          sum.a += c.a;
        }
      }
      const double cover = sum.a;
      const auto channel = [&](double v) {
        return static_cast<std::uint8_t>(cover > 0 ? std::lround(std::clamp(v / cover, 0.0, 255.0)) : 0);
      };
      pixels.push_back(channel(sum.b));
      pixels.push_back(channel(sum.g));
      pixels.push_back(channel(sum.r));
      pixels.push_back(static_cast<std::uint8_t>(std::lround(cover / 16 * 255)));
    }
  }
  // File header (14 bytes) and a version 4 info header (108 bytes) with bit-field masks, the
  // form that carries an alpha channel.
  constexpr std::uint32_t kHeaders = 14 + 108;
  std::vector<std::uint8_t> out;
  out.push_back('B');
  out.push_back('M');
  Put32(out, kHeaders + static_cast<std::uint32_t>(pixels.size()));
  Put32(out, 0);
  Put32(out, kHeaders);
  Put32(out, 108);
  Put32(out, kSize);
  Put32(out, kSize);  // positive: bottom-up
  Put16(out, 1);      // planes
  Put16(out, 32);     // bits per pixel
  Put32(out, 3);      // BI_BITFIELDS
  Put32(out, static_cast<std::uint32_t>(pixels.size()));
  Put32(out, 2835);  // 72 dpi
  Put32(out, 2835);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0x00FF0000);  // red mask
  Put32(out, 0x0000FF00);  // green
  Put32(out, 0x000000FF);  // blue
  Put32(out, 0xFF000000);  // alpha
  PutTag(out, "BGRs");     // LCS_sRGB, stored little-endian
  out.resize(out.size() + 36 + 12, 0);  // end points and gamma: unused for sRGB
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  std::error_code ec;
  fs::create_directories(folder, ec);
  // SUCC: a bright rising pair of notes (C6, G6). LOOP: one soft short blip (A5).
  // ERRO: a low falling pair (E4 gliding to C4).
  const bool ok =
      WriteFile(folder / "succ.wav", MakeWave({{0.0, 0.16, 1046.5, 1046.5, 0.5}, {0.12, 0.3, 1568.0, 1568.0, 0.5}})) &&
      WriteFile(folder / "loop.wav", MakeWave({{0.0, 0.07, 880.0, 900.0, 0.35}})) &&
      WriteFile(folder / "erro.wav", MakeWave({{0.0, 0.14, 329.6, 311.1, 0.6}, {0.13, 0.24, 277.2, 261.6, 0.6}})) &&
      WriteFile(folder / "login.bmp", MakeEyeBitmap());
  if (!ok) {
    std::fprintf(stderr, "generate_resources: cannot write into %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
