/*
 * Plays sounds embedded as "WAVE" resources, in the manner of PlaySoundW. A call turns the name
 * into ASCII and reports it to the observer and to an optional log file. It then finds the
 * resource, parses its header into a WaveSound whose samples point into the resource bytes, and
 * hands it to the single Player worker, which writes it to an ALSA device. Each request carries an
 * increasing id. A new request cuts off the current sound, a synchronous call waits until its id
 * or a later one is finished, and stopping drops what is pending.
 */
#include <orvane/platform/sound.hpp>

#include <orvane/platform/environment.hpp>
#include <orvane/platform/resources.hpp>

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

// ---- WAVE parsing -------------------------------------------------------------------------------

std::uint32_t Le32(std::span<const std::byte> b, std::size_t at) {
  // Little-endian read of four bytes starting at at; the caller must make sure all four exist.
  return std::to_integer<std::uint32_t>(b[at]) | (std::to_integer<std::uint32_t>(b[at + 1]) << 8) |
         (std::to_integer<std::uint32_t>(b[at + 2]) << 16) | (std::to_integer<std::uint32_t>(b[at + 3]) << 24);
}

std::uint16_t Le16(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[at]) | (std::to_integer<unsigned>(b[at + 1]) << 8));
}

// Compares only the four characters; the literal's terminating NUL is not read.
bool Tag(std::span<const std::byte> b, std::size_t at, const char (&tag)[5]) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

constexpr std::uint16_t kFormatPcm = 0x0001;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// ---- Device output --------------------------------------------------------------------------------

void SilentAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

std::string DeviceName() {
  if (auto device = EnvironmentSetting("ORVANE_SOUND_DEVICE")) return std::move(*device);
  // With ORVANE_TEST=1 there is no device, and so no sound, unless ORVANE_SOUND_DEVICE names one.
  if (EnvironmentSetting("ORVANE_TEST") == "1") return "none";
  return "default";
}

// WAVE stores 8-bit samples unsigned and the others signed little-endian; 24-bit samples are
// packed in three bytes.
std::optional<snd_pcm_format_t> AlsaFormat(std::uint16_t bits) {
  switch (bits) {
    case 8:
      return SND_PCM_FORMAT_U8;
    case 16:
      return SND_PCM_FORMAT_S16_LE;
    case 24:
      return SND_PCM_FORMAT_S24_3LE;
    case 32:
      return SND_PCM_FORMAT_S32_LE;
    default:
      return std::nullopt;
  }
}

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};

