/*
 * Reads an account's credits or usage from the gateway and resets its token limit, with one
 * blocking HTTP request per call. The two coroutines at the end keep their arguments in their own
 * frame and run the work on the runtime's blocking pool, where settings are built afresh from the
 * brand and the environment. read_account and reset_token_limit check their input, go through
 * send, and turn status and body into a value or an error object. A read uses the brand's own
 * base, while a reset uses one named by the caller, which must pass the host list before the token
 * is sent.
 */
#include "server/gateway_account/gateway_account.h"

#include <cstdio>
#include <cstdlib>

#include "brand/build_variant.h"
#include "util/error.h"
#include "util/http_client.h"
#include "util/json_strict.h"
#include "util/no_proxy.h"
#include "util/utf8_text.h"
#include "util/web_url.h"

namespace server::gateway_account {
namespace {

using Error = GatewayAccountCommandError;

// 64 MiB, inclusive: a body of exactly 67108864 bytes still passes the check in send, one byte
// more ends the transfer.
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

Error unavailable() {
  return Error::local("gateway_unavailable", "Gateway is temporarily unavailable");
}

// A byte below 32 other than the tab, or 127: such a value can't stand in a header.
bool has_control_byte(std::string_view text) {
  // The loop variable is unsigned so that UTF-8 bytes from 128 up compare as large numbers. As a
  // signed char they would be negative, fall below 32 and be taken for control bytes.
  for (unsigned char c : text)
    if ((c < 32 && c != '\t') || c == 127) return true;
  return false;
}

// Answers go to the page, and copying or serialising a value recurses once per level: a
// deeper answer than parse_strict allows counts as unreadable.
std::optional<framework::Json> parse_json(std::string_view body) {
  if (!util::within_nesting_limit(body)) return std::nullopt;
  // The false argument turns parse exceptions off, so malformed text comes back as a discarded
  // value, which the next line maps to nullopt. An empty body ends the same way.
  auto value = framework::Json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

struct Exchange {
  long status = 0;
  std::string body;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

// One request. The error carries the status of the response head when the head had arrived
// before the exchange failed. With `skip_success_body`, a 2xx answer ends at its head.
struct SendFailure {
  // Empty when the exchange broke before a head came in, and also when send refused a header and
  // made no request. Callers use it to tell an unreachable gateway from an answer they could not
  // read to the end.
  std::optional<long> head_status;
};

std::expected<Exchange, SendFailure> send(std::string method, const std::string& url,
                                          const HeaderList& headers, const GatewayClient& client,
                                          bool skip_success_body = false) {
  // Nothing with a control byte reaches a header line: it could split the request.
  for (const auto& [name, value] : headers)
    if (has_control_byte(name) || has_control_byte(value)) return std::unexpected(SendFailure{});
  auto request = util::outside_request(std::move(method), url, client.proxy, client.total_timeout);
  request.connect_timeout = client.connect_timeout;
  // A 3xx answer comes back as it is and ends as an error such as gateway_http_302, so the bearer
  // token is not carried on to the redirect's target.
  request.follow_redirects = false;
  request.headers = headers;
  request.max_response_bytes = kMaxBody;
  std::string body;
  std::optional<long> head_status;
  // Both callbacks write to locals of this frame by reference, which works because http_send
  // blocks until the exchange is over.
  request.on_head = [&](const util::HttpHead& head) -> std::expected<void, std::string> {
    head_status = head.status;
    // Returning an error here is how the transfer is cut short. http_send then reports a failure,
    // which the check after the call turns back into a success.
    if (skip_success_body && is_success(head.status))
      return std::unexpected(std::string("body not wanted"));
    return {};
  };
  request.on_data = [&](const char* data, std::size_t size) {
    // Tested before appending, so the buffer doesn't grow past the cap even when a single chunk
    // would overshoot it.
    if (body.size() + size > kMaxBody) return false;
    body.append(data, size);
    return true;
  };
  auto response = util::http_send(request);
  if (!response) {
    // The head alone decides here: a connection lost after a 2xx head still counts as success when
    // the caller did not want the body.
    if (skip_success_body && head_status && is_success(*head_status))
      return Exchange{*head_status, {}};
    return std::unexpected(SendFailure{head_status});
  }
  // The body normally gathers in the local buffer through on_data; a body that the client stored
  // in the response itself takes precedence.
  return Exchange{response->status, response->body.empty() ? std::move(body) : response->body};
}

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

GatewayAccountCommandError GatewayAccountCommandError::local(std::string code,
                                                             std::string message) {
  // The empty status marks an error raised on this side. An error built from a gateway answer goes
  // through gateway_http_error and carries a number.
  return {std::nullopt, std::move(code), std::move(message)};
}

framework::Json GatewayAccountCommandError::to_json() const {
  return {{"status", status ? framework::Json(*status) : framework::Json(nullptr)},
          {"code", code},
          {"message", message}};
}

Result<std::string> usage_timestamp(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  // floor rounds towards the past, so the remainder since midnight stays non-negative even for
  // instants before 1970; a plain duration_cast would round those up to the next day.
  auto day = floor<days>(instant);
  year_month_day date{day};
  int year = static_cast<int>(date.year());
  // The format has room for four year digits, so a year outside 0 to 9999 is refused, not printed
  // in a malformed way.
  if (year < 0 || year > 9999)
    return std::unexpected(Error::local("invalid_request", "Invalid usage timestamp"));
  auto since_midnight = instant - day;
  hh_mm_ss<nanoseconds> time{duration_cast<nanoseconds>(since_midnight)};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02lld", year,
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  std::string out = text;
  if (auto nanos = time.subseconds().count(); nanos != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(nanos));
    std::string digits = fraction;
    // Padding to nine digits first keeps the leading zeros. 50 ms is 50000000 ns, printed as
    // "050000000" and cut to "05", giving ".05". Some digit is non-zero here, so the result is not
    // empty.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

Result<std::string> account_read_path(std::string_view resource, std::optional<std::uint16_t> days,
                                      const std::optional<std::string>& group_by,
                                      std::chrono::system_clock::time_point now) {
  if (resource == "credits" && !days && !group_by) return std::string("/v1/account/credits");
  // Matching is exact: usage needs both filters with a listed value, and credits with either
  // filter set falls through to the error as well.
  const bool usage = resource == "usage" && days && (*days == 7 || *days == 30 || *days == 90) &&
                     group_by && (*group_by == "day" || *group_by == "model");
  if (!usage) return std::unexpected(Error::local("invalid_request", "Invalid account query"));
  auto to = TRY(usage_timestamp(now));
  // Both ends derive from the same instant, so the window is exact: 7 days is 168 hours, and
  // `from` has the same time of day and fraction as `to`.
  auto from = TRY(usage_timestamp(now - std::chrono::hours(24) * *days));
  // Nothing needs percent-encoding: the timestamps consist of digits and "-", ":", ".", "T" and
  // "Z", and group_by is one of two fixed words by now.
  return "/v1/account/usage?from=" + from + "&to=" + to + "&group_by=" + *group_by;
}

std::vector<std::string> allowed_gateway_hosts(
    const brand::service_environment::Environments& services) {
  std::vector<std::string> hosts;
  for (const auto& [name, endpoints] : services) {
    auto url = util::web_url::parse(endpoints.llm_gateway);
    // An entry without a usable host is left out, so an empty string doesn't get into the list as
    // a permitted host.
    if (url && url->host && !url->host->empty()) hosts.push_back(*url->host);
  }
  return hosts;
}

bool is_allowed_gateway_host(std::string_view host, const std::vector<std::string>& allowed_hosts) {
  // Plain equality is enough because both sides come out of the same URL parser. Subdomains of a
  // listed host do not match.
  for (const auto& allowed : allowed_hosts)
    if (allowed == host) return true;
  return false;
}

Result<std::string> gateway_reset_url(std::string_view base_url,
                                      const std::vector<std::string>& allowed_hosts) {
  auto url = util::web_url::parse(base_url);
  if (!url)
    return std::unexpected(Error::local("gateway_url_invalid", "The Gateway URL is invalid"));
  // The caller chooses this URL and the access token follows it, so everything but scheme and host
  // must be absent. A base with the path "/v1" is refused even on a listed host, as is one with a
  // port or a user name.
  const bool allowed = url->scheme == "https" && !url->port && url->username.empty() &&
                       url->password.empty() && !url->query && !url->fragment &&
                       !url->opaque_path && (url->path.empty() || url->path == "/") && url->host &&
                       is_allowed_gateway_host(*url->host, allowed_hosts);
  if (!allowed)
    return std::unexpected(
        Error::local("gateway_url_not_allowed", "The Gateway URL is not allowed"));
  // Replaces an empty path or "/", so both forms of the base serialise to the same address.
  url->path = "/v1/account/token-limit-resets";
  return url->serialize();
}

Result<HeaderList> gateway_reset_headers(std::string_view access_token,
                                         std::string_view idempotency_key,
                                         std::string_view display_name) {
  std::string_view token = util::utf8_text::trim(access_token);
  if (token.empty())
    return std::unexpected(
        Error::local("invalid_authentication", std::string(display_name) + " login is required"));
  const Error bad_key = Error::local("invalid_request", "Idempotency-Key is invalid");
  // The length counts bytes, not characters: 128 pass, 129 don't. The key is not trimmed, unlike
  // the token.
  if (idempotency_key.empty() || idempotency_key.size() > 128) return std::unexpected(bad_key);
  std::string bearer = "Bearer " + std::string(token);
  // Tested after trimming, so a newline at the end of a pasted token does no harm, while one in
  // the middle is refused with a login error and not the generic failure send would give.
  if (has_control_byte(bearer))
    return std::unexpected(Error::local("invalid_authentication",
                                        std::string(display_name) + " access token is invalid"));
  if (has_control_byte(idempotency_key)) return std::unexpected(bad_key);
  return HeaderList{{"authorization", std::move(bearer)},
                    {"idempotency-key", std::string(idempotency_key)}};
}

GatewayAccountCommandError gateway_http_error(long status, std::string_view body) {
  Error error;
  // These defaults hold field by field. Status 503 with {"error":{"message":"busy"}} keeps the
  // code gateway_http_503 and takes the message "busy"; a body that is empty, unreadable or of
  // another shape changes nothing.
  error.status = static_cast<std::uint16_t>(status);
  error.code = "gateway_http_" + std::to_string(status);
  error.message = "Gateway request failed";
  auto parsed = parse_json(body);
  if (parsed && parsed->is_object()) {
    auto e = parsed->find("error");
    if (e != parsed->end() && e->is_object()) {
      if (auto code = e->find("code"); code != e->end() && code->is_string())
        error.code = code->get<std::string>();
      if (auto message = e->find("message"); message != e->end() && message->is_string())
        error.message = message->get<std::string>();
    }
  }
  return error;
}

Result<framework::Json> read_account(const AccountQuery& query, const GatewaySettings& settings,
                                     std::chrono::system_clock::time_point now) {
  // The query is checked before the login, so a bad resource or day count is reported as such even
  // when no token is given.
  auto path = TRY(account_read_path(query.resource, query.days, query.group_by, now));
  if (util::utf8_text::trim(query.access_token).empty())
    return std::unexpected(
        Error::local("invalid_authentication", settings.display_name + " login is required"));
  if (!settings.gateway_base)
    return std::unexpected(Error::local("gateway_url_invalid", "Invalid service configuration"));
  // The token goes as given; trimming served only the emptiness test.
  auto exchange = send("GET", *settings.gateway_base + path,
                       {{"authorization", "Bearer " + query.access_token}}, settings.client);
  if (!exchange) {
    // A head without a complete body means that the gateway was reached. The code is the same as
    // for no contact, and only the message differs.
    if (exchange.error().head_status)
      return std::unexpected(
          Error::local("gateway_unavailable", "Unable to read Gateway response"));
    return std::unexpected(unavailable());
  }
  return account_answer(exchange->status, exchange->body);
}

Result<framework::Json> account_answer(long status, std::string_view body) {
  if (!is_success(status)) return std::unexpected(gateway_http_error(status, body));
  auto value = parse_json(body);
  if (!value)
    return std::unexpected(Error::local("gateway_data_invalid", "Invalid Gateway response"));
  if (value->is_object()) {
    // A 2xx answer can still report a failure. {"error":null,"data":{"x":1}} counts as success and
    // yields {"x":1}, whereas an `error` of any other value goes to gateway_http_error, with the
    // 2xx number as status.
    if (auto e = value->find("error"); e != value->end() && !e->is_null())
      return std::unexpected(gateway_http_error(status, body));
    if (auto data = value->find("data"); data != value->end()) return std::move(*data);
  }
  // Arrays, scalars and objects without `data` are handed on whole. A `data` of null has already
  // been returned as null above.
  return std::move(*value);
}

Result<void> reset_token_limit(std::string_view gateway_base_url, std::string_view access_token,
                               std::string_view idempotency_key, const GatewaySettings& settings) {
  // The address is settled before the headers are built, so a base off the host list fails without
  // the token being looked at.
  auto url = TRY(gateway_reset_url(gateway_base_url, settings.allowed_hosts));
  auto headers = TRY(gateway_reset_headers(access_token, idempotency_key, settings.display_name));
  // A success is known from its head alone; the body of another answer is read for its error,
  // and taken as empty when it cannot be read.
  auto exchange = send("POST", url, headers, settings.client, /*skip_success_body=*/true);
  if (!exchange) {
    // Reached when a head outside 2xx came but its body broke off; the status survives, with the
    // default code and message.
    if (const auto status = exchange.error().head_status)
      return std::unexpected(gateway_http_error(*status, ""));
    return std::unexpected(unavailable());
  }
  if (is_success(exchange->status)) return {};
  return std::unexpected(gateway_http_error(exchange->status, exchange->body));
}

std::string proxy_from_environment(
    std::string_view url, const std::function<std::optional<std::string>(std::string_view)>& env) {
  auto parsed = util::web_url::parse(url);
  if (!parsed || !parsed->host) return {};
  auto first = [&](std::initializer_list<std::string_view> names) -> std::string {
    // An empty variable counts as unset, so the search goes on to the next name.
    for (auto name : names)
      if (auto value = env(name); value && !value->empty()) return *value;
    return {};
  };
  std::string host = *parsed->host;
  // An IPv6 host comes with brackets, which the no_proxy rule is not given: "[::1]" has five
  // characters and becomes "::1".
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (util::no_proxy::bypasses_by_gateway_rule(host, first({"no_proxy", "NO_PROXY"}))) return {};
  if (parsed->scheme == "https")
    return first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  // Upper-case HTTP_PROXY is left out on purpose of convention: CGI servers set it from a
  // request's Proxy header, and libcurl ignores it too.
  return first({"http_proxy", "all_proxy", "ALL_PROXY"});
}

GatewaySettings settings_from_brand() {
  const auto& brand = brand::build_variant::brand();
  GatewaySettings settings;
  settings.display_name = brand.display_name;
  if (auto prod = brand::service_environment::find_endpoints(
          brand.services, brand::service_environment::kBuildEnvironment))
    settings.gateway_base = prod->llm_gateway;
  settings.allowed_hosts = allowed_gateway_hosts(brand.services);
  // Without a base the proxy stays empty, which has no effect on a read: read_account stops before
  // sending. A reset sets its own proxy later.
  if (settings.gateway_base) {
    settings.client.proxy = proxy_from_environment(*settings.gateway_base, process_env);
  }
  return settings;
}

// The work handed to the blocking pool captures only pointers into this frame, which stays
// alive while it is awaited: with g++ 12, a closure with owning captures (strings,
// shared_ptr) has them freed twice on the way through the pool's co_await.
framework::Task<std::expected<framework::Json, framework::Json>> get_gateway_account(
    framework::AppHandle app, std::string resource, std::string access_token,
    std::optional<std::uint16_t> days, std::optional<std::string> group_by) {
  const AccountQuery query{std::move(resource), std::move(access_token), days, std::move(group_by)};
  // Starts as a failure because Result needs some value before the pool's work overwrites it.
  Result<framework::Json> answer = std::unexpected(unavailable());
  const AccountQuery* in = &query;
  Result<framework::Json>* out = &answer;
  auto done = co_await app.runtime().blocking([in, out] {
    *out = read_account(*in, settings_from_brand(), std::chrono::system_clock::now());
  });
  // `done` tells only whether the work ran to its end; how the request went is in `answer`, so
  // this test has to come first.
  if (!done) co_return std::unexpected(unavailable().to_json());
  if (!answer) co_return std::unexpected(answer.error().to_json());
  co_return std::move(*answer);
}

framework::Task<std::expected<framework::Json, framework::Json>> reset_gateway_token_limit(
    framework::AppHandle app, std::string gateway_base_url, std::string access_token,
    std::string idempotency_key) {
  // Keeps the arguments and the result together in the coroutine frame, so that the closure needs
  // just one plain pointer.
  struct Call {
    std::string base, token, key;
    Result<void> answer = std::unexpected(unavailable());
  } call{std::move(gateway_base_url), std::move(access_token), std::move(idempotency_key)};
  Call* c = &call;
  auto done = co_await app.runtime().blocking([c] {
    auto settings = settings_from_brand();
    // The proxy follows the host being called, which for a reset is the caller's.
    settings.client.proxy = proxy_from_environment(c->base, process_env);
    c->answer = reset_token_limit(c->base, c->token, c->key, settings);
  });
  if (!done) co_return std::unexpected(unavailable().to_json());
  if (!call.answer) co_return std::unexpected(call.answer.error().to_json());
  // A reset has no data to return, so success is JSON null.
  co_return framework::Json(nullptr);
}

}  // namespace server::gateway_account
