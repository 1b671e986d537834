#pragma once
// Short sounds from the binary's own resources, played through ALSA.
//
//   PlaySoundW(u"SUCC", nullptr, SND_RESOURCE | SND_ASYNC);
//
// The sound is the resource of type "WAVE" with that name in the calling binary's resource
// table (a loadable module plays its own sounds). Playback runs on a worker thread; a new
// sound cuts off the one that is playing. Where there is no sound device the request is
// honoured silently: the caller never waits for, or hears about, a missing device.
//
// The ALSA device is "default", or the one named by the environment variable
// ORVANE_SOUND_DEVICE; "none" plays nothing. Under the test runner (ORVANE_TEST=1) the default
// is "none", so tests never make a noise unless they ask for a device.
//
// Every request is reported, in order, to the observer set with SetSoundObserver and, when
// the environment variable ORVANE_SOUND_LOG names a file, appended to it as one line with the
// sound's name (this crosses module boundaries, where each binary has its own observer).
#include <orvane/platform/com.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace orvane::platform {

// Flags, with their usual values.
inline constexpr DWORD SND_SYNC = 0x0000;       // return when the sound has ended
inline constexpr DWORD SND_ASYNC = 0x0001;      // return at once
inline constexpr DWORD SND_NODEFAULT = 0x0002;  // no fallback sound (there never is one here)
inline constexpr DWORD SND_PURGE = 0x0040;      // stop what is playing
inline constexpr DWORD SND_RESOURCE = 0x00040004;

using HMODULE = void*;

// Plays the "WAVE" resource `name` of the calling binary (`module` is not used: each binary
// has its own table). A null `name` or SND_PURGE stops the current sound. Returns 1 when the
// sound was found, is valid PCM and was started (or stopped), 0 when it is missing or
// malformed, the name is not ASCII, or the flags ask for anything but a resource.
BOOL PlaySoundW(const char16_t* name, HMODULE module, DWORD flags);

// Stops the current sound and waits until the worker is idle.
void StopSound();
// Waits until nothing is playing or queued (for tests and orderly shutdown).
void WaitForSoundIdle();

// Sees every sound request by name, in order, on the requesting thread. An empty function
// removes the observer.
using SoundObserver = std::function<void(std::string_view name)>;
void SetSoundObserver(SoundObserver observer);

// A parsed RIFF/WAVE file: linear PCM, 8, 16, 24 or 32 bits per sample, 1 to 8 channels.
struct WaveSound {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t block_align = 0;        // bytes per frame: channels * bits / 8
  std::span<const std::byte> samples;   // whole frames only, inside the parsed buffer
};

// Parses a WAVE file held in memory. Chunk sizes are checked against the buffer; a data chunk
// that claims more bytes than are present is cut to what is there (as players do with
// truncated files). Anything else malformed, and non-PCM encodings, give nothing.
std::optional<WaveSound> ParseWave(std::span<const std::byte> bytes);

}  // namespace orvane::platform
