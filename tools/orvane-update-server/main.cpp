// orvane-update-server: serves a release folder with Orvane's update protocol over HTTP, at
// /update/u.php. Stops on SIGINT or SIGTERM.
#include <orvane/config/settings.hpp>
#include <orvane/update/http_server.hpp>

#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>

int main(int argc, char** argv) {
  namespace update = orvane::update;
  CLI::App app("Serves an Orvane release folder (files under their remote names) to the update library.",
               "orvane-update-server");
  std::string root;
  int port = 0;
  // Listens on loopback only, unless --bind says otherwise.
  std::string bind = "127.0.0.1";
  std::string product(orvane::config::kDefaultProductId);
  app.add_option("--root", root, "The release folder")->required()->check(CLI::ExistingDirectory);
  // Port 0 asks for any free port; Bind returns the port actually bound.
  app.add_option("--port", port, "The port (0: any free port)")->required()->check(CLI::Range(0, 65535));
  app.add_option("--bind", bind, "The address to listen on")->capture_default_str();
  app.add_option("--product", product, "The product identifier it answers for")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  // Signals are taken by sigwait below, never by a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the server starts, so any thread started afterwards inherits the mask, and both
  // signals reach only sigwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  update::UpdateService service(update::ServiceOptions{root, product, {}, 1ull << 30});
  update::UpdateHttpServer server(service);
  const int bound = server.Bind(bind, port);
  // A negative result from Bind means it could not listen.
  if (bound < 0) {
    std::cerr << "orvane-update-server: cannot listen on " << bind << ':' << port << '\n';
    return 1;
  }
  server.Start();
  std::cout << "Serving " << root << " at http://" << bind << ':' << bound << update::kEndpointPath
            << std::endl;
  int signal = 0;
  // Blocks until SIGINT or SIGTERM arrives, then stops the server and exits with 0.
  sigwait(&stop, &signal);
  server.Stop();
  return 0;
}
