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
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{10000};
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::string proxy;            // empty: no proxy at all (never the environment's)
  bool follow_redirects = false;
  std::size_t max_response_bytes = 64 * 1024 * 1024;
  // Streaming: called with each piece of the body; return false to abort.
  std::function<bool(const char*, std::size_t)> on_data;
  // Progress of the download (received, total or 0 when unknown).
  std::function<void(std::uint64_t, std::uint64_t)> on_progress;
  // The exchange ends once the final response head is in; the body is never read.
  bool head_only = false;
};
struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;  // empty when on_data consumed it
  std::optional<std::string> header(std::string_view name) const;
};
enum class HttpErrorKind { Timeout, Connect, Resolve, Tls, TooLarge, Aborted, Other };
struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;
};

// Test-only redirection of https hosts to loopback fakes; production never sets these.
struct HttpTestOverrides {
  std::map<std::string, std::string> resolve;  // "host:port" -> "127.0.0.1"
  std::string extra_ca_file;
};
void set_http_test_overrides(HttpTestOverrides overrides);

std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request);

// Presets.
HttpRequest loopback_request(std::string method, std::string url,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
HttpRequest outside_request(std::string method, std::string url, std::string proxy,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
}  // namespace util
