// A small W3C WebDriver client for WebKitWebDriver on loopback: just the endpoints the
// end-to-end tests use. Every call answers a value or a DriverError; nothing throws.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace e2e {

using Json = nlohmann::json;

struct DriverError {
  long http_status = 0;  // 0: the request itself failed (connect, time-out, bad JSON)
  std::string error;     // the WebDriver error code, e.g. "no such window", "script timeout"
  std::string message;
  std::string describe() const;  // one line for test output
};

template <class T>
using DriverResult = std::expected<T, DriverError>;

class WebDriverClient {
 public:
  // base_url: "http://127.0.0.1:<port>" of a running WebKitWebDriver.
  explicit WebDriverClient(std::string base_url);

  const std::string& base_url() const { return base_url_; }
  const std::string& session_id() const { return session_id_; }
  bool has_session() const { return !session_id_.empty(); }

  // One request; answers the "value" member of the reply. `body` null sends no body.
  DriverResult<Json> request(std::string_view method, std::string_view path, const Json& body,
                             std::chrono::milliseconds timeout);

  // GET /status: true when the driver says it is ready.
  bool ready();

  // POST /session with {"capabilities": capabilities}; remembers the session id.
  DriverResult<Json> new_session(const Json& capabilities, std::chrono::milliseconds timeout);
  // DELETE /session/<id>; forgets the id whatever the answer.
  DriverResult<void> delete_session(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The session's script time-out (execute and execute_async).
  DriverResult<void> set_script_timeout(std::chrono::milliseconds timeout);

  // POST /session/<id>/execute/sync: `script` is a function body; `return` gives the value.
  DriverResult<Json> execute(std::string_view script, const Json& args = Json::array());
  // POST /session/<id>/execute/async: the body calls arguments[arguments.length - 1](value).
  DriverResult<Json> execute_async(std::string_view script, const Json& args = Json::array());

  DriverResult<std::string> title();
  DriverResult<std::string> current_url();
  DriverResult<void> navigate(std::string_view url);

 private:
  std::string session_path(std::string_view tail) const;

  std::string base_url_;
  std::string session_id_;
  std::chrono::milliseconds script_timeout_{30000};
};

}  // namespace e2e
