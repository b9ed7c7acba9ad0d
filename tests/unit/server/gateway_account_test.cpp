/*
 * Tests the gateway account client, first through tables fed to its rule functions and then
 * through real HTTPS exchanges on loopback. For the second part it creates its own certificate
 * authority and server certificate with OpenSSL and runs a small TLS server on a background
 * thread. That server reads one request per connection, logs it, and sends the bytes the current
 * handler returns. The network tests share two such servers, one on a free port for reads and one
 * on port 443 for resets, and HTTP overrides lead the gateway's name to them. A test installs its
 * handler before it calls the client and reads the log afterwards.
 */
#include "server/gateway_account.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "util/http_client.h"

namespace ga = server::gateway_account;
using namespace std::chrono_literals;
using nlohmann::json;
using Error = ga::GatewayAccountCommandError;

namespace {

// For failures without an HTTP status, which the JSON form shows as null.
Error local(std::string code, std::string message) { return Error::local(code, message); }
// For failures that belong to an HTTP answer, including a 200 whose body reports an error.
Error remote(std::uint16_t status, std::string code, std::string message) {
  return Error{status, code, message};
}

// ---- a test certificate authority and a loopback TLS server ------------------------------

constexpr const char* kGatewayHost = "gateway.example.test";

// Paths of the generated files, all inside dir. The struct does not delete them; TearDownTestSuite
// removes the directory.
struct TestPki {
  std::string dir, ca_file, cert_file, key_file;
};

// Adds one extension given in OpenSSL's text form. The context lets values refer to the
// certificates: hash is computed from the key of cert, and keyid is copied from the issuer. The
// public key and the issuer's own extensions must therefore be in place first.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // Position -1 appends. The certificate stores a copy, so the extension is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller owns. The caller still has to set the issuer,
// add the extensions and sign, in that order.
X509* new_cert(EVP_PKEY* key, const char* common_name, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starts an hour in the past, so a small clock difference does not make it not yet valid; it
  // ends a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  // Takes its own reference to the key, so the caller still frees the one it holds.
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

// A template so that lambdas with captures can be passed. The file is closed before returning, so
// the content is on disk when the server loads it.
template <class F>
void write_pem(const std::string& path, F write) {
  FILE* f = std::fopen(path.c_str(), "w");
  write(f);
  std::fclose(f);
}

// A CA and a server certificate for kGatewayHost signed by it, written to a fresh directory.
TestPki make_pki() {
  // A writable array is needed because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/gateway-pki-XXXXXX";
  TestPki pki{::mkdtemp(pattern), "", "", ""};
  pki.ca_file = pki.dir + "/ca.pem";
  pki.cert_file = pki.dir + "/server.pem";
  pki.key_file = pki.dir + "/server.key";

  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = new_cert(ca_key, "Gateway Test CA", 1);
  // Issuer and subject are the same, which makes this a self-signed root.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Has to exist before the server certificate is built, whose keyid extension copies it.
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the extensions and names; a later change would
  // invalidate it.
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = new_cert(key, kGatewayHost, 2);
  // Must equal the CA's subject, or the client cannot link the two certificates into a chain.
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  add_extension(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, ca, NID_ext_key_usage, "serverAuth");
  // The client compares the host name with this entry, so it has to agree with kGatewayHost.
  add_extension(cert, ca, NID_subject_alt_name, "DNS:gateway.example.test");
  add_extension(cert, ca, NID_authority_key_identifier, "keyid");
  // Signed with the CA's key, not with the certificate's own.
  X509_sign(cert, ca_key, EVP_sha256());

  // The CA's certificate is the file the client is told to trust. Its private key stays in memory
  // and is freed below.
  write_pem(pki.ca_file, [&](FILE* f) { PEM_write_X509(f, ca); });
  write_pem(pki.cert_file, [&](FILE* f) { PEM_write_X509(f, cert); });
  // No cipher is given, so the key is stored unencrypted and loads without a passphrase.
  write_pem(pki.key_file, [&](FILE* f) { PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return pki;
}

// One parsed request as the server logs it. A header sent twice keeps its last value.
struct SeenRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// What the server does with one request: send `reply`, then, with `stall`, keep the
// connection open without a word until the client gives up.
struct Reply {
  // Raw bytes including the status line, so a test can also send half a response or nothing.
  std::string bytes;
  bool stall = false;
};

// Builds a complete response with the right length. Extra headers go in the middle, so each must
// bring its own line ending. The connection is announced as closing because the server handles one
// request per connection.
Reply http_reply(int status, std::string_view body, std::string extra = "") {
  return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" + extra +
          "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
          std::string(body)};
}

// A single thread accepts and serves connections one after another. The test thread and the server
// thread share the handler and the request log, both under mutex_. Destroying the object stops the
// thread.
class TlsServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  // Listens on `address`:`port` (0: any free port); false in ok() when binding failed.
  TlsServer(const TestPki& pki, const char* address, std::uint16_t port) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, pki.cert_file.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, pki.key_file.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Allows binding again while old connections on the port are still winding down, which matters
    // for the fixed port 443.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    sa.sin_port = htons(port);
    // After a failure there is no thread and fd_ is -1, which ok() reports. The object can still
    // be used: handle() and reset() work, and the destructor skips what was not started.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // Asks for the actual address, because with port 0 the number is known only after binding.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, when the socket and the TLS context are ready for loop() to use.
    thread_ = std::thread([this] { loop(); });
  }
  ~TlsServer() {
    // The order is stop, join, close. Closing the socket earlier would take it away from a thread
    // that may still be polling it.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // Applies from the next request on; a request already being answered keeps the handler it
  // copied.
  void handle(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // Without a handler the server answers 200 with an empty object.
  void reset() {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
    requests_.clear();
  }
  // Returns a copy made under the lock, so the caller can index it freely while the server goes on
  // logging.
  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Polls for 20 ms at a time instead of blocking in accept, so stop_ is noticed soon even when no
  // client connects.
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

  // Handles one connection from handshake to shutdown. If the handshake fails, as with a client
  // that does not trust the CA, or the head never completes, nothing is logged and no reply is
  // sent.
  void serve(int conn) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, conn);
    // Set before the handshake, so that a silent client cannot hold up the only thread for good: a
    // blocked read gives up after 2 seconds.
    timeval tv{2, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char chunk[4096];
      std::size_t head_end;
      // Reads until the blank line that ends the head. When a read fails first, head_end stays
      // npos and the request is dropped.
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) break;
        in.append(chunk, n);
      }
      if (head_end != std::string::npos) {
        SeenRequest seen = parse(in.substr(0, head_end));
        // A request without the header counts as having no body.
        std::size_t length = seen.headers.count("content-length")
                                 ? std::stoul(seen.headers["content-length"]) : 0;
        // The 4 is the blank line's length: with a head of 60 bytes and a body of 10, reading goes
        // on until 74 bytes are in. Part of the body may already have come with the head.
        while (in.size() < head_end + 4 + length) {
          int n = SSL_read(ssl, chunk, sizeof chunk);
          if (n <= 0) break;
          in.append(chunk, n);
        }
        seen.body = in.substr(head_end + 4);
        // The handler is copied under the lock and called outside it, so a handler may itself use
        // handle() or requests() without deadlock. Logging comes before the reply, so once the
        // client has its answer the request is in the log.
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
          // At most 250 rounds of 20 ms, about 5 seconds. Anything the client still sends is
          // thrown away; a read that returns nothing means it has gone.
          pollfd p{conn, POLLIN, 0};
          if (::poll(&p, 1, 20) > 0 && SSL_read(ssl, chunk, sizeof chunk) <= 0) break;
        }
      }
      // Sends the TLS close notice, which lets the client tell an orderly end from a cut
      // connection.
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  // Receives the head without its closing blank line, so the last header line has no line ending
  // and the loop stops when none is found.
  static SeenRequest parse(const std::string& head) {
    SeenRequest seen;
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    seen.method = first.substr(0, first.find(' '));
    // For GET /a HTTP/1.1 the first space is at 3, so the target starts at 4 and runs to the space
    // at 6, which gives /a.
    std::size_t target_start = first.find(' ') + 1;
    seen.target = first.substr(target_start, first.find(' ', target_start) - target_start);
    while (line_end != std::string::npos) {
      std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      // On the last line the length is npos, which takes the rest of the text.
      std::string line = head.substr(start, line_end == std::string::npos ? line_end : line_end - start);
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // The cast to unsigned char is needed because tolower is undefined for negative values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      // Drops leading blanks only, so the double space in a value such as Bearer  tok survives for
      // the tests. A value of nothing but blanks becomes empty.
      value.erase(0, value.find_first_not_of(" \t"));
      seen.headers[name] = value;
    }
    return seen;
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destroying thread sets it while the server thread reads it.
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  // Guards handler_ and requests_. The descriptor and the port are set before the thread starts
  // and need no lock.
  std::mutex mutex_;
  Handler handler_;
  std::vector<SeenRequest> requests_;
};

// One TLS gateway for the whole suite, its host mapped to loopback for these tests only.
class GatewayNetworkTest : public ::testing::Test {
 protected:
  // The certificate files come first because both servers load them, and map_hosts comes last
  // because it reads the first server's port.
  static void SetUpTestSuite() {
    pki_ = new TestPki(make_pki());
    server_ = new TlsServer(*pki_, "127.0.0.1", 0);
    // The reset takes only the default port: a second server on port 443 of another loopback
    // address, when this process may bind there.
    reset_server_ = new TlsServer(*pki_, kResetAddress, 443);
    map_hosts(pki_->ca_file);
  }
  // Overrides are cleared before the servers go, and deleting a server joins its thread. The
  // directory is removed while pki_ still holds its path.
  static void TearDownTestSuite() {
    util::set_http_test_overrides({});
    delete server_;
    delete reset_server_;
    std::filesystem::remove_all(pki_->dir);
    delete pki_;
  }
  // Replaces the complete set of overrides. An empty CA path leaves the test CA untrusted, which
  // one test uses.
  static void map_hosts(const std::string& ca_file) {
    util::HttpTestOverrides overrides;
    overrides.resolve[std::string(kGatewayHost) + ":" + std::to_string(server_->port())] = "127.0.0.1";
    // The same name leads to a different address for port 443, so one certificate fits both
    // servers.
    overrides.resolve[std::string(kGatewayHost) + ":443"] = kResetAddress;
    overrides.extra_ca_file = ca_file;
    util::set_http_test_overrides(overrides);
  }
  // Clears both logs and handlers, since tests count requests and index into them.
  void SetUp() override {
    server_->reset();
    reset_server_->reset();
  }

