// The differential update on a 50 MB program-like file with 2 % of its bytes changed in
// scattered places: the bytes it downloads (signature file and ranges, as the server's zip
// replies carry them) as a share of the whole file, for changed runs of several lengths, and
// how fast signatures are computed. zsync, where installed, fetches the same change beside it
// over HTTP on 127.0.0.1.
#include <orvane/update/chunking.hpp>
#include <orvane/update/service.hpp>
#include <orvane/update/zip_memory.hpp>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include <time.h>

namespace {

namespace fs = std::filesystem;
namespace update = orvane::update;

constexpr std::size_t kFileBytes = 50u << 20;
constexpr double kChangedShare = 0.02;
constexpr double kTargetSharePct = 10;
constexpr double kTargetSignatureMBps = 500;

// Executable-like bytes: code-like runs (a skewed opcode alphabet), zero padding, string and
// relocation tables that repeat with small differences.
const std::vector<std::uint8_t>& OldVersion() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::mt19937_64 random(20261216);
    std::vector<std::uint8_t> out;
    out.reserve(kFileBytes);
    while (out.size() < kFileBytes) {
      const std::size_t run = 512 + random() % 16384;
      switch (random() % 8) {
        case 0:  // padding
          out.insert(out.end(), run / 8, 0);
          break;
        case 1:  // a table of similar records
          for (std::size_t i = 0; i < run; ++i)
            out.push_back(static_cast<std::uint8_t>((i % 16) * 3 + (random() % 4)));
          break;
        default:  // code
          for (std::size_t i = 0; i < run; ++i) {
            const std::uint64_t r = random();
            out.push_back(static_cast<std::uint8_t>(r % 4 == 0 ? 0x48 + (r >> 8) % 8 : r >> 16));
          }
      }
    }
    out.resize(kFileBytes);
    return out;
  }();
  return bytes;
}

// 2 % of the bytes overwritten in runs of `run` bytes at random places.
std::vector<std::uint8_t> NewVersion(std::size_t run) {
  std::vector<std::uint8_t> bytes = OldVersion();
  std::mt19937_64 random(run);
  const auto places = static_cast<std::size_t>(kFileBytes * kChangedShare / static_cast<double>(run));
  for (std::size_t p = 0; p < places; ++p) {
    const std::size_t at = random() % (bytes.size() - run);
    for (std::size_t i = 0; i < run; ++i) bytes[at + i] = static_cast<std::uint8_t>(random());
  }
  return bytes;
}

