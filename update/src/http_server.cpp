#include <orvane/update/http_server.hpp>

#include <httplib.h>

namespace orvane::update {

struct UpdateHttpServer::Impl {
  httplib::Server server;
};

UpdateHttpServer::UpdateHttpServer(UpdateService& service, std::string path)
    : impl_(std::make_unique<Impl>()) {
  impl_->server.set_payload_max_length(2 * kMaxFormBodyChars);
  impl_->server.set_read_timeout(std::chrono::seconds(30));
  impl_->server.set_write_timeout(std::chrono::seconds(60));
  // The body is read here, not by cpp-httplib: it refuses URL-encoded bodies over 8 KB when it
  // reads them itself, and a range form for a change in a few hundred places is longer.
  impl_->server.Post(path, [&service](const httplib::Request& request, httplib::Response& response,
                                      const httplib::ContentReader& content) {
    std::string body;
    bool tooLong = false;
    content([&](const char* data, std::size_t length) {
      tooLong = body.size() + length > kMaxFormBodyChars;
      if (!tooLong) body.append(data, length);
      return !tooLong;
    });
    if (tooLong) {
      response.status = 413;
      response.set_content("form too long\n", "text/plain");
      return;
    }
    // The query and the body are decoded apart: only the query says what is asked.
    const std::size_t mark = request.target.find('?');
    const std::string_view target(request.target);
    const auto query =
        DecodeForm(mark == std::string::npos ? std::string_view() : target.substr(mark + 1));
    const auto form = DecodeForm(body);
    if (!query || !form) {
      response.status = 400;
      response.set_content("malformed form\n", "text/plain");
      return;
    }
    Reply reply = service.Answer(*query, *form);
    response.status = reply.status;
    response.set_content(std::move(reply.body), reply.contentType.c_str());
  });
}

UpdateHttpServer::~UpdateHttpServer() { Stop(); }

int UpdateHttpServer::Bind(const std::string& host, int port) {
  if (port == 0) return impl_->server.bind_to_any_port(host);
  return impl_->server.bind_to_port(host, port) ? port : -1;
}

bool UpdateHttpServer::Run() { return impl_->server.listen_after_bind(); }

void UpdateHttpServer::Start() {
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  // Bound: a server that cannot listen never runs.
  for (int i = 0; i < 5000 && !impl_->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void UpdateHttpServer::Stop() {
  impl_->server.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace orvane::update