  // A fresh copy for each caller, who may alter it. The base with the chosen port is for reads;
  // resets get their URL as an argument.
  ga::GatewaySettings settings() const {
    ga::GatewaySettings s;
    s.display_name = "Tevaro";
    s.gateway_base = "https://" + std::string(kGatewayHost) + ":" + std::to_string(server_->port());
    s.allowed_hosts = {kGatewayHost};
    s.client.connect_timeout = 2s;
    s.client.total_timeout = 2s;
    return s;
  }
  // Passes neither window nor grouping, as credits requires; usage tests call read_account
  // themselves.
  ga::Result<json> read(std::string resource = "credits", std::string token = "tok") const {
    return ga::read_account({std::move(resource), std::move(token), std::nullopt, std::nullopt},
                            settings(), std::chrono::system_clock::now());
  }

  static constexpr const char* kResetAddress = "127.42.7.9";
  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite.
  static inline TestPki* pki_ = nullptr;
  static inline TlsServer* server_ = nullptr;
  static inline TlsServer* reset_server_ = nullptr;
};

}  // namespace

// ---- pure rules ----------------------------------------------------------------------------

TEST(GatewayAccountError, SerialisesStatusCodeAndMessage) {
  // The text as it leaves the shell: the keys in this order.
  EXPECT_EQ(local("invalid_request", "Invalid account query").to_json().dump(),
            R"({"status":null,"code":"invalid_request","message":"Invalid account query"})");
  EXPECT_EQ(remote(429, "rate_limited", "Slow down").to_json().dump(),
            R"({"status":429,"code":"rate_limited","message":"Slow down"})");
}

