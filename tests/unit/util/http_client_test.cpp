/*
 * Runs the HTTP client against a real loopback server and checks what it returns, what it refuses
 * and what it puts on the wire. The fixture sets up the routes once for its tests; a test takes a
 * request from a preset, changes a few fields and sends it. An answer of any tested status comes
 * back as a response, while timeouts, limits, refusals and aborts come back as an error with a
 * kind. Tests that touch process-wide state, the environment or the host overrides, clear it
 * before their first assertion.
 */
#include "util/http_client.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include "support/loopback_server.h"

#include <condition_variable>
#include <cstdlib>
#include <thread>

namespace {
using namespace std::chrono_literals;

using test_support::LoopbackServer;

// The server pointer is static because suite set-up is static and the /slow handler, which
// captures nothing, must reach it too.
class HttpClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new LoopbackServer();
    auto& s = server_->server();
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      // The blanks around the value are deliberate: the client is expected to hand back "Value"
      // without them.
      res.set_header("X-Mixed-Case", " Value ");
      res.set_content("hello", "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Method", req.method);
      res.set_header("X-Token", req.get_header_value("X-Token"));
      // Reports to the test whether the client sent a content type at all; "none" stands for a
      // missing header, which an empty value could not show.
      res.set_header("X-Content-Type", req.has_header("Content-Type")
                                           ? req.get_header_value("Content-Type")
                                           : "none");
      res.set_content(req.body, "application/octet-stream");
    });
    s.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Method", req.method);
      res.set_content(req.body, "application/octet-stream");
    });
    s.Get("/status/418", [](const httplib::Request&, httplib::Response& res) {
      res.status = 418;
      res.set_content("teapot", "text/plain");
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      server_->wait_released(2000ms);
      res.set_content("late", "text/plain");
    });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/hello");
    });
    // A countdown of redirects: /hop/3 answers with the relative Location "2", and so on until
    // /hop/0 answers 200 with "arrived". A chain from /hop/N therefore takes N redirects and N + 1
    // requests.
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) return res.set_content("arrived", "text/plain");
      res.status = 302;
      res.set_header("Location", std::to_string(left - 1));
      // The bulky body makes it obvious in a byte count if the body of a redirect ever reaches the
      // receiver.
      res.set_content(std::string(50000, 'r'), "text/plain");
    });
    // A 3xx status without a Location header, for the case where a redirect check gets nothing to
    // follow.
    s.Get("/bare-redirect",
          [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'b'), "text/plain");
    });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
        // Fifty writes of 2000 bytes give 100000, the same size as /big but without a declared
        // length. The temporary string lives until its write returns.
        for (int i = 0; i < 50; ++i) sink.write(std::string(2000, 'c').data(), 2000);
        sink.done();
        return true;
      });
    });
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static util::HttpRequest get(const std::string& path) {
    return util::loopback_request("GET", server_->base() + path, 5000ms);
  }
  static LoopbackServer* server_;
};
LoopbackServer* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, GetReturnsStatusBodyAndLowerCasedHeaders) {
  auto r = util::http_send(get("/hello"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("x-mixed-case"), "Value");
  EXPECT_EQ(r->header("X-MIXED-CASE"), "Value");
  EXPECT_EQ(r->header("content-type"), "text/plain");
  // Looks at the stored names directly, because the lookups above ignore case and would pass with
  // names of any case.
  for (const auto& [name, _] : r->headers)
    EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        << name;
  EXPECT_EQ(r->header("absent"), std::nullopt);

  auto teapot = util::http_send(get("/status/418"));
  ASSERT_TRUE(teapot.has_value());
  EXPECT_EQ(teapot->status, 418) << "an error status is a response, not a failure";
  EXPECT_EQ(teapot->body, "teapot");
}

TEST_F(HttpClientTest, PostAndCustomMethodsSendBodyAndHeaders) {
  auto post = util::loopback_request("POST", server_->base() + "/echo");
  // The explicit length of 9 keeps the embedded null: seven bytes of JSON, the null and the x.
  // Without it the body would end at the null and the echo would not test binary content.
  post.body = std::string("{\"a\":1}\0x", 9);
  post.headers = {{"X-Token", "abc"}, {"Content-Type", "application/json"}};
  auto r = util::http_send(post);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, post.body);
  EXPECT_EQ(r->header("x-method"), "POST");
  EXPECT_EQ(r->header("x-token"), "abc");
  EXPECT_EQ(r->header("x-content-type"), "application/json");

  auto empty = util::loopback_request("POST", server_->base() + "/echo");
  r = util::http_send(empty);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->header("x-content-type"), "none") << "no content type the caller did not ask for";

  auto put = util::loopback_request("PUT", server_->base() + "/echo");
  put.body = "data";
  r = util::http_send(put);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->header("x-method"), "PUT");
  EXPECT_EQ(r->body, "data");
}

