/*
 * Exercises the gateway account client in two layers: tables of inputs checked against its rule
 * functions directly, then complete requests sent over TLS to a server on loopback. The network
 * tests share one server and one set of HTTP overrides, installed before the first of them runs
 * and cleared after the last. A network test begins with the server's reply handler and request
 * log reset, installs a reply where it needs one, calls the client, and compares the result as
 * well as what the server saw. Errors are compared down to status, code and message, so changing
 * any of those texts in the client breaks tests here.
 */
#include "server/gateway_account/gateway_account.h"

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

#include "support/tls_server.h"
#include "util/http_client.h"

namespace ga = server::gateway_account;
using namespace std::chrono_literals;
using nlohmann::json;
using Error = ga::GatewayAccountCommandError;

namespace {

// An error decided on the client's side: it carries no HTTP status, which the JSON form shows as
// null.
Error local(std::string code, std::string message) { return Error::local(code, message); }
// An error tied to an HTTP answer. The status may be a success: a 200 whose body holds an error
// object is reported as remote(200, ...).
Error remote(std::uint16_t status, std::string code, std::string message) {
  return Error{status, code, message};
}

// Goes into the certificate, the overrides and the allowed hosts alike. Several tests also spell
// the name out in their URLs, so it cannot be changed here alone.
constexpr const char* kGatewayHost = "gateway.example.test";

using test_support::http_reply;
using test_support::make_pki;
using test_support::Reply;
using test_support::SeenRequest;
using test_support::TestPki;
using test_support::TlsServer;

// One TLS gateway for the whole suite, its host mapped to loopback for these tests only.
class GatewayNetworkTest : public ::testing::Test {
 protected:
  // The order matters: the server needs the certificate files, and map_hosts reads the port the
  // server got.
  static void SetUpTestSuite() {
    pki_ = new TestPki(make_pki(kGatewayHost));
    // Port 0 lets the system choose a free port, so parallel runs do not collide; port() tells
    // which one it was.
    server_ = new TlsServer(*pki_, "127.0.0.1", 0);
    map_hosts(pki_->ca_file);
  }
  // The overrides go first, so nothing is still routed to a server that is being torn down.
  static void TearDownTestSuite() {
    util::set_http_test_overrides({});
    delete server_;
    delete pki_;
  }
  // Builds the whole set of overrides afresh. The CA file is a parameter so that a test can
  // withdraw trust by passing an empty path and restore it afterwards.
  static void map_hosts(const std::string& ca_file) {
    util::HttpTestOverrides overrides;
    // With port 40123, for example, the key is gateway.example.test:40123. The URL keeps the real
    // name, so the certificate is still checked against it.
    overrides.resolve[std::string(kGatewayHost) + ":" + std::to_string(server_->port())] =
        "127.0.0.1";
    // The reset takes only the default port: its connections go to the same server.
    overrides.connect_to[std::string(kGatewayHost) + ":443"] =
        "127.0.0.1:" + std::to_string(server_->port());
    overrides.extra_ca_file = ca_file;
    util::set_http_test_overrides(overrides);
  }
  // Tests count the logged requests and index into them, so leftovers from an earlier test would
  // shift the results.
  void SetUp() override { server_->reset(); }

  // Returned by value: a test changes its own copy, for instance to shorten a timeout or drop the
  // base. The base carries the server's chosen port and serves the reads; a reset is given its
  // base URL as an argument.
  ga::GatewaySettings settings() const {
    ga::GatewaySettings s;
    s.display_name = "Tevaro";
    s.gateway_base = "https://" + std::string(kGatewayHost) + ":" + std::to_string(server_->port());
    s.allowed_hosts = {kGatewayHost};
    s.client.connect_timeout = 2s;
    s.client.total_timeout = 2s;
    return s;
  }
  // Leaves the day window and the grouping unset, which suits credits and the refusal checks. A
  // usage query needs both and calls read_account directly.
  ga::Result<json> read(std::string resource = "credits", std::string token = "tok") const {
    return ga::read_account({std::move(resource), std::move(token), std::nullopt, std::nullopt},
                            settings(), std::chrono::system_clock::now());
  }

  // Static because the suite-level set-up and tear-down are static. The fixture owns both objects
  // and deletes them in TearDownTestSuite.
  static inline TestPki* pki_ = nullptr;
  static inline TlsServer* server_ = nullptr;
};

}  // namespace