// Credits must come without window and grouping, usage with both. Of the windows tried, 7, 30 and
// 90 pass and 14 does not; of the groupings, day and model pass and week does not.
TEST(GatewayAccountPath, AllowsOnlyTheKnownQueries) {
  // Chosen near a month's end so the windows cross month lengths: 90 days back runs through March,
  // February and January to 31 December 2025.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 31} + 12h + 30min;
  using Days = std::optional<std::uint16_t>;
  using Group = std::optional<std::string>;
  struct Case {
    std::string resource;
    Days days;
    Group group;
    std::string path;  // empty: "Invalid account query"
  } cases[] = {
      {"credits", {}, {}, "/v1/account/credits"},
      {"usage", 30, "model",
       "/v1/account/usage?from=2026-03-01T12:30:00Z&to=2026-03-31T12:30:00Z&group_by=model"},
      {"usage", 7, "day",
       "/v1/account/usage?from=2026-03-24T12:30:00Z&to=2026-03-31T12:30:00Z&group_by=day"},
      {"usage", 90, "day",
       "/v1/account/usage?from=2025-12-31T12:30:00Z&to=2026-03-31T12:30:00Z&group_by=day"},
      {"credits", 7, {}, ""},
      {"credits", {}, "day", ""},
      {"usage", 14, "day", ""},
      {"usage", 30, "week", ""},
      {"usage", 30, {}, ""},
      {"usage", {}, "day", ""},
      {"Credits", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource + " " + std::to_string(c.days.value_or(0)) + " " + c.group.value_or("-"));
    auto path = ga::account_read_path(c.resource, c.days, c.group, now);
    if (c.path.empty()) {
      // An assertion, not an expectation, because reading error() from a successful result is
      // undefined.
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error(), local("invalid_request", "Invalid account query"));
    } else {
      ASSERT_TRUE(path);
      EXPECT_EQ(*path, c.path);
    }
  }
}

