// An in-process fake of the HTTPS update service: a test CA and a server certificate for
// kUpdateHost, a cpp-httplib TLS server on loopback, and the HTTP client's test settings that
// map the host there. It serves the release document (handler per test), the package in
// several shapes (with and without Content-Length, truncated), error statuses, redirects and
// a stall, and records each request's path and headers.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/tls_server.h"
#include "support/wait.h"
#include "util/http_client.h"

namespace fake_update_service {

inline constexpr const char* kUpdateHost = "updates.example.test";

using Pki = test_support::TestPki;
inline Pki make_pki() { return test_support::make_pki(kUpdateHost); }

// One request as the server saw it. Path and headers are copied, so an entry stays valid after the
// handler that recorded it has returned.
struct SeenRequest {
  std::string path;
  httplib::Headers headers;  // names matched without regard to case
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  // An absent header and one sent with an empty value both come back as an empty string; has()
  // tells them apart.
  std::string get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Handlers run on the server's threads while the test thread changes and reads state, so mutex_
// guards package_, release_handler, seen_ and released_. port_ is set before the listening thread
// starts and is not changed afterwards, so handlers read it without the lock.
class FakeUpdateService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeUpdateService() : pki_(make_pki()), server_(pki_.cert_file.c_str(), pki_.key_file.c_str()) {
    server_.Get("/api/v2/desktop/updates/(.*)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  record(req);
                  Handler h;
                  {
                    // Copies the handler under the lock but calls it outside. The mutex is not
                    // recursive, so a handler that itself calls requests() or set_package() would
                    // otherwise deadlock.
                    std::lock_guard lock(mutex_);
                    h = release_handler;
                  }
                  if (h)
                    h(req, res);
                  else
                    res.status = 204;
                });
    server_.Get("/pkg", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(package_copy(), "application/octet-stream");
    });
    server_.Get("/pkg-chunked", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // The provider still runs after this handler has returned, so it shares ownership of its own
      // copy of the package. A later set_package() does not change a response already under way.
      auto body = std::make_shared<std::string>(package_copy());
      res.set_chunked_content_provider(
          "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
            // No length is announced, so done() is what ends the body. A 5000-byte package goes
            // out as 4096 bytes, then 904, and the call at offset 5000 finishes it.
            if (offset >= body->size()) {
              sink.done();
              return true;
            }
            const std::size_t n = std::min<std::size_t>(4096, body->size() - offset);
            return sink.write(body->data() + offset, n);
          });
    });
    server_.Get("/pkg-truncated", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      auto body = std::make_shared<std::string>(package_copy());
      // The full size is announced but only half is sent. For 10 bytes, the call at offset 0
      // writes 5 and the one at offset 5 returns false, which ends the response 5 bytes short.
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= body->size() / 2) return false;  // hang up half way
                                 return sink.write(body->data() + offset,
                                                   body->size() / 2 - offset);
                               });
    });
    server_.Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = std::stoi(req.matches[1]);
      res.set_content("an error page that must not reach the package buffer", "text/plain");
    });
    server_.Get(R"(/redirect/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // A path ending in n gives n + 1 redirects before the package: /redirect/2 leads to
      // /redirect/1, then /redirect/0, then /pkg.
      const int n = std::stoi(req.matches[1]);
      res.set_redirect(n == 0 ? url("/pkg") : url("/redirect/" + std::to_string(n - 1)), 302);
    });
    server_.Get("/redirect-http", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_redirect("http://" + std::string(kUpdateHost) + ":" + std::to_string(port_) + "/pkg",
                       302);
    });
    server_.Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::unique_lock lock(mutex_);
      // The wait gives up mutex_, so other requests are still served meanwhile. It ends on the
      // destructor's signal, or after ten seconds without one.
      released_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      res.status = 204;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    test_support::wait_until("the fake update service to listen",
                             [this] { return server_.is_running(); });
    // The port is part of the mapped name, so this has to follow the bind.
    util::set_http_test_overrides(
        {{{std::string(kUpdateHost) + ":" + std::to_string(port_), "127.0.0.1"}}, pki_.ca_file});
  }
  ~FakeUpdateService() {
    {
      // Stalled handlers are released before the server stops; otherwise join() could wait out
      // their ten seconds. Setting the flag under the lock keeps a handler that is just about to
      // wait from missing the signal.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
    thread_.join();
    util::set_http_test_overrides({});
    std::error_code ec;
    std::filesystem::remove_all(pki_.dir, ec);
  }

  int port() const { return port_; }
  const std::string& ca_file() const { return pki_.ca_file; }
  std::string base_url() const {
    return "https://" + std::string(kUpdateHost) + ":" + std::to_string(port_);
  }
  std::string url(const std::string& path) const { return base_url() + path; }

  void set_package(std::string bytes) {
    std::lock_guard lock(mutex_);
    package_ = std::move(bytes);
  }
  void on_release(Handler h) {
    std::lock_guard lock(mutex_);
    release_handler = std::move(h);
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Takes mutex_ itself, so a handler must call it before locking.
  void record(const httplib::Request& req) {
    SeenRequest seen{req.path, req.headers};
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
  }
  std::string package_copy() {
    std::lock_guard lock(mutex_);
    return package_;
  }

  // Declared before server_, whose constructor is given the certificate and key files created
  // here.
  Pki pki_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::string package_;
  Handler release_handler;
  std::vector<SeenRequest> seen_;
};

}  // namespace fake_update_service
