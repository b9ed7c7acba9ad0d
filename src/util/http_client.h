// HTTP on libcurl. Two presets: loopback (no proxy, no redirects, fixed time-out) for the local
// server and sidecars, and outside (explicit proxy or none) for remote services.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace util {
// The final head of a response, before any of its body.
struct HttpHead {
  long status = 0;
  std::string reason;  // as the status line has it (empty over HTTP/2)
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{10000};
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::string proxy;  // empty: no proxy at all, unless environment_proxy
  // With no explicit proxy: libcurl's usual proxy handling from the environment (http_proxy,
  // https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY, no_proxy/NO_PROXY) instead of none.
  bool environment_proxy = false;
  bool follow_redirects = false;
  long max_redirects = 10;
  bool https_only = false;  // the URL and every redirect must be https
  std::size_t max_response_bytes = 64 * 1024 * 1024;
  // Streaming: called with each piece of the body; return false to abort.
  std::function<bool(const char*, std::size_t)> on_data;
  // The exchange ends once the final response head is in; the body is never read.
  bool head_only = false;
  // Called at the end of each response's header block (each redirect hop included) with its
  // status and headers (names lower-cased). False: the body is not wanted; the transfer ends
  // there and answers that response with an empty body.
  std::function<bool(long status, const std::vector<std::pair<std::string, std::string>>& headers)>
      on_headers;
  // Called once the final head is in (interim 1xx heads are skipped; with follow_redirects each
  // hop's head counts), before any body byte. An error text ends the exchange there: http_send
  // fails with HttpErrorKind::Refused and that text.
  std::function<std::expected<void, std::string>(const HttpHead&)> on_head;
};
struct HttpResponse {
  long status = 0;
  std::string reason;                                        // as the status line has it
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;                                          // empty when on_data consumed it
  std::optional<std::string> header(std::string_view name) const;
};
enum class HttpErrorKind {
  Timeout,
  Connect,
  Resolve,
  Tls,
  TooLarge,
  Aborted,
  Other,
  Refused,           // on_head or a redirect check said no; the message is its text
  TooManyRedirects,  // http_send_redirects: one more redirect than allowed
};
struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;
};

// Test-only redirection of https hosts to loopback fakes; production never sets these.
struct HttpTestOverrides {
  std::map<std::string, std::string> resolve;  // "host:port" -> "127.0.0.1"
  std::string extra_ca_file;
  std::map<std::string, std::string> connect_to;  // "host:port" -> "127.0.0.1:port"
};
void set_http_test_overrides(HttpTestOverrides overrides);

std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request);

// Redirects followed one hop at a time under the caller's rules. Every 3xx answer is a redirect:
// its body is never read; `check` gets the URL just requested and the Location header (none
// when it is missing) and answers the next URL, or a refusal text (HttpErrorKind::Refused). After
// `max_redirects` hops another 3xx fails with HttpErrorKind::TooManyRedirects. The request's
// follow_redirects is ignored; on_head sees only the final answer's head.
using RedirectCheck = std::function<std::expected<std::string, std::string>(
    const std::string& current_url, const std::optional<std::string>& location)>;
std::expected<HttpResponse, HttpError> http_send_redirects(const HttpRequest& request,
                                                           int max_redirects,
                                                           const RedirectCheck& check);

// The standard reason phrase of a status ("Not Found"), empty when it has none.
std::string_view http_reason_phrase(long status);
// The status with its standard reason phrase: "404 Not Found"; just the number without one.
std::string http_status_text(long status);

// Presets.
HttpRequest loopback_request(std::string method, std::string url,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
HttpRequest outside_request(std::string method, std::string url, std::string proxy,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
}  // namespace util