TEST_F(HttpClientTest, RefusesHeaderInjectionAndBadMethods) {
  // Each row breaks one rule: a line break in a value, a line break in a name, an empty name, a
  // colon in a name and a null byte in a value. The length of 3 keeps that null from ending the
  // string early.
  const std::vector<std::pair<std::string, std::string>> bad_headers[] = {
      {{"X-Token", "a\r\nX-Injected: 1"}},
      {{"X-Bad\n", "v"}},
      {{"", "v"}},
      {{"A:B", "v"}},
      {{"X-Nul", std::string("a\0b", 3)}}};
  for (const auto& headers : bad_headers) {
    auto req = util::loopback_request("POST", server_->base() + "/echo");
    req.headers = headers;
    auto r = util::http_send(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, util::HttpErrorKind::Other);
  }
  // The method opens the request line, where a space or line break would change how the rest is
  // read, so an empty, a multi-line and a spaced method must all fail.
  for (const char* method : {"", "GET /x HTTP/1.1\r\n", "PO ST"}) {
    auto req = get("/hello");
    req.method = method;
    EXPECT_FALSE(util::http_send(req).has_value()) << method;
  }
}

TEST_F(HttpClientTest, TimeoutIsReportedAsTimeout) {
  auto req = get("/slow");
  req.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = util::http_send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, util::HttpErrorKind::Timeout) << r.error().message;
  // The bound lies well above the 200 ms timeout, to allow for a busy machine, and below the 2000
  // ms handed to the slow route's wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  auto r = util::http_send(get("/redirect"));
  ASSERT_TRUE(r.has_value());
  // Without the flag the redirect itself is the result, with its Location left for the caller to
  // read.
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/hello");

  auto req = get("/redirect");
  req.follow_redirects = true;
  r = util::http_send(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("location"), std::nullopt) << "headers are those of the final response";
}

TEST_F(HttpClientTest, SizeLimitWithAndWithoutDeclaredLength) {
  // /big declares its length up front, whereas /chunked can only be measured as it arrives; both
  // carry 100000 bytes and must behave alike at the limit and one byte below it.
  for (const char* path : {"/big", "/chunked"}) {
    auto req = get(path);
    req.max_response_bytes = 100000;
    auto r = util::http_send(req);
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error().message;
    EXPECT_EQ(r->body.size(), 100000u) << "exactly the limit is accepted";

    req.max_response_bytes = 99999;
    r = util::http_send(req);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind, util::HttpErrorKind::TooLarge) << path << ": " << r.error().message;

    // The limit counts what is streamed too.
    req.on_data = [](const char*, std::size_t) { return true; };
    r = util::http_send(req);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind, util::HttpErrorKind::TooLarge) << path;
  }
}

TEST_F(HttpClientTest, StreamingAndAbort) {
  auto req = get("/chunked");
  std::string streamed;
  req.on_data = [&](const char* d, std::size_t n) {
    streamed.append(d, n);
    return true;
  };
  auto r = util::http_send(req);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body, "") << "a streamed body is not kept";
  EXPECT_EQ(streamed, std::string(100000, 'c'));

  int calls = 0;
  // The first call returns true and the second false, so the count must stay at 2. This relies on
  // the 100000 bytes arriving in more than one piece.
  req.on_data = [&](const char*, std::size_t) { return ++calls < 2; };
  r = util::http_send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, util::HttpErrorKind::Aborted);
  EXPECT_EQ(calls, 2) << "nothing is delivered after the receiver said stop";
}

