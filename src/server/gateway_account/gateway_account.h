// The signed-in user's credits and usage at the LLM gateway, and the reset of the account's
// token limit, requested over HTTPS with the access token the web interface passes in. Both
// commands answer their failures as an error object {status, code, message}.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "brand/service_environment.h"
#include "framework/framework.h"
#include "framework/runtime.h"

namespace server::gateway_account {

struct GatewayAccountCommandError {
  std::optional<std::uint16_t> status;  // the gateway's HTTP status; none without a response
  std::string code;
  std::string message;

  static GatewayAccountCommandError local(std::string code, std::string message);
  framework::Json to_json() const;  // {"status", "code", "message"}, status null when none
  bool operator==(const GatewayAccountCommandError&) const = default;
};

template <class T>
using Result = std::expected<T, GatewayAccountCommandError>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How each call's HTTP client is built: no redirects, these time-outs, and the proxy the
// environment asks for ("" for a direct connection).
struct GatewayClient {
  std::string proxy;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
};

struct GatewaySettings {
  std::string display_name;                 // the brand's, for the login messages
  std::optional<std::string> gateway_base;  // "prod"'s llmGateway; none when the brand has none
  std::vector<std::string> allowed_hosts;   // hosts of every environment's llmGateway
  GatewayClient client;
};

struct AccountQuery {
  std::string resource;  // "credits" or "usage"
  std::string access_token;
  std::optional<std::uint16_t> days;    // usage: 7, 30 or 90
  std::optional<std::string> group_by;  // usage: "day" or "model"
};

// RFC 3339 in UTC: seconds, plus a fraction of 1 to 9 digits without trailing zeros when the
// sub-second part is not zero, then "Z".
Result<std::string> usage_timestamp(std::chrono::system_clock::time_point instant);

// "/v1/account/credits", or "/v1/account/usage?from=..&to=..&group_by=.." for the `days`
// before `now`.
Result<std::string> account_read_path(std::string_view resource, std::optional<std::uint16_t> days,
                                      const std::optional<std::string>& group_by,
                                      std::chrono::system_clock::time_point now);

// The normalised hosts of every environment's gateway URL; entries that don't parse add none.
std::vector<std::string> allowed_gateway_hosts(
    const brand::service_environment::Environments& services);
bool is_allowed_gateway_host(std::string_view host, const std::vector<std::string>& allowed_hosts);

// The reset URL: `base_url` must be a bare https origin (optionally with "/") on an allowed host.
Result<std::string> gateway_reset_url(std::string_view base_url,
                                      const std::vector<std::string>& allowed_hosts);

// authorization "Bearer <trimmed token>" and idempotency-key, after their checks.
Result<HeaderList> gateway_reset_headers(std::string_view access_token,
                                         std::string_view idempotency_key,
                                         std::string_view display_name);

// The error for a gateway answer outside 2xx (or a success that carries an `error`).
GatewayAccountCommandError gateway_http_error(long status, std::string_view body);
// A read's answer: its `data` member (else the whole value) for a 2xx JSON answer without an
// `error`, otherwise the error.
Result<framework::Json> account_answer(long status, std::string_view body);

// The bodies, blocking: one request each.
Result<framework::Json> read_account(const AccountQuery& query, const GatewaySettings& settings,
                                     std::chrono::system_clock::time_point now);
Result<void> reset_token_limit(std::string_view gateway_base_url, std::string_view access_token,
                               std::string_view idempotency_key, const GatewaySettings& settings);

// The proxy an HTTP client would take from the environment for `url` by default (https_proxy,
// then all_proxy, either case, unless no_proxy names the host); "" for none.
std::string proxy_from_environment(
    std::string_view url, const std::function<std::optional<std::string>(std::string_view)>& env);

// Settings from the build's brand and the process environment.
GatewaySettings settings_from_brand();

// Commands. The error is the JSON error object.
framework::Task<std::expected<framework::Json, framework::Json>> get_gateway_account(
    framework::AppHandle app, std::string resource, std::string access_token,
    std::optional<std::uint16_t> days, std::optional<std::string> group_by);
framework::Task<std::expected<framework::Json, framework::Json>> reset_gateway_token_limit(
    framework::AppHandle app, std::string gateway_base_url, std::string access_token,
    std::string idempotency_key);

}  // namespace server::gateway_account
