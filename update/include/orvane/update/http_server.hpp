#pragma once
// The update protocol over HTTP (cpp-httplib): POSTs to `path` are answered by an
// UpdateService. Plain HTTP; put a TLS-terminating web server in front for https.
#include <orvane/update/service.hpp>

#include <memory>
#include <string>
#include <thread>

namespace orvane::update {

inline constexpr std::string_view kEndpointPath = "/update/u.php";

class UpdateHttpServer {
 public:
  explicit UpdateHttpServer(UpdateService& service, std::string path = std::string(kEndpointPath));
  UpdateHttpServer(const UpdateHttpServer&) = delete;
  UpdateHttpServer& operator=(const UpdateHttpServer&) = delete;
  ~UpdateHttpServer();  // stops and joins a started server

  // Binds to `host`:`port` (0: a free port). Returns the port, or -1 when binding failed.
  int Bind(const std::string& host, int port);
  // Serves until Stop; false when it could not listen.
  bool Run();
  // Serves on a thread of its own.
  void Start();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace orvane::update