TEST_F(HttpClientTest, ConnectFailureAndSchemes) {
  // The server lives only inside the block, which leaves a port number that nothing is expected to
  // listen on any more.
  int closed_port;
  {
    LoopbackServer gone;
    closed_port = gone.port();
  }
  auto r = util::http_send(
      util::loopback_request("GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, util::HttpErrorKind::Connect) << r.error().message;

  // Schemes other than HTTP must fail; only the failure is checked here, not its kind.
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
    r = util::http_send(util::loopback_request("GET", url));
    EXPECT_FALSE(r.has_value()) << url;
  }
}

// Proxy variables of the environment never apply: without a proxy nothing is proxied, and an
// explicit proxy is used even for hosts that NO_PROXY would exempt.
TEST_F(HttpClientTest, EnvironmentProxiesAreIgnored) {
  LoopbackServer proxy;
  std::vector<std::string> seen;
  // The handler runs on a thread of the proxy server, so the list is shared and needs the lock on
  // both sides.
  std::mutex seen_mutex;
  // The pattern takes any path, since a proxied request may name its target in a form that no
  // ordinary route would match.
  proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(req.path);
    res.set_content("via proxy", "text/plain");
  });
  const char* vars[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                        "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
  // If one of these variables were honoured for the direct request, its body would be "via proxy"
  // instead of "hello".
  for (const char* v : vars) ::setenv(v, proxy.base().c_str(), 1);
  auto direct = util::http_send(get("/hello"));
  for (const char* v : vars) ::unsetenv(v);

  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
  // With "*" exempting every host, a client that listened to NO_PROXY would go straight to the
  // server and return "hello".
  auto proxied = util::http_send(
      util::outside_request("GET", server_->base() + "/hello", proxy.base(), 5000ms));
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  // The results are checked only now because a failed ASSERT leaves the test at once and would
  // leave the variables set for later tests.
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(direct->body, "hello");
  ASSERT_TRUE(proxied.has_value()) << proxied.error().message;
  EXPECT_EQ(proxied->body, "via proxy");
  std::lock_guard lock(seen_mutex);
  // One entry is the explicitly proxied request; a second would mean that the direct one had
  // passed through here as well.
  ASSERT_EQ(seen.size(), 1u);
}

TEST_F(HttpClientTest, TestOverridesMapHostsToLoopback) {
  // The override is keyed by host and port together. Names under .test are reserved and do not
  // resolve publicly, so an answer shows that the mapping was used.
  const std::string host = "gateway.example.test:" + std::to_string(server_->port());
  util::set_http_test_overrides({.resolve = {{host, "127.0.0.1"}}, .extra_ca_file = {}});
  auto mapped = util::http_send(util::loopback_request("GET", "http://" + host + "/hello"));
  // Overrides outlast a single request, so they are reset before an assertion can leave the test.
  util::set_http_test_overrides({});
  ASSERT_TRUE(mapped.has_value()) << mapped.error().message;
  EXPECT_EQ(mapped->body, "hello");
}

TEST_F(HttpClientTest, HeadHookSeesTheHeadAndCanStopBeforeTheBody) {
  std::optional<util::HttpHead> seen;
  std::size_t body_bytes = 0;
  auto request = get("/status/418");
  // The comma expression adds the size and then yields true, which tells the client to carry on.
  request.on_data = [&](const char*, std::size_t n) { return body_bytes += n, true; };
  // An error returned from this hook ends the transfer: the caller gets kind Refused with the
  // hook's own text, and the body receiver is never called.
  request.on_head = [&](const util::HttpHead& head) -> std::expected<void, std::string> {
    seen = head;
    return std::unexpected("not this one");
  };
  auto refused = util::http_send(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, util::HttpErrorKind::Refused);
  EXPECT_EQ(refused.error().message, "not this one");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->status, 418);
  EXPECT_EQ(seen->reason, "I'm a teapot");
  // "teapot" has 6 bytes, so the head alone already announces the size of the body that is being
  // declined.
  EXPECT_EQ(seen->header("Content-Length"), "6");
  EXPECT_EQ(body_bytes, 0u);

  request.on_head = [](const util::HttpHead&) -> std::expected<void, std::string> { return {}; };
  auto passed = util::http_send(request);
  ASSERT_TRUE(passed) << passed.error().message;
  EXPECT_EQ(passed->reason, "I'm a teapot");
  // The counter was not reset, so exactly 6 also confirms that the refused request added nothing.
  EXPECT_EQ(body_bytes, 6u);
}