// Plays `sound` on the configured device until it ends or `cancel` is set. No device: returns.
void PlayOnDevice(const WaveSound& sound, const std::atomic<bool>& cancel) {
  const std::string device = DeviceName();
  if (device == "none") return;
  // Installed once, on the first sound that reaches a real device name.
  static const bool quiet = [] {
    snd_lib_error_set_handler(&SilentAlsaErrors);  // a missing device is normal, not news
    return true;
  }();
  (void)quiet;
  snd_pcm_t* raw = nullptr;
  // Opened non-blocking so a busy device fails at once instead of stalling the worker. It is
  // switched back to blocking for the writes below.
  if (snd_pcm_open(&raw, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return;
  const std::unique_ptr<snd_pcm_t, PcmCloser> pcm(raw);
  const auto format = AlsaFormat(sound.bits_per_sample);
  if (!format || snd_pcm_nonblock(pcm.get(), 0) < 0 ||
      snd_pcm_set_params(pcm.get(), *format, SND_PCM_ACCESS_RW_INTERLEAVED, sound.channels, sound.sample_rate,
                         1, 100000) < 0) {
    return;
  }
  // ParseWave has trimmed the samples to whole frames and kept block_align at least 1, so this
  // division is exact. Example: 1000 bytes of 16-bit stereo are 250 frames.
  const std::size_t frames = sound.samples.size() / sound.block_align;
  // Example: at 44100 Hz a chunk is 882 frames. cancel is checked between chunks, so a cut-off
  // takes effect once the current chunk has been written.
  const std::size_t chunk = std::max<std::size_t>(sound.sample_rate / 50, 1);  // 20 ms
  std::size_t done = 0;
  while (done < frames && !cancel) {
    const std::size_t count = std::min(chunk, frames - done);
    const snd_pcm_sframes_t written = snd_pcm_writei(
        pcm.get(), sound.samples.data() + done * sound.block_align, static_cast<snd_pcm_uframes_t>(count));
    if (written < 0) {
      // A recoverable error such as an underrun is handled silently and the chunk is retried; any
      // other error ends the sound.
      if (snd_pcm_recover(pcm.get(), static_cast<int>(written), 1) < 0) return;
      continue;
    }
    done += static_cast<std::size_t>(written);
  }
  // Let the queued frames play out, still listening for a cut-off.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!cancel && std::chrono::steady_clock::now() < limit) {
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm.get(), &delay) < 0 || delay <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Discards whatever a cancel or the 500 ms limit left queued.
  snd_pcm_drop(pcm.get());
}

// ---- The worker -----------------------------------------------------------------------------------

// One worker thread per binary, started with the first sound and joined when the binary goes
// away (process exit, or the unloading of a module), so it never outlives the code it runs and
// the sound data it reads.
class Player {
 public:
  static Player& Instance() {
    static Player player;
    return player;
  }

  ~Player() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
      pending_.reset();
      cancel_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // A request that the worker has not yet taken is replaced, yet its waiter still wakes. Example:
  // with ids 5 and then 6 queued, the worker takes 6 and sets finished_ to 6, which is at least 5.
  void Play(const WaveSound& sound, bool wait) {
    std::unique_lock lock(mutex_);
    pending_ = sound;
    const std::uint64_t id = ++requested_;
    cancel_ = true;  // cuts off the current sound; the worker clears it for the next
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    wake_.notify_all();
    // The wait releases the mutex, so the worker can take the request.
    if (wait) done_.wait(lock, [&] { return finished_ >= id; });
  }

  // Marks every request so far as finished so that synchronous callers return. It then waits until
  // the worker has left PlayOnDevice.
  void Stop() {
    std::unique_lock lock(mutex_);
    pending_.reset();
    finished_ = requested_;
    cancel_ = true;
    done_.notify_all();
    done_.wait(lock, [&] { return !playing_; });
  }

  void WaitIdle() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return !playing_ && !pending_; });
  }

 private:
  Player() = default;

  void Run() {
    std::unique_lock lock(mutex_);
    while (true) {
      // Sleeps until there is a request or the destructor asks it to quit.
      wake_.wait(lock, [&] { return quit_ || pending_.has_value(); });
      if (quit_) break;
      const WaveSound sound = *pending_;
      // Read under the same lock as pending_, so id is the newest request at this moment.
      const std::uint64_t id = requested_;
      pending_.reset();
      playing_ = true;
      // Cleared under the lock before playing, so a Play that arrives after the unlock still cuts
      // this sound off.
      cancel_ = false;
      lock.unlock();
      PlayOnDevice(sound, cancel_);
      lock.lock();
      playing_ = false;
      // Never lowers finished_, which Stop may already have moved past id.
      if (finished_ < id) finished_ = id;
      done_.notify_all();
    }
    // Lets any waiter in Stop or WaitIdle return once the thread quits.
    playing_ = false;
    done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::optional<WaveSound> pending_;
  // Atomic because PlayOnDevice reads it without holding the mutex.
  std::atomic<bool> cancel_{false};
  bool playing_ = false;
  bool quit_ = false;
  std::uint64_t requested_ = 0;
  std::uint64_t finished_ = 0;
  std::thread thread_;
};

// ---- Observers ----------------------------------------------------------------------------------

std::mutex& ObserverMutex() {
  static std::mutex mutex;
  return mutex;
}

SoundObserver& Observer() {
  static SoundObserver observer;
  return observer;
}

void Report(std::string_view name) {
  SoundObserver observer;
  {
    std::lock_guard lock(ObserverMutex());
    // The observer is copied under the lock and called outside it, so an observer may itself call
    // SetSoundObserver without deadlock.
    observer = Observer();
  }
  if (observer) observer(name);
  if (const auto log = EnvironmentSetting("ORVANE_SOUND_LOG")) {
    // Opened again for each report. O_NOFOLLOW refuses a symbolic link as the log file itself, and
    // a new log is readable only by its owner.
    const int fd = ::open(log->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      const std::string line = std::string(name) + "\n";
      [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());  // best effort
      ::close(fd);
    }
  }
}

