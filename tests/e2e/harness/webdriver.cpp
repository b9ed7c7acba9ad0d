/*
 * Turns typed driver calls into HTTP exchanges with JSON bodies and sorts each reply into a value
 * or a DriverError. All endpoint methods funnel through request(), which alone touches the network
 * and unwraps the reply's "value". new_session() must succeed before the session calls, since they
 * build their paths from the id it stores; delete_session() clears that id again. The script
 * time-out is shared state too: it decides how long the execute calls wait for a reply.
 */
#include "harness/webdriver.h"

#include "util/http_client.h"

namespace e2e {

namespace {
// Room for the driver's own bookkeeping on top of a script's time-out.
constexpr std::chrono::milliseconds kReplyMargin{10000};
// For commands that run no script; navigate adds kReplyMargin and so waits up to 40 s for the page
// load.
constexpr std::chrono::milliseconds kCommandTimeout{30000};

// Status 0 marks a failure without any HTTP reply, and describe() then leaves the status out.
DriverError transport_error(std::string message) {
  return DriverError{0, "transport", std::move(message)};
}
}  // namespace

// Joins the parts that are set: {404, "no such window", "gone"} gives "no such window (HTTP 404):
// gone", and {0, "transport", "refused"} gives "transport: refused".
std::string DriverError::describe() const {
  std::string text = error.empty() ? std::string("error") : error;
  if (http_status) text += " (HTTP " + std::to_string(http_status) + ")";
  if (!message.empty()) text += ": " + message;
  return text;
}

WebDriverClient::WebDriverClient(std::string base_url) : base_url_(std::move(base_url)) {}

std::string WebDriverClient::session_path(std::string_view tail) const {
  return "/session/" + session_id_ + std::string(tail);
}

DriverResult<Json> WebDriverClient::request(std::string_view method, std::string_view path,
                                            const Json& body, std::chrono::milliseconds timeout) {
  auto req = util::loopback_request(std::string(method), base_url_ + std::string(path), timeout);
  if (!body.is_null()) {
    // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw.
    req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    req.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  }
  auto reply = util::http_send(req);
  if (!reply) return std::unexpected(transport_error(reply.error().message));

  // With exceptions off, bad JSON comes back as a discarded value and joins the other malformed
  // replies below, whose text is cut to 400 bytes.
  Json parsed = Json::parse(reply->body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value")) {
    return std::unexpected(DriverError{reply->status, "invalid reply", reply->body.substr(0, 400)});
  }
  Json value = std::move(parsed["value"]);
  if (reply->status != 200) {
    // The defaults stay when the error object lacks a string "error" or "message", so a failure
    // still has a code to print.
    DriverError err{reply->status, "unknown error", {}};
    if (value.is_object()) {
      if (value.contains("error") && value["error"].is_string()) err.error = value["error"];
      if (value.contains("message") && value["message"].is_string()) err.message = value["message"];
    }
    return std::unexpected(std::move(err));
  }
  // A null value is a success here; callers that need a string or an object check the type
  // themselves.
  return value;
}

bool WebDriverClient::ready() {
  auto status = request("GET", "/status", nullptr, std::chrono::milliseconds(2000));
  return status && status->is_object() && status->value("ready", false);
}

DriverResult<Json> WebDriverClient::new_session(const Json& capabilities,
                                                std::chrono::milliseconds timeout) {
  auto value = request("POST", "/session", Json{{"capabilities", capabilities}}, timeout);
  if (!value) return value;
  // The object test comes first because looking up a key in a string or an array throws; a missing
  // sessionId reads as null and fails is_string().
  if (!value->is_object() || !(*value)["sessionId"].is_string()) {
    return std::unexpected(DriverError{200, "invalid reply", "no sessionId in " + value->dump()});
  }
  session_id_ = (*value)["sessionId"].get<std::string>();
  return value;
}

DriverResult<void> WebDriverClient::delete_session(std::chrono::milliseconds timeout) {
  // Without a session this succeeds and sends nothing, so a repeated call is harmless.
  if (session_id_.empty()) return {};
  auto value = request("DELETE", session_path(""), nullptr, timeout);
  session_id_.clear();
  if (!value) return std::unexpected(value.error());
  return {};
}

DriverResult<void> WebDriverClient::set_script_timeout(std::chrono::milliseconds timeout) {
  auto value = request("POST", session_path("/timeouts"), Json{{"script", timeout.count()}},
                       kCommandTimeout);
  if (!value) return std::unexpected(value.error());
  // Stored only once the driver has accepted it, so execute's waiting time stays in step with the
  // driver's limit.
  script_timeout_ = timeout;
  return {};
}

DriverResult<Json> WebDriverClient::execute(std::string_view script, const Json& args) {
  // Waits longer than the script may run: 30 s by default plus the 10 s margin, so the driver's
  // own "script timeout" error arrives before the HTTP request gives up.
  return request("POST", session_path("/execute/sync"),
                 Json{{"script", std::string(script)}, {"args", args}},
                 script_timeout_ + kReplyMargin);
}

DriverResult<Json> WebDriverClient::execute_async(std::string_view script, const Json& args) {
  return request("POST", session_path("/execute/async"),
                 Json{{"script", std::string(script)}, {"args", args}},
                 script_timeout_ + kReplyMargin);
}

DriverResult<std::string> WebDriverClient::title() {
  auto value = request("GET", session_path("/title"), nullptr, kCommandTimeout);
  if (!value) return std::unexpected(value.error());
  if (!value->is_string()) return std::unexpected(DriverError{200, "invalid reply", value->dump()});
  return value->get<std::string>();
}

DriverResult<std::string> WebDriverClient::current_url() {
  auto value = request("GET", session_path("/url"), nullptr, kCommandTimeout);
  if (!value) return std::unexpected(value.error());
  if (!value->is_string()) return std::unexpected(DriverError{200, "invalid reply", value->dump()});
  return value->get<std::string>();
}

DriverResult<void> WebDriverClient::navigate(std::string_view url) {
  auto value = request("POST", session_path("/url"), Json{{"url", std::string(url)}},
                       kCommandTimeout + kReplyMargin);
  if (!value) return std::unexpected(value.error());
  return {};
}

}  // namespace e2e