TEST_F(HttpClientTest, RedirectsFollowedHopByHopUnderTheCallersCheck) {
  std::vector<std::pair<std::string, std::optional<std::string>>> checked;
  // Called once per redirect with the URL that answered and its Location; it returns the next URL
  // or a reason to stop. Everything after the last slash is replaced, so a current URL ending in
  // /hop/5 with Location "4" becomes one ending in /hop/4.
  const util::RedirectCheck relative =
      [&](const std::string& current,
          const std::optional<std::string>& location) -> std::expected<std::string, std::string> {
    checked.emplace_back(current, location);
    if (!location) return std::unexpected("no Location");
    return current.substr(0, current.rfind('/') + 1) + *location;
  };
  std::size_t body_bytes = 0;
  auto request = get("/hop/5");
  request.on_data = [&](const char*, std::size_t n) { return body_bytes += n, true; };
  // The limit is inclusive: /hop/5 needs exactly the 5 redirects allowed, and the sixth request
  // gets the 7 bytes of "arrived".
  auto arrived = util::http_send_redirects(request, 5, relative);
  ASSERT_TRUE(arrived) << arrived.error().message;
  EXPECT_EQ(arrived->status, 200);
  EXPECT_EQ(body_bytes, 7u);  // only the final body: redirect bodies are never read
  ASSERT_EQ(checked.size(), 5u);
  EXPECT_EQ(checked[0],
            std::make_pair(server_->base() + "/hop/5", std::optional<std::string>("4")));
  EXPECT_EQ(checked[4].first, server_->base() + "/hop/1");

  checked.clear();
  // One hop more: /hop/1 answers with the sixth redirect, which fails on the limit before the
  // check is asked, hence still 5 entries.
  auto too_many = util::http_send_redirects(get("/hop/6"), 5, relative);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, util::HttpErrorKind::TooManyRedirects);
  EXPECT_EQ(checked.size(), 5u);

  // The check is called even without a Location, receives nullopt, and its text becomes the error
  // message. The list still holds the earlier entries, so only the last one belongs to this call.
  auto bare = util::http_send_redirects(get("/bare-redirect"), 5, relative);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind, util::HttpErrorKind::Refused);
  EXPECT_EQ(bare.error().message, "no Location");
  EXPECT_FALSE(checked.back().second);

  // A refused Location is never requested.
  int hops = 0;
  auto refused = util::http_send_redirects(
      get("/hop/3"), 5,
      [&](const std::string&,
          const std::optional<std::string>&) -> std::expected<std::string, std::string> {
        ++hops;
        return std::unexpected("Location refused");
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Location refused");
  EXPECT_EQ(hops, 1);
}

TEST(HttpStatusText, StandardReasonPhrases) {
  EXPECT_EQ(util::http_status_text(404), "404 Not Found");
  EXPECT_EQ(util::http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(util::http_status_text(302), "302 Found");
  // A code without a standard phrase gives the bare number, with no trailing blank.
  EXPECT_EQ(util::http_status_text(599), "599");
}

TEST(HttpPresets, LoopbackAndOutside) {
  const auto loop = util::loopback_request("POST", "http://127.0.0.1:1/x", 1234ms);
  EXPECT_EQ(loop.method, "POST");
  EXPECT_EQ(loop.timeout, 1234ms);
  EXPECT_TRUE(loop.proxy.empty());
  EXPECT_FALSE(loop.follow_redirects);
  // No timeout is passed here, so the 30000 ms below is the preset's default. Neither preset
  // follows redirects unless the caller turns that on.
  const auto out = util::outside_request("GET", "https://example.test/", "http://proxy:8080");
  EXPECT_EQ(out.proxy, "http://proxy:8080");
  EXPECT_EQ(out.timeout, 30000ms);
  EXPECT_FALSE(out.follow_redirects);
}
}  // namespace