// Up to nine digits with trailing zeros removed: 1ns keeps all nine, 120us shrinks to .00012, and
// a whole second has no point at all.
TEST(GatewayAccountPath, TimestampsCarryAFractionOnlyWhenThereIsOne) {
  const auto second = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s;
  struct Case {
    std::chrono::nanoseconds extra;
    std::string text;
  } cases[] = {
      {0ns, "2026-01-02T03:04:05Z"},
      {500ms, "2026-01-02T03:04:05.5Z"},
      {1ns, "2026-01-02T03:04:05.000000001Z"},
      {123456789ns, "2026-01-02T03:04:05.123456789Z"},
      {120us, "2026-01-02T03:04:05.00012Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(ga::usage_timestamp(second + c.extra), c.text);
}

// An unparsable URL is reported as invalid, a parsable one that is not a plain https origin of a
// listed host as not allowed. The name gateway.example.test.evil.test shows that a matching
// beginning is not enough, and mailto parses but has the wrong scheme.
TEST(GatewayAccountResetUrl, TakesOnlyBareHttpsOriginsOfTheGateway) {
  const std::vector<std::string> hosts = {"gateway.example.test", "gateway-dev.example.test"};
  const std::string reset = "https://gateway.example.test/v1/account/token-limit-resets";
  struct Case {
    std::string base;
    std::string outcome;  // the reset URL, or an error code
  } cases[] = {
      {"https://gateway.example.test", reset},
      {"https://gateway.example.test/", reset},
      {"https://GATEWAY.Example.TEST:443/", reset},
      {"https://gateway-dev.example.test",
       "https://gateway-dev.example.test/v1/account/token-limit-resets"},
      {"https://gateway.example.test/v1", "gateway_url_not_allowed"},
      {"https://gateway.example.test/?", "gateway_url_not_allowed"},
      {"https://gateway.example.test/?a=1", "gateway_url_not_allowed"},
      {"https://gateway.example.test/#", "gateway_url_not_allowed"},
      {"https://gateway.example.test:8443", "gateway_url_not_allowed"},
      {"https://user@gateway.example.test", "gateway_url_not_allowed"},
      {"https://:secret@gateway.example.test", "gateway_url_not_allowed"},
      {"http://gateway.example.test", "gateway_url_not_allowed"},
      {"https://evil.example.test", "gateway_url_not_allowed"},
      {"https://gateway.example.test.evil.test", "gateway_url_not_allowed"},
      {"mailto:gateway.example.test", "gateway_url_not_allowed"},
      {"gateway.example.test", "gateway_url_invalid"},
      {"https://", "gateway_url_invalid"},
      {"https://gate way.example.test", "gateway_url_invalid"},
      {"https://gateway.example.test:99999", "gateway_url_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto url = ga::gateway_reset_url(c.base, hosts);
    // Error codes do not start with https, so the prefix tells the two kinds of outcome apart.
    if (c.outcome.starts_with("https://")) {
      ASSERT_TRUE(url) << url.error().code;
      EXPECT_EQ(*url, c.outcome);
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().code, c.outcome);
      EXPECT_EQ(url.error().message, c.outcome == "gateway_url_invalid" ? "The Gateway URL is invalid"
                                                                        : "The Gateway URL is not allowed");
      EXPECT_FALSE(url.error().status);
    }
  }
}

// Letter case and port are normalised away, and the entry that is not a URL is skipped, so three
// environments give two hosts.
TEST(GatewayAccountResetUrl, AllowedHostsComeFromEveryEnvironment) {
  service_environment::Environments services;
  services["prod"] = {"https://api.example.test", "https://Gateway.Example.Test", std::nullopt};
  services["dev"] = {"https://api-dev.example.test", "https://gw-dev.example.test:8443", "x"};
  services["broken"] = {"", "not a url", std::nullopt};
  auto hosts = ga::allowed_gateway_hosts(services);
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"gateway.example.test", "gw-dev.example.test"}));
  EXPECT_TRUE(ga::is_allowed_gateway_host("gw-dev.example.test", hosts));
  EXPECT_FALSE(ga::is_allowed_gateway_host("example.test", hosts));
}