std::optional<std::string> AsciiName(const char16_t* name) {
  std::string out;
  for (const char16_t* p = name; *p != u'\0'; ++p) {
    // Refuses non-ASCII characters and names longer than 256 characters; a name of exactly 256 is
    // still accepted.
    if (*p >= 0x80 || out.size() >= 256) return std::nullopt;
    out.push_back(static_cast<char>(*p));
  }
  return out;
}

}  // namespace

std::optional<WaveSound> ParseWave(std::span<const std::byte> b) {
  // Example: a plain 44-byte file has "RIFF" at 0, "WAVE" at 8, a 16-byte "fmt " chunk at 12 and
  // its "data" chunk header at 36.
  if (b.size() < 12 || !Tag(b, 0, "RIFF") || !Tag(b, 8, "WAVE")) return std::nullopt;
  std::optional<WaveSound> format;
  std::size_t at = 12;
  // The end of each step checks that at never passes b.size(), so this subtraction does not wrap.
  while (b.size() - at >= 8) {
    const std::uint32_t size = Le32(b, at + 4);
    const std::size_t body = at + 8;
    const std::size_t available = b.size() - body;
    if (Tag(b, at, "fmt ")) {
      // The whole fmt body must lie inside the buffer, so every read below is in bounds.
      if (size < 16 || size > available) return std::nullopt;
      std::uint16_t tag = Le16(b, body);
      WaveSound w;
      w.channels = Le16(b, body + 2);
      w.sample_rate = Le32(b, body + 4);
      w.block_align = Le16(b, body + 12);
      w.bits_per_sample = Le16(b, body + 14);
      if (tag == kFormatExtensible) {
        // cbSize (2), valid bits (2), channel mask (4), sub-format GUID whose first 2 bytes are the tag.
        if (size < 40 || Le16(b, body + 16) < 22) return std::nullopt;
        tag = Le16(b, body + 24);
      }
      if (tag != kFormatPcm) return std::nullopt;
      const auto bits = w.bits_per_sample;
      if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return std::nullopt;
      if (w.channels < 1 || w.channels > 8) return std::nullopt;
      if (w.sample_rate < 1000 || w.sample_rate > 384000) return std::nullopt;
      // Example: 2 channels of 16 bits need a block_align of 4.
      if (w.block_align != w.channels * (bits / 8)) return std::nullopt;
      format = w;
    } else if (Tag(b, at, "data")) {
      if (!format) return std::nullopt;  // data before its format
      // A data size that runs past the buffer is cut to what is there, then to whole frames.
      // Example: 1003 bytes with block_align 4 leave 1000.
      const std::size_t length = std::min<std::size_t>(size, available);
      format->samples = b.subspan(body, length - length % format->block_align);
      return format;
    }
    if (size > available) return std::nullopt;
    // Example: a 5-byte chunk body is followed by one pad byte, so the next chunk starts 6 bytes
    // after the body.
    at = body + size + (size & 1u);  // chunks are padded to even sizes
    if (at > b.size()) return std::nullopt;
  }
  return std::nullopt;
}

BOOL PlaySoundW(const char16_t* name, HMODULE /*module*/, DWORD flags) {
  // A null name or SND_PURGE stops the current sound and reports success.
  if (name == nullptr || (flags & SND_PURGE) != 0) {
    Player::Instance().Stop();
    return 1;
  }
  // Any call without the SND_RESOURCE bits fails.
  if ((flags & SND_RESOURCE) != SND_RESOURCE) return 0;
  const auto ascii = AsciiName(name);
  if (!ascii) return 0;
  // Reported before the lookup, so the observer also sees names of sounds that are missing or fail
  // to parse.
  Report(*ascii);
  const auto bytes = FindResource("WAVE", *ascii);
  if (!bytes) return 0;
  const auto sound = ParseWave(*bytes);
  if (!sound) return 0;
  // Without SND_ASYNC the call waits until this sound, or one that replaced it, is finished.
  Player::Instance().Play(*sound, (flags & SND_ASYNC) == 0);
  return 1;
}

void StopSound() { Player::Instance().Stop(); }

void WaitForSoundIdle() { Player::Instance().WaitIdle(); }

void SetSoundObserver(SoundObserver observer) {
  std::lock_guard lock(ObserverMutex());
  Observer() = std::move(observer);
}

}  // namespace orvane::platform