// ---- pure rules ----------------------------------------------------------------------------

TEST(GatewayAccountError, SerialisesStatusCodeAndMessage) {
  // The text as it leaves the shell: the keys in this order.
  EXPECT_EQ(local("invalid_request", "Invalid account query").to_json().dump(),
            R"({"status":null,"code":"invalid_request","message":"Invalid account query"})");
  // With a status present the same key holds a plain number instead of null.
  EXPECT_EQ(remote(429, "rate_limited", "Slow down").to_json().dump(),
            R"({"status":429,"code":"rate_limited","message":"Slow down"})");
}

// The combination has to fit as a whole. Credits takes neither window nor grouping; usage needs
// both, with 7, 30 or 90 days and day or model accepted here, while 14 and week are refused. The
// resource name is case-sensitive, so Credits fails.
TEST(GatewayAccountPath, AllowsOnlyTheKnownQueries) {
  // A fixed time makes the windows checkable by hand: 30 days before 31 March is 1 March, and 90
  // days before it crosses February and the year's end to 31 December 2025. The time of day stays
  // 12:30.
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
    // An absent window is traced as 0 and an absent grouping as a dash.
    SCOPED_TRACE(c.resource + " " + std::to_string(c.days.value_or(0)) + " " +
                 c.group.value_or("-"));
    auto path = ga::account_read_path(c.resource, c.days, c.group, now);
    // Whichever part of the query is wrong, the caller gets the same error.
    if (c.path.empty()) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error(), local("invalid_request", "Invalid account query"));
    } else {
      ASSERT_TRUE(path);
      EXPECT_EQ(*path, c.path);
    }
  }
}

// The fraction is written to nanosecond precision and then loses its trailing zeros: 120us is
// .000120000, which becomes .00012, and 500ms becomes .5. A zero fraction drops the point as well.
TEST(GatewayAccountPath, TimestampsCarryAFractionOnlyWhenThereIsOne) {
  const auto second = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s;
  struct Case {
    std::chrono::nanoseconds extra;
    std::string text;
  } cases[] = {
      {0ns, "2026-01-02T03:04:05Z"},           {500ms, "2026-01-02T03:04:05.5Z"},
      {1ns, "2026-01-02T03:04:05.000000001Z"}, {123456789ns, "2026-01-02T03:04:05.123456789Z"},
      {120us, "2026-01-02T03:04:05.00012Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(ga::usage_timestamp(second + c.extra), c.text);
}

// Two kinds of refusal are told apart. Text that does not parse as an absolute URL is invalid,
// such as port 99999, which is above 65535. A URL that parses but is more than an https origin on
// the default port of a listed host is not allowed, such as port 8443, a user name, a path, or
// even an empty query or fragment.
TEST(GatewayAccountResetUrl, TakesOnlyBareHttpsOriginsOfTheGateway) {
  // The list is lower case, yet GATEWAY.Example.TEST:443 matches it; the resulting URL has the
  // lower-case name and no port.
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
    // The outcome column holds either a URL or an error code, and its prefix decides which branch
    // applies.
    if (c.outcome.starts_with("https://")) {
      ASSERT_TRUE(url) << url.error().code;
      EXPECT_EQ(*url, c.outcome);
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().code, c.outcome);
      EXPECT_EQ(url.error().message, c.outcome == "gateway_url_invalid"
                                         ? "The Gateway URL is invalid"
                                         : "The Gateway URL is not allowed");
      // The refusal comes before any request, so there is no HTTP status to report.
      EXPECT_FALSE(url.error().status);
    }
  }
}

TEST(GatewayAccountResetUrl, AllowedHostsComeFromEveryEnvironment) {
  brand::service_environment::Environments services;
  services["prod"] = {"https://api.example.test", "https://Gateway.Example.Test", std::nullopt};
  services["dev"] = {"https://api-dev.example.test", "https://gw-dev.example.test:8443", "x"};
  // An entry that is not a URL is left out without spoiling the others.
  services["broken"] = {"", "not a url", std::nullopt};
  auto hosts = ga::allowed_gateway_hosts(services);
  // Sorted so that the comparison does not depend on the order in which the hosts come back.
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"gateway.example.test", "gw-dev.example.test"}));
  EXPECT_TRUE(ga::is_allowed_gateway_host("gw-dev.example.test", hosts));
  // The match is on the full name: the parent domain of an allowed host is refused.
  EXPECT_FALSE(ga::is_allowed_gateway_host("example.test", hosts));
}