// The table tries the limits on both sides: a key of 128 characters against 129 and an empty one,
// a tab against a line feed and DEL. Spaces around a token are removed, but a control byte inside
// it is an error of its own, different from the blank token's missing login.
TEST(GatewayAccountResetHeaders, ChecksTokenAndKey) {
  const Error login = local("invalid_authentication", "Tevaro login is required");
  const Error bad_token = local("invalid_authentication", "Tevaro access token is invalid");
  const Error bad_key = local("invalid_request", "Idempotency-Key is invalid");
  // The last row splits its literal because a hex escape would otherwise swallow the letter b that
  // follows it.
  struct Case {
    std::string token, key;
    std::optional<Error> error;
    std::string bearer;
  } cases[] = {
      {" tok ", std::string(128, 'k'), {}, "Bearer tok"},
      {"t\xC3\xA9k", "key\twith tab", {}, "Bearer t\xC3\xA9k"},
      {" \t\n ", "key", login, ""},
      {"", "key", login, ""},
      {"tok", std::string(129, 'k'), bad_key, ""},
      {"tok", "", bad_key, ""},
      {"tok", "line\nfeed", bad_key, ""},
      {"tok", "del\x7f", bad_key, ""},
      {"a\nb", "key", bad_token, ""},
      {"a\x01" "b", "key", bad_token, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + "|" + c.key);
    auto headers = ga::gateway_reset_headers(c.token, c.key, "Tevaro");
    if (c.error) {
      ASSERT_FALSE(headers);
      EXPECT_EQ(headers.error(), *c.error);
    } else {
      ASSERT_TRUE(headers) << headers.error().code;
      EXPECT_EQ(*headers, (ga::HeaderList{{"authorization", c.bearer}, {"idempotency-key", c.key}}));
    }
  }
}

