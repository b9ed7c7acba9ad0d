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

#include "util/http_client.h"

namespace fake_update_service {

inline constexpr const char* kUpdateHost = "updates.example.test";

struct Pki {
  std::string dir, ca_file, cert_file, key_file;
};

inline Pki make_pki() {
  char tmpl[] = "/tmp/update-pki-XXXXXX";
  Pki pki{::mkdtemp(tmpl), "", "", ""};
  pki.ca_file = pki.dir + "/ca.pem";
  pki.cert_file = pki.dir + "/server.pem";
  pki.key_file = pki.dir + "/server.key";
  auto extension = [](X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  auto new_cert = [](EVP_PKEY* key, const char* cn, long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return cert;
  };
  auto write = [](const std::string& path, auto f) {
    FILE* out = std::fopen(path.c_str(), "w");
    f(out);
    std::fclose(out);
  };
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = new_cert(ca_key, "Update Test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  extension(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, ca_key, EVP_sha256());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = new_cert(key, kUpdateHost, 2);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  extension(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  extension(cert, ca, NID_ext_key_usage, "serverAuth");
  extension(cert, ca, NID_subject_alt_name, "DNS:updates.example.test");
  extension(cert, ca, NID_authority_key_identifier, "keyid");
  X509_sign(cert, ca_key, EVP_sha256());
  write(pki.ca_file, [&](FILE* f) { PEM_write_X509(f, ca); });
  write(pki.cert_file, [&](FILE* f) { PEM_write_X509(f, cert); });
  write(pki.key_file, [&](FILE* f) { PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return pki;
}

struct SeenRequest {
  std::string path;
  httplib::Headers headers;  // names matched without regard to case
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class FakeUpdateService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeUpdateService() : pki_(make_pki()), server_(pki_.cert_file.c_str(), pki_.key_file.c_str()) {
    server_.Get("/api/v2/desktop/updates/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      Handler h;
      {
        std::lock_guard lock(mutex_);
        h = release_handler;
      }
      if (h) h(req, res);
      else res.status = 204;
    });
    server_.Get("/pkg", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(package_copy(), "application/octet-stream");
    });
    server_.Get("/pkg-chunked", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      auto body = std::make_shared<std::string>(package_copy());
      res.set_chunked_content_provider("application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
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
      res.set_content_provider(body->size(), "application/octet-stream",
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= body->size() / 2) return false;  // hang up half way
                                 return sink.write(body->data() + offset, body->size() / 2 - offset);
                               });
    });
    server_.Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = std::stoi(req.matches[1]);
      res.set_content("an error page that must not reach the package buffer", "text/plain");
    });
    server_.Get(R"(/redirect/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const int n = std::stoi(req.matches[1]);
      res.set_redirect(n == 0 ? url("/pkg") : url("/redirect/" + std::to_string(n - 1)), 302);
    });
    server_.Get("/redirect-http", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_redirect("http://" + std::string(kUpdateHost) + ":" + std::to_string(port_) + "/pkg", 302);
    });
    server_.Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::unique_lock lock(mutex_);
      released_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      res.status = 204;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    util::set_http_test_overrides({{{std::string(kUpdateHost) + ":" + std::to_string(port_), "127.0.0.1"}},
                                   pki_.ca_file});
  }
  ~FakeUpdateService() {
    {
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
  std::string base_url() const { return "https://" + std::string(kUpdateHost) + ":" + std::to_string(port_); }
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
  void record(const httplib::Request& req) {
    SeenRequest seen{req.path, req.headers};
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
  }
  std::string package_copy() {
    std::lock_guard lock(mutex_);
    return package_;
  }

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