// The token is trimmed before use, while the key is sent as given. A key needs 1 to 128
// characters: 128 pass and 129 fail. A tab inside a key is accepted, a line feed or DEL is not.
// Bytes above ASCII are fine in a token, but a control byte in its middle makes it invalid, and a
// token of nothing but whitespace counts as not logged in.
TEST(GatewayAccountResetHeaders, ChecksTokenAndKey) {
  // The name at the start of these messages is the one passed as the third argument below.
  const Error login = local("invalid_authentication", "Tevaro login is required");
  const Error bad_token = local("invalid_authentication", "Tevaro access token is invalid");
  const Error bad_key = local("invalid_request", "Idempotency-Key is invalid");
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
      {"a\x01"
       "b",
       "key", bad_token, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token + "|" + c.key);
    auto headers = ga::gateway_reset_headers(c.token, c.key, "Tevaro");
    if (c.error) {
      ASSERT_FALSE(headers);
      EXPECT_EQ(headers.error(), *c.error);
    } else {
      ASSERT_TRUE(headers) << headers.error().code;
      EXPECT_EQ(*headers,
                (ga::HeaderList{{"authorization", c.bearer}, {"idempotency-key", c.key}}));
    }
  }
}

// Code and message are judged separately, and each falls back when it is not a string. With code 7
// and message Busy, the code becomes gateway_http_503 and Busy is kept. An empty string is still a
// string, so an empty code is passed on unchanged. When error is itself a string, both parts fall
// back.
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
  for (const auto& c : cases)
    EXPECT_EQ(ga::gateway_http_error(c.status, c.body), c.error) << c.body;
}

// The cases show which part of an answer wins. A 404 is an error even though its body has data; a
// 200 with an error object is an error too; a null error is ignored. Otherwise data is the answer,
// or the whole value where there is no data member.
TEST(GatewayAccountAnswer, TakesDataOrTheWholeValueAndRefusesWhatCannotBeAnswered) {
  using Json = framework::Json;
  struct Case {
    long status;
    std::string body;
    std::expected<Json, Error> answer;
  } cases[] = {
      {200, R"({"data":{"credits":3}})", Json{{"credits", 3}}},
      {204, "[1,2]", Json{1, 2}},
      {200, R"({"error":null,"data":7})", Json(7)},
      {200, R"({"error":{"code":"busy","message":"Later"}})",
       std::unexpected(remote(200, "busy", "Later"))},
      {200, "<html>", std::unexpected(local("gateway_data_invalid", "Invalid Gateway response"))},
      {404, R"({"data":1})",
       std::unexpected(remote(404, "gateway_http_404", "Gateway request failed"))},
  };
  for (const auto& c : cases) EXPECT_EQ(ga::account_answer(c.status, c.body), c.answer) << c.body;
}

// An answer nested 100000 deep once overflowed the stack when it was copied or serialised for
// the page; answers nest at most 128 levels.
TEST(GatewayAccountAnswer, DeeplyNestedAnswersAreUnreadableNotACrash) {
  // Wraps the inner text in matching brackets: a depth of 2 around 1 gives [[1]].
  auto nested = [](std::size_t depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  auto deep = ga::account_answer(200, nested(100000, ""));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), local("gateway_data_invalid", "Invalid Gateway response"));
  // The error object itself is well formed, but the deep value beside it makes the whole body
  // unreadable, so code x is not used and the status-based fallback applies.
  EXPECT_EQ(
      ga::gateway_http_error(500, R"({"error":{"code":"x"}, "pad":)" + nested(100000, "") + "}"),
      remote(500, "gateway_http_500", "Gateway request failed"));

  // Pins the limit from both sides: 128 arrays around a number are accepted and come back
  // unchanged, one more is refused.
  auto deepest_allowed = ga::account_answer(200, nested(128, "1"));
  ASSERT_TRUE(deepest_allowed);
  EXPECT_EQ(deepest_allowed->dump(), nested(128, "1"));
  EXPECT_FALSE(ga::account_answer(200, nested(129, "1")));
}