// A string is taken even when empty, as the 400 row shows; a number, null or missing part gives
// way to gateway_http_ plus the status, or to the general message. A body that is not JSON loses
// both parts.
TEST(GatewayAccountHttpError, TakesTheGatewaysCodeAndMessageWhenTheyAreStrings) {
  struct Case {
    long status;
    std::string body;
    Error error;
  } cases[] = {
      {401, R"({"error":{"code":"token_expired","message":"Sign in again"}})",
       remote(401, "token_expired", "Sign in again")},
      {502, "<html>Bad gateway</html>", remote(502, "gateway_http_502", "Gateway request failed")},
      {503, R"({"error":{"code":7,"message":"Busy"}})", remote(503, "gateway_http_503", "Busy")},
      {400, R"({"error":{"code":"","message":null}})", remote(400, "", "Gateway request failed")},
      {429, R"({"error":"slow down"})", remote(429, "gateway_http_429", "Gateway request failed")},
      {500, "", remote(500, "gateway_http_500", "Gateway request failed")},
  };
  for (const auto& c : cases) EXPECT_EQ(ga::gateway_http_error(c.status, c.body), c.error) << c.body;
}

TEST(GatewayAccountAnswer, TakesDataOrTheWholeValueAndRefusesWhatCannotBeAnswered) {
  using Json = framework::Json;
  // The rows with status 200 differ only in the body: a data member is unwrapped, a null error is
  // passed over, an error object turns success into failure, and HTML is unreadable.
  struct Case {
    long status;
    std::string body;
    std::expected<Json, Error> answer;
  } cases[] = {
      {200, R"({"data":{"credits":3}})", Json{{"credits", 3}}},
      {204, "[1,2]", Json{1, 2}},
      {200, R"({"error":null,"data":7})", Json(7)},
      {200, R"({"error":{"code":"busy","message":"Later"}})", std::unexpected(remote(200, "busy", "Later"))},
      {200, "<html>", std::unexpected(local("gateway_data_invalid", "Invalid Gateway response"))},
      {404, R"({"data":1})", std::unexpected(remote(404, "gateway_http_404", "Gateway request failed"))},
  };
  for (const auto& c : cases) EXPECT_EQ(ga::account_answer(c.status, c.body), c.answer) << c.body;
}

// An answer nested 100000 deep once overflowed the stack when it was copied or serialised for
// the page; answers nest at most 128 levels.
TEST(GatewayAccountAnswer, DeeplyNestedAnswersAreUnreadableNotACrash) {
  auto nested = [](std::size_t depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  auto deep = ga::account_answer(200, nested(100000, ""));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), local("gateway_data_invalid", "Invalid Gateway response"));
  // Valid JSON with a usable code, yet the depth of its neighbour rules out the whole body, so the
  // status supplies the code.
  EXPECT_EQ(ga::gateway_http_error(500, R"({"error":{"code":"x"}, "pad":)" + nested(100000, "") + "}"),
            remote(500, "gateway_http_500", "Gateway request failed"));

  // The number inside is not a level of its own: 128 brackets around it are within the limit, 129
  // are beyond it.
  auto deepest_allowed = ga::account_answer(200, nested(128, "1"));
  ASSERT_TRUE(deepest_allowed);
  EXPECT_EQ(deepest_allowed->dump(), nested(128, "1"));
  EXPECT_FALSE(ga::account_answer(200, nested(129, "1")));
}

