// A test certificate authority and a loopback TLS server that plays raw HTTP/1.1: each
// request is recorded and answered by the installed handler (200 "{}" without one).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

// A CA and a server certificate for `host` (CN and DNS name) signed by it, as PEM files in
// a fresh directory.
struct TestPki {
  std::string dir, ca_file, cert_file, key_file;
};
TestPki make_pki(const std::string& host);

struct SeenRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// What the server does with one request: send `reply`, then, with `stall`, keep the
// connection open without a word until the client gives up.
struct Reply {
  std::string bytes;
  bool stall = false;
};

// A whole answer: the status line, JSON content type, `extra` header lines, the length.
Reply http_reply(int status, std::string_view body, std::string extra = "");

class TlsServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  // Listens on `address`:`port` (0: any free port); false in ok() when binding failed.
  TlsServer(const TestPki& pki, const char* address, std::uint16_t port) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, pki.cert_file.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, pki.key_file.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    sa.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~TlsServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  void handle(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void reset() {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
    requests_.clear();
  }
  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      serve(conn);
      ::close(conn);
    }
  }

  void serve(int conn) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, conn);
    timeval tv{2, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char chunk[4096];
      std::size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) break;
        in.append(chunk, n);
      }
      if (head_end != std::string::npos) {
        SeenRequest seen = parse(in.substr(0, head_end));
        std::size_t length =
            seen.headers.count("content-length") ? std::stoul(seen.headers["content-length"]) : 0;
        while (in.size() < head_end + 4 + length) {
          int n = SSL_read(ssl, chunk, sizeof chunk);
          if (n <= 0) break;
          in.append(chunk, n);
        }
        seen.body = in.substr(head_end + 4);
        Handler handler;
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(seen);
          handler = handler_;
        }
        Reply reply = handler ? handler(seen) : http_reply(200, "{}");
        SSL_write(ssl, reply.bytes.data(), static_cast<int>(reply.bytes.size()));
        // Stalling: wait (bounded) until the client hangs up.
        for (int i = 0; reply.stall && i < 250 && !stop_; ++i) {
          pollfd p{conn, POLLIN, 0};
          if (::poll(&p, 1, 20) > 0 && SSL_read(ssl, chunk, sizeof chunk) <= 0) break;
        }
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  static SeenRequest parse(const std::string& head) {
    SeenRequest seen;
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    seen.method = first.substr(0, first.find(' '));
    std::size_t target_start = first.find(' ') + 1;
    seen.target = first.substr(target_start, first.find(' ', target_start) - target_start);
    while (line_end != std::string::npos) {
      std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string line =
          head.substr(start, line_end == std::string::npos ? line_end : line_end - start);
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      seen.headers[name] = value;
    }
    return seen;
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::mutex mutex_;
  Handler handler_;
  std::vector<SeenRequest> requests_;
};

}  // namespace test_support