// Upper-case and lower-case names both work, and http_proxy has no effect on an https URL. In the
// exclusion list a star matches any host and .example.test matches its subdomains. The entry
// way.example.test does not exclude gateway.example.test, because a suffix counts only at a dot.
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
    // Reads the case's own map in place of the process environment, so the result does not depend
    // on the machine. The transparent comparator lets find take a string_view directly.
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(ga::proxy_from_environment("https://gateway.example.test", env), c.proxy);
  }
}

// ---- against a TLS gateway on loopback ---------------------------------------------------

TEST_F(GatewayNetworkTest, ReadAnswersDataOrTheWholeBodyAndSendsTheTokenAsGiven) {
  // The outcome column holds the full result of the read, value or error, so one comparison covers
  // both.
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
      {502, "<html>oops</html>",
       std::unexpected(remote(502, "gateway_http_502", "Gateway request failed"))},
      {200, "not json", std::unexpected(local("gateway_data_invalid", "Invalid Gateway response"))},
      {302, "", std::unexpected(remote(302, "gateway_http_302", "Gateway request failed"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_->handle([&](const SeenRequest&) {
      // The redirect is reported as an error with status 302 instead of being followed.
      return http_reply(c.status, c.body,
                        c.status == 302 ? "Location: https://elsewhere.test/\r\n" : "");
    });
    // The leading space is deliberate: a read sends the token untrimmed, so the header checked
    // below has two spaces after Bearer.
    EXPECT_EQ(read("credits", " tok"), c.outcome);
  }
  auto seen = server_->requests();
  // One request per case also shows that the 502 was not tried again.
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/account/credits");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer  tok");
}

TEST_F(GatewayNetworkTest, ReadOfUsageSendsTheWindow) {
  server_->handle([](const SeenRequest&) { return http_reply(200, R"({"data":[]})"); });
  // Seven days before 10 May is 3 May, and the 250ms appear as .25 at both ends of the window.
  auto now = std::chrono::sys_days{std::chrono::year{2026} / 5 / 10} + 1h + 250ms;
  auto got = ga::read_account({"usage", "tok", 7, "day"}, settings(), now);
  ASSERT_TRUE(got) << got.error().code;
  EXPECT_EQ(*got, json::array());
  EXPECT_EQ(
      server_->requests().back().target,
      "/v1/account/usage?from=2026-05-03T01:00:00.25Z&to=2026-05-10T01:00:00.25Z&group_by=day");
}

TEST_F(GatewayNetworkTest, NothingIsSentForBadInputOrWithoutAGateway) {
  const auto unavailable = local("gateway_unavailable", "Gateway is temporarily unavailable");
  // A blank token counts as no login, although a read leaves the spaces around a real token alone.
  EXPECT_EQ(read("credits", "   "),
            std::unexpected(local("invalid_authentication", "Tevaro login is required")));
  // A control byte would split the request's header lines.
  EXPECT_EQ(read("credits", "tok\r\nx-injected: 1"), std::unexpected(unavailable));
  EXPECT_EQ(read("credits", "tok\x7f"), std::unexpected(unavailable));
  EXPECT_EQ(read("week"), std::unexpected(local("invalid_request", "Invalid account query")));
  auto no_gateway = settings();
  // The base is optional; without it the read fails as a configuration error.
  no_gateway.gateway_base.reset();
  EXPECT_EQ(
      ga::read_account({"credits", "tok", {}, {}}, no_gateway, std::chrono::system_clock::now()),
      std::unexpected(local("gateway_url_invalid", "Invalid service configuration")));
  // The URL is acceptable here, so the blank token is what stops the reset.
  EXPECT_EQ(ga::reset_token_limit("https://gateway.example.test", " ", "key", settings()),
            std::unexpected(local("invalid_authentication", "Tevaro login is required")));
  // Covers all the calls above: none of them reached the server.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(GatewayNetworkTest, TransportFailuresAreUnavailableAndABrokenBodyIsUnreadable) {
  const auto unavailable =
      std::unexpected(local("gateway_unavailable", "Gateway is temporarily unavailable"));
  // The replies below stall, so the total timeout decides how long the test takes.
  auto quick = settings();
  quick.client.total_timeout = 400ms;

  // No byte of a response arrives, so the gateway counts as unavailable.
  server_->handle([](const SeenRequest&) { return Reply{"", true}; });
  EXPECT_EQ(ga::read_account({"credits", "tok", {}, {}}, quick, std::chrono::system_clock::now()),
            unavailable);

  // Promises 100 bytes and sends 8. Because the head did arrive, the code stays the same but the
  // message says the response could not be read.
  server_->handle([](const SeenRequest&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":", true};
  });
  EXPECT_EQ(ga::read_account({"credits", "tok", {}, {}}, quick, std::chrono::system_clock::now()),
            std::unexpected(local("gateway_unavailable", "Unable to read Gateway response")));

  auto closed = settings();
  closed.gateway_base = "https://gateway.example.test:1";  // not mapped: resolution fails
  EXPECT_EQ(ga::read_account({"credits", "tok", {}, {}}, closed, std::chrono::system_clock::now()),
            unavailable);

  // A server the client does not trust.
  map_hosts("");
  // Drops the stalling reply, so that the failure below comes from the missing trust and not from
  // a timeout.
  server_->handle(nullptr);
  EXPECT_EQ(read(), unavailable);
  // The overrides are shared by the suite; tests that run later need the CA trusted again.
  map_hosts(pki_->ca_file);
}