struct ScratchDir {
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "orvane-bench-update-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

void Write(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The whole differential road minus HTTP: the server's replies are measured as they are sent.
void BM_DifferentialDownload(benchmark::State& state) {
  const auto run = static_cast<std::size_t>(state.range(0));
  ScratchDir dir;
  const std::vector<std::uint8_t> next = NewVersion(run);
  Write(dir.path / "orvane64.exe", next);
  update::UpdateService service(update::ServiceOptions{dir.path, "p", {}, 1ull << 30});
  const update::FormItems zip = {{"e", "p"}, {"f", "zip"}};
  double signatureReply = 0, rangeReply = 0, ranges = 0;
  for (auto _ : state) {
    const update::Reply signatures = service.Answer(zip, {{"f1", "orvane64.exe.sig"}});
    auto archive = update::ZipReader::Open(std::span(
        reinterpret_cast<const std::uint8_t*>(signatures.body.data()), signatures.body.size()));
    std::string error;
    const auto remote = update::ParseSignature(archive->Extract(0, 1ull << 30, error).value()).value();
    const auto needs =
        update::CompareSignatures(update::ComputeSignature(OldVersion(), remote.parameters), remote);
    update::FormItems form;
    std::size_t r = 1;
    for (const update::Need& need : needs) {
      if (need.type != update::NeedType::kSource) continue;
      const std::string n = std::to_string(r++);
      form.emplace_back("f" + n, "orvane64.exe");
      form.emplace_back("from" + n, std::to_string(need.offset));
      form.emplace_back("size" + n, std::to_string(need.length));
    }
    const update::Reply rangesReply = service.Answer(zip, form);
    signatureReply = static_cast<double>(signatures.body.size());
    rangeReply = static_cast<double>(rangesReply.body.size());
    ranges = static_cast<double>(r - 1);
  }
  state.counters["changed_run_bytes"] = static_cast<double>(run);
  state.counters["ranges"] = ranges;
  state.counters["signature_MB"] = signatureReply / 1e6;
  state.counters["ranges_MB"] = rangeReply / 1e6;
  const double share = 100.0 * (signatureReply + rangeReply) / kFileBytes;
  state.counters["downloaded_share_pct"] = share;
  state.SetLabel(share <= kTargetSharePct ? "target <= 10 %: met" : "target <= 10 %: NOT met");
}
BENCHMARK(BM_DifferentialDownload)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// With the chunk sizes the update server uses; the client computes the same for its own copy.
void BM_SignatureSpeed(benchmark::State& state) {
  const auto& data = OldVersion();
  const double start = ThreadCpuSeconds();
  for (auto _ : state) benchmark::DoNotOptimize(update::ComputeSignature(data));
  const double seconds = ThreadCpuSeconds() - start;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  const double mbPerSecond = static_cast<double>(state.iterations() * data.size()) / 1e6 / seconds;
  state.SetLabel(mbPerSecond >= kTargetSignatureMBps ? "target >= 500 MB/s: met"
                                                     : "target >= 500 MB/s: NOT met");
}
BENCHMARK(BM_SignatureSpeed)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Serves one file over HTTP/1.1 with byte ranges, as zsync asks for them. cpp-httplib's
// multi-range replies begin with the first boundary line itself, which the standard allows; zsync
// 0.6 expects the line break that most servers put before it, takes its absence for the end of
// the reply and asks for the same ranges again without end. This server puts it there.
class RangeServer {
 public:
  explicit RangeServer(std::vector<std::uint8_t> file) : file_(std::move(file)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RangeServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::uint64_t sent() const { return sent_; }

 private:
  void Serve() {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::string pending;
      char buffer[65536];
      bool open = true;
      while (open) {
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
          const ssize_t got = ::read(connection, buffer, sizeof buffer);
          if (got <= 0) break;
          pending.append(buffer, static_cast<std::size_t>(got));
        }
        if (end == std::string::npos) break;
        const std::string head = pending.substr(0, end);
        pending.erase(0, end + 4);
        open = Send(connection, Answer(head));
      }
      ::close(connection);
    }
  }

  std::string Answer(const std::string& head) const {
    std::smatch match;
    const std::string size = std::to_string(file_.size());
    const auto bytes = [&](std::uint64_t from, std::uint64_t to) {
      return std::string(reinterpret_cast<const char*>(file_.data()) + from, to - from + 1);
    };
    if (!std::regex_search(head, match, std::regex(R"(\r\nRange: bytes=([0-9,-]+))", std::regex::icase))) {
      return "HTTP/1.1 200 OK\r\nContent-Length: " + size + "\r\n\r\n" + bytes(0, file_.size() - 1);
    }
    std::string body;
    const std::string ranges = match[1];
    const std::regex range(R"(([0-9]+)-([0-9]+))");
    for (auto it = std::sregex_iterator(ranges.begin(), ranges.end(), range); it != std::sregex_iterator();
         ++it) {
      const std::uint64_t from = std::stoull((*it)[1]);
      const std::uint64_t to = std::min<std::uint64_t>(std::stoull((*it)[2]), file_.size() - 1);
      if (from > to) continue;
      body += "\r\n--" + std::string(kBoundary) + "\r\nContent-Range: bytes " + std::to_string(from) +
              "-" + std::to_string(to) + "/" + size + "\r\n\r\n" + bytes(from, to);
    }
    body += "\r\n--" + std::string(kBoundary) + "--\r\n";
    return "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=" +
           std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  bool Send(int connection, const std::string& reply) {
    std::size_t done = 0;
    while (done < reply.size()) {
      const ssize_t wrote = ::send(connection, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
      if (wrote <= 0) return false;
      done += static_cast<std::size_t>(wrote);
    }
    sent_ += reply.size();
    return true;
  }

  static constexpr std::string_view kBoundary = "orvane-bench-ranges";
  std::vector<std::uint8_t> file_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// zsync (rsync's algorithm over HTTP ranges) on the same change, block size 2048: everything
// it receives (range replies with their headers, and its control file) as a share of the file.
void BM_ZsyncYardstick(benchmark::State& state) {
  if (std::system("command -v zsync >/dev/null 2>&1 && command -v zsyncmake >/dev/null 2>&1") != 0) {
    state.SkipWithError("zsync is not installed (apt-get install zsync)");
    return;
  }
  const auto run = static_cast<std::size_t>(state.range(0));
  ScratchDir dir;
  Write(dir.path / "old", OldVersion());
  std::vector<std::uint8_t> next = NewVersion(run);
  Write(dir.path / "new", next);
  RangeServer server(std::move(next));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/new";
  const std::string make =
      "cd '" + dir.path.string() + "' && zsyncmake -b 2048 -o new.zsync -u " + url + " new >/dev/null 2>&1";
  double control = 0;
  bool rebuilt = false;
  std::string output;
  for (auto _ : state) {
    if (std::system(make.c_str()) != 0) break;
    const std::string sync =
        "cd '" + dir.path.string() + "' && timeout 120 zsync -q -i old -o out new.zsync 2>&1";
    FILE* pipe = ::popen(sync.c_str(), "r");
    output.clear();
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    rebuilt = ::pclose(pipe) == 0;
    control = static_cast<double>(fs::file_size(dir.path / "new.zsync"));
  }
  std::error_code ignored;
  if (!rebuilt || fs::file_size(dir.path / "out", ignored) != kFileBytes) {
    std::fprintf(stderr, "zsync said:\n%s\n", output.substr(0, 2000).c_str());
    state.SkipWithError("zsync did not rebuild the file (see its output above)");
    return;
  }
  const double share = 100.0 * (static_cast<double>(server.sent()) + control) / kFileBytes;
  state.counters["changed_run_bytes"] = static_cast<double>(run);
  state.counters["control_MB"] = control / 1e6;
  state.counters["ranges_MB"] = static_cast<double>(server.sent()) / 1e6;
  state.counters["downloaded_share_pct"] = share;
}
BENCHMARK(BM_ZsyncYardstick)
    ->Arg(256)
    ->Arg(1024)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
