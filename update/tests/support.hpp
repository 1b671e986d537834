// Test support for the update library: scratch folders, files, a signed release and an update
// server on 127.0.0.1 whose answers a test can change.
#pragma once

#include <orvane/update/code_signature.hpp>
#include <orvane/update/service.hpp>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace orvane::update::test {

inline constexpr std::string_view kProduct = "8f3d2a61-5c4e-4b7a-9e0d-7a1c6b2f4e93";

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orvane-update-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Program-like bytes: runs of random code and of repeated tables.
inline std::vector<std::uint8_t> ProgramBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] =
        (i / 4096) % 5 == 4 ? static_cast<std::uint8_t>(i % 61) : static_cast<std::uint8_t>(random());
  }
  return bytes;
}

// Overwrites `places` runs of `run` bytes at spread-out offsets.
inline void ChangeInPlaces(std::vector<std::uint8_t>& bytes, int places, std::size_t run,
                           std::uint32_t seed) {
  std::mt19937_64 random(seed);
  for (int p = 0; p < places; ++p) {
    const std::size_t at = random() % (bytes.size() - run);
    for (std::size_t i = 0; i < run; ++i) bytes[at + i] = static_cast<std::uint8_t>(random());
  }
}

// An update server for the tests: by default the real service over a release folder; `hook`
// may change any reply (or stall it) before it is sent.
class TestServer {
 public:
  using Hook = std::function<void(const FormItems& query, const FormItems& form, Reply& reply)>;

  TestServer(const std::filesystem::path& root, Hook hook = {})
      : service_(ServiceOptions{root, std::string(kProduct), {}, 1ull << 30}), hook_(std::move(hook)) {
    // Reads the body itself, as the real server does: cpp-httplib refuses long URL-encoded ones.
    server_.Post("/update/u.php", [this](const httplib::Request& request, httplib::Response& response,
                                         const httplib::ContentReader& content) {
      std::string body;
      content([&](const char* data, std::size_t length) {
        body.append(data, length);
        return true;
      });
      const std::size_t mark = request.target.find('?');
      const FormItems query =
          DecodeForm(mark == std::string::npos ? "" : request.target.substr(mark + 1))
              .value_or(FormItems{});
      const FormItems form = DecodeForm(body).value_or(FormItems{});
      Reply reply = service_.Answer(query, form);
      if (hook_) hook_(query, form, reply);
      response.status = reply.status;
      response.set_content(reply.body, reply.contentType.c_str());
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  [[nodiscard]] std::string Endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/update/u.php";
  }
  httplib::Server& server() { return server_; }

 private:
  UpdateService service_;
  Hook hook_;
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace orvane::update::test