// Exclusion entries may be separated by a comma and a space, as in the row with localhost. An
// entry has to match the full name or a suffix that begins at a dot, which way.example.test does
// not.
TEST(GatewayAccountProxy, FollowsTheEnvironmentLikeAClientsDefault) {
  using Env = std::map<std::string, std::string, std::less<>>;
  struct Case {
    Env env;
    std::string proxy;
  } cases[] = {
      {{}, ""},
      {{{"https_proxy", "http://p:3128"}}, "http://p:3128"},
      {{{"HTTPS_PROXY", "http://P:1"}}, "http://P:1"},
      {{{"ALL_PROXY", "http://all:1"}}, "http://all:1"},
      {{{"http_proxy", "http://only-http:1"}}, ""},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", "*"}}, ""},
      {{{"https_proxy", "http://p:1"}, {"NO_PROXY", "localhost, .example.test"}}, ""},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", "gateway.example.test"}}, ""},
      {{{"https_proxy", "http://p:1"}, {"no_proxy", "way.example.test"}}, "http://p:1"},
  };
  for (const auto& c : cases) {
    // Stands in for the process environment, so proxy settings on the test machine have no
    // influence.
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(ga::proxy_from_environment("https://gateway.example.test", env), c.proxy);
  }
}

// ---- against a TLS gateway on loopback ---------------------------------------------------