TEST_F(GatewayNetworkTest, ResetPostsWithTrimmedTokenAndKey) {
  auto s = settings();
  server_->handle([](const SeenRequest&) { return http_reply(204, ""); });
  // The URL names no port, so the client aims at 443 and the connect_to override leads it to the
  // test server.
  EXPECT_EQ(ga::reset_token_limit("https://gateway.example.test/", "  tok\t", "key-1", s),
            ga::Result<void>{});
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/account/token-limit-resets");
  // The host header has no port, although the connection went to another one: the override changes
  // where the client connects, not what it asks for.
  EXPECT_EQ(seen[0].headers["host"], "gateway.example.test");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok");
  EXPECT_EQ(seen[0].headers["idempotency-key"], "key-1");
  EXPECT_EQ(seen[0].body, "");

  server_->handle([](const SeenRequest&) {
    return http_reply(429, R"({"error":{"code":"reset_limited","message":"Try tomorrow"}})");
  });
  // A refused reset passes on the gateway's own code and message together with the status.
  EXPECT_EQ(ga::reset_token_limit("https://gateway.example.test", "tok", "key-2", s),
            std::unexpected(remote(429, "reset_limited", "Try tomorrow")));
}

// A head that arrives and then a body that never does: the reset keeps the head's status and
// takes the body as empty, a success needs no body at all, and the read cannot read it.
TEST_F(GatewayNetworkTest, BodyStalledAfterTheHead) {
  // The server goes silent after each reply, so both calls in the loop run until this timeout.
  auto quick = settings();
  quick.client.total_timeout = 400ms;
  struct Case {
    std::string head_and_part;
    ga::Result<void> reset;
  } cases[] = {
      {"HTTP/1.1 429 Too Many Requests\r\nContent-Length: 80\r\n\r\n",
       std::unexpected(remote(429, "gateway_http_429", "Gateway request failed"))},
      {"HTTP/1.1 429 Too Many Requests\r\nContent-Length: 80\r\n\r\n{\"error\":{\"code\":",
       std::unexpected(remote(429, "gateway_http_429", "Gateway request failed"))},
      {"HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"err",
       std::unexpected(remote(503, "gateway_http_503", "Gateway request failed"))},
      {"HTTP/1.1 200 OK\r\nContent-Length: 80\r\n\r\n", ga::Result<void>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head_and_part);
    server_->handle([&](const SeenRequest&) { return Reply{c.head_and_part, true}; });
    // Half of an error object is worth no more than none: the 429 that breaks off after its code
    // key gives the same fallback as the one without any body.
    EXPECT_EQ(ga::reset_token_limit("https://gateway.example.test", "tok", "key", quick), c.reset);
    // The read gives the same error for all four heads, 429 and 200 alike, since it needs the body
    // that is missing.
    EXPECT_EQ(ga::read_account({"credits", "tok", {}, {}}, quick, std::chrono::system_clock::now()),
              std::unexpected(local("gateway_unavailable", "Unable to read Gateway response")));
  }
}
