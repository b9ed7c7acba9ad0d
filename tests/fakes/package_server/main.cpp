// A stand-in for the HTTPS servers that serve workbench packages. Listens with TLS on
// 127.0.0.1 (a free port), prints the port on one line to standard output, and serves until
// standard input closes or it is signalled.
//
//   fake_package_server --cert PEM --key PEM --host NAME --package FILE [--log FILE]
//                       [--stall-ms N]
//
// Every request appends "<method> <path>" to the log. The query is ignored, so a signed URL
// reaches the same route. Locations are absolute with https://NAME:PORT unless said.
//   GET /package                 200, the package file with its Content-Length
//   GET /redirect/abs/<n>        302 to /redirect/abs/<n-1>; <n> = 0 is /package
//   GET /redirect/rel/<n>        302 with the relative Location "<n-1>"; 0 is /package
//   GET /redirect/http           302 to http://NAME:PORT/package
//   GET /redirect/private        302 to https://10.1.2.3/package
//   GET /redirect/localhost      302 to https://localhost:PORT/package
//   GET /redirect/none           302 without a Location
//   GET /not-modified            304 without a Location
//   GET /no-length               200, the package chunked (no Content-Length)
//   GET /wrong-length            200, Content-Length one more than the package, then the package
//   GET /missing                 404
//   GET /stall                   200 with the package's Content-Length, half the bytes, then
//                                silence for --stall-ms (60000) before closing

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace {
std::string arg(int argc, char** argv, const std::string& name, const std::string& fallback = "") {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return fallback;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string cert = arg(argc, argv, "--cert"), key = arg(argc, argv, "--key");
  const std::string host = arg(argc, argv, "--host"), log_path = arg(argc, argv, "--log");
  const int stall_ms = std::stoi(arg(argc, argv, "--stall-ms", "60000"));
  std::ifstream package_file(arg(argc, argv, "--package"), std::ios::binary);
  if (cert.empty() || key.empty() || host.empty() || !package_file) {
    std::cerr << "usage: fake_package_server --cert PEM --key PEM --host NAME --package FILE\n";
    return 2;
  }
  const std::string package((std::istreambuf_iterator<char>(package_file)), {});

  httplib::SSLServer server(cert.c_str(), key.c_str());
  if (!server.is_valid()) {
    std::cerr << "fake_package_server: bad certificate or key\n";
    return 2;
  }
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 3;
  const std::string origin = "https://" + host + ":" + std::to_string(port);
  std::mutex log_mutex;
  std::atomic<bool> stopping{false};

  server.set_logger([&](const httplib::Request& req, const httplib::Response&) {
    if (log_path.empty()) return;
    std::lock_guard lock(log_mutex);
    std::ofstream(log_path, std::ios::app) << req.method << " " << req.path << "\n";
  });
  auto redirect = [](httplib::Response& res, int status, const std::string& location) {
    res.status = status;
    if (!location.empty()) res.set_header("Location", location);
  };
  auto serve_package = [&](httplib::Response& res) { res.set_content(package, "application/zip"); };

  server.Get("/package",
             [&](const httplib::Request&, httplib::Response& res) { serve_package(res); });
  server.Get(R"(/redirect/abs/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) return serve_package(res);
    redirect(res, 302, origin + "/redirect/abs/" + std::to_string(n - 1));
  });
  server.Get(R"(/redirect/rel/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) return serve_package(res);
    redirect(res, 302, std::to_string(n - 1));
  });
  server.Get("/redirect/http", [&](const httplib::Request&, httplib::Response& res) {
    redirect(res, 302, "http://" + host + ":" + std::to_string(port) + "/package");
  });
  server.Get("/redirect/private", [&](const httplib::Request&, httplib::Response& res) {
    redirect(res, 302, "https://10.1.2.3/package");
  });
  server.Get("/redirect/localhost", [&](const httplib::Request&, httplib::Response& res) {
    redirect(res, 302, "https://localhost:" + std::to_string(port) + "/package");
  });
  server.Get("/redirect/none",
             [&](const httplib::Request&, httplib::Response& res) { redirect(res, 302, ""); });
  server.Get("/not-modified",
             [&](const httplib::Request&, httplib::Response& res) { redirect(res, 304, ""); });
  server.Get("/no-length", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/zip", [&](std::size_t, httplib::DataSink& sink) {
      sink.write(package.data(), package.size());
      sink.done();
      return true;
    });
  });
  server.Get("/wrong-length", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(package.size() + 1, "application/zip",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= package.size()) return false;  // one byte short: close
                               sink.write(package.data() + offset, package.size() - offset);
                               return true;
                             });
  });
  server.Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such package", "text/plain");
  });
  server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(package.size(), "application/zip",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(package.data(), package.size() / 2);
                                 return true;
                               }
                               const auto until = std::chrono::steady_clock::now() +
                                                  std::chrono::milliseconds(stall_ms);
                               // A slow peer: the stall's length is what the test is about.
                               while (!stopping && std::chrono::steady_clock::now() < until)
                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                               return false;
                             });
  });

  std::thread listener([&] { server.listen_after_bind(); });
  std::cout << port << std::endl;
  // Standard input closing (the test is gone) ends the server.
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  stopping = true;
  server.stop();
  listener.join();
  return 0;
}