TEST_F(GatewayNetworkTest, ReadAnswersDataOrTheWholeBodyAndSendsTheTokenAsGiven) {
  struct Case {
    int status;
    std::string body;
    ga::Result<json> outcome;
  } cases[] = {
      {200, R"({"data":{"credits":12}})", json({{"credits", 12}})},
      {200, R"({"data":null})", json(nullptr)},
      {200, R"({"credits":3})", json({{"credits", 3}})},
      {200, R"([1,2])", json({1, 2})},
      {200, R"({"error":null,"data":5})", json(5)},
      {200, R"({"error":{"code":"quota","message":"No quota"}})",
       std::unexpected(remote(200, "quota", "No quota"))},
      {401, R"({"error":{"code":"invalid_token","message":"Expired"}})",
       std::unexpected(remote(401, "invalid_token", "Expired"))},
      {502, "<html>oops</html>", std::unexpected(remote(502, "gateway_http_502", "Gateway request failed"))},
      {200, "not json", std::unexpected(local("gateway_data_invalid", "Invalid Gateway response"))},
      {302, "", std::unexpected(remote(302, "gateway_http_302", "Gateway request failed"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Replaced on each pass, so a reply always belongs to the row being checked.
    server_->handle([&](const SeenRequest&) {
      return http_reply(c.status, c.body, c.status == 302 ? "Location: https://elsewhere.test/\r\n" : "");
    });
    EXPECT_EQ(read("credits", " tok"), c.outcome);
  }
  auto seen = server_->requests();
  // As many requests as rows: no failure caused a second attempt.
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/account/credits");
  // Two spaces, one from the scheme and one from the token, show that a read does not trim.
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer  tok");
}

TEST_F(GatewayNetworkTest, ReadOfUsageSendsTheWindow) {
  server_->handle([](const SeenRequest&) { return http_reply(200, R"({"data":[]})"); });
  // The quarter second shows that the fraction reaches the query string, at both ends of the
  // window.
  auto now = std::chrono::sys_days{std::chrono::year{2026} / 5 / 10} + 1h + 250ms;
  auto got = ga::read_account({"usage", "tok", 7, "day"}, settings(), now);
  ASSERT_TRUE(got) << got.error().code;
  EXPECT_EQ(*got, json::array());
  EXPECT_EQ(server_->requests().back().target,
            "/v1/account/usage?from=2026-05-03T01:00:00.25Z&to=2026-05-10T01:00:00.25Z&group_by=day");
}

TEST_F(GatewayNetworkTest, NothingIsSentForBadInputOrWithoutAGateway) {
  const auto unavailable = local("gateway_unavailable", "Gateway is temporarily unavailable");
  EXPECT_EQ(read("credits", "   "), std::unexpected(local("invalid_authentication", "Tevaro login is required")));
  // A control byte would split the request's header lines.
  EXPECT_EQ(read("credits", "tok\r\nx-injected: 1"), std::unexpected(unavailable));
  EXPECT_EQ(read("credits", "tok\x7f"), std::unexpected(unavailable));
  EXPECT_EQ(read("week"), std::unexpected(local("invalid_request", "Invalid account query")));
  auto no_gateway = settings();
  // Takes away the optional base, which leaves the read no address to use.
  no_gateway.gateway_base.reset();
  EXPECT_EQ(ga::read_account({"credits", "tok", {}, {}}, no_gateway, std::chrono::system_clock::now()),
            std::unexpected(local("gateway_url_invalid", "Invalid service configuration")));
  EXPECT_EQ(ga::reset_token_limit("https://gateway.example.test", " ", "key", settings()),
            std::unexpected(local("invalid_authentication", "Tevaro login is required")));
  // The refusals above must happen before any connection; an empty log on the read server confirms
  // it.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(GatewayNetworkTest, TransportFailuresAreUnavailableAndABrokenBodyIsUnreadable) {
  const auto unavailable = std::unexpected(local("gateway_unavailable", "Gateway is temporarily unavailable"));
  auto quick = settings();
  // Bounds the two stalled replies below, which would otherwise take the full 2 seconds each.
  quick.client.total_timeout = 400ms;

  // The server accepts the request and stays silent, so the client times out without a status
  // line.
  server_->handle([](const SeenRequest&) { return Reply{"", true}; });
  EXPECT_EQ(ga::read_account({"credits", "tok", {}, {}}, quick, std::chrono::system_clock::now()), unavailable);

  // A valid head, then 8 of the 100 promised bytes: the error code is unchanged, but the message
  // now blames the reading of the response.
  server_->handle([](const SeenRequest&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":", true};
  });
  EXPECT_EQ(ga::read_account({"credits", "tok", {}, {}}, quick, std::chrono::system_clock::now()),
            std::unexpected(local("gateway_unavailable", "Unable to read Gateway response")));

  auto closed = settings();
  closed.gateway_base = "https://gateway.example.test:1";  // not mapped: resolution fails
  EXPECT_EQ(ga::read_account({"credits", "tok", {}, {}}, closed, std::chrono::system_clock::now()), unavailable);

  // A server the client does not trust.
  map_hosts("");
  // Removes the stall from the previous step, so the refusal can only come from the certificate
  // check.
  server_->handle(nullptr);
  EXPECT_EQ(read(), unavailable);
  // Later tests in the suite rely on the trusted CA.
  map_hosts(pki_->ca_file);
}

TEST_F(GatewayNetworkTest, ResetPostsWithTrimmedTokenAndKey) {
  // Ports below 1024 often need extra rights, so a failed bind skips the test instead of failing
  // it.
  if (!reset_server_->ok()) GTEST_SKIP() << "cannot listen on port 443 here";
  auto s = settings();
  reset_server_->handle([](const SeenRequest&) { return http_reply(204, ""); });
  // Both the trailing slash of the base and the blanks around the token are dropped, while the key
  // goes out unchanged.
  EXPECT_EQ(ga::reset_token_limit("https://gateway.example.test/", "  tok\t", "key-1", s), ga::Result<void>{});
  auto seen = reset_server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/account/token-limit-resets");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok");
  EXPECT_EQ(seen[0].headers["idempotency-key"], "key-1");
  EXPECT_EQ(seen[0].body, "");

  // The second reset meets a refusal, whose code, message and status must reach the caller.
  reset_server_->handle([](const SeenRequest&) {
    return http_reply(429, R"({"error":{"code":"reset_limited","message":"Try tomorrow"}})");
  });
  EXPECT_EQ(ga::reset_token_limit("https://gateway.example.test", "tok", "key-2", s),
            std::unexpected(remote(429, "reset_limited", "Try tomorrow")));
}
