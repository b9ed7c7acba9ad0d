#include "util/ascii.h"
#include "util/http_client.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace util {
namespace {
std::mutex g_overrides_mutex;
HttpTestOverrides g_overrides;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, CurlDeleter>;
using SList = std::unique_ptr<curl_slist, CurlDeleter>;

bool append(SList& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

// CR, LF or NUL in a header would split it into another header or request.
bool safe_header_text(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool valid_method(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '+' ||
           c == '#' || c == '$' || c == '%' || c == '&' || c == '^' || c == '`' || c == '|' || c == '\'';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct Transfer {
  const HttpRequest* request;
  CURL* handle = nullptr;
  HttpResponse response;
  bool head_done = false;
  std::uint64_t received = 0;
  bool too_large = false;
  bool aborted = false;
  std::uint64_t last_now = UINT64_MAX, last_total = UINT64_MAX;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > t.request->max_response_bytes - std::min<std::uint64_t>(t.received, t.request->max_response_bytes)) {
    t.too_large = true;
    return 0;
  }
  t.received += n;
  if (t.request->on_data) {
    if (!t.request->on_data(data, n)) {
      t.aborted = true;
      return 0;
    }
  } else {
    t.response.body.append(data, n);
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // The blank line ends a head; an interim 1xx head is followed by the real one.
  if (t.request->head_only && (line == "\r\n" || line == "\n")) {
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      t.head_done = true;
      return 0;  // stops the transfer here
    }
    return n;
  }
  // Each response (an interim 100, each redirect hop) starts with its status line: keep the last.
  if (line.starts_with("HTTP/")) {
    t.response.headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t.response.headers.emplace_back(util::ascii::lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return n;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = static_cast<std::uint64_t>(dlnow), total = static_cast<std::uint64_t>(dltotal);
  if (now != t.last_now || total != t.last_total) {
    t.last_now = now;
    t.last_total = total;
    t.request->on_progress(now, total);
  }
  return 0;
}

HttpErrorKind kind_of(CURLcode code, const Transfer& t) {
  if (t.too_large) return HttpErrorKind::TooLarge;
  if (t.aborted) return HttpErrorKind::Aborted;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return HttpErrorKind::Connect;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpErrorKind::Resolve;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return HttpErrorKind::Tls;
    case CURLE_FILESIZE_EXCEEDED: return HttpErrorKind::TooLarge;
    case CURLE_ABORTED_BY_CALLBACK: return HttpErrorKind::Aborted;
    default: return HttpErrorKind::Other;
  }
}

std::unexpected<HttpError> failure(HttpErrorKind kind, std::string message) {
  return std::unexpected(HttpError{kind, std::move(message)});
}
}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string key = util::ascii::lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

void set_http_test_overrides(HttpTestOverrides overrides) {
  std::lock_guard lock(g_overrides_mutex);
  g_overrides = std::move(overrides);
}

std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request) {
  static std::once_flag init_once;
  static CURLcode init_result = CURLE_OK;
  std::call_once(init_once, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK) return failure(HttpErrorKind::Other, curl_easy_strerror(init_result));

  if (!valid_method(request.method)) return failure(HttpErrorKind::Other, "invalid HTTP method");
  EasyHandle easy(curl_easy_init());
  if (!easy) return failure(HttpErrorKind::Other, "cannot create HTTP handle");
  CURL* h = easy.get();

  SList headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !safe_header_text(name) || !safe_header_text(value) ||
        name.find(':') != std::string::npos)
      return failure(HttpErrorKind::Other, "invalid HTTP header");
    has_content_type = has_content_type || util::ascii::lower(name) == "content-type";
    // "Name;" is libcurl's spelling of a header with an empty value ("Name:" would remove it).
    if (!append(headers, value.empty() ? name + ";" : name + ": " + value))
      return failure(HttpErrorKind::Other, "out of memory");
  }
  // Send only what the caller asked for: no implicit form content type, no 100-continue wait.
  if (!has_content_type && !append(headers, "Content-Type:")) return failure(HttpErrorKind::Other, "out of memory");
  if (!append(headers, "Expect:")) return failure(HttpErrorKind::Other, "out of memory");

  SList resolve;
  std::string ca_file;
  {
    std::lock_guard lock(g_overrides_mutex);
    for (const auto& [host_port, address] : g_overrides.resolve)
      if (!append(resolve, host_port + ":" + address)) return failure(HttpErrorKind::Other, "out of memory");
    ca_file = g_overrides.extra_ca_file;
  }

  Transfer t{&request, h, {}};
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Only HTTP(S), also for redirects: a URL from outside must not reach files or other schemes.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy disables every proxy, the environment's included; with an explicit proxy an
  // empty no-proxy list keeps the environment's NO_PROXY out of it.
  curl_easy_setopt(h, CURLOPT_PROXY, request.proxy.c_str());
  if (!request.proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  if (request.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout && request.connect_timeout->count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
  // A declared length over the limit fails before any of the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<std::uint64_t>(request.max_response_bytes, INT64_MAX)));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // A proxy's CONNECT answer is not the response whose head ends the exchange.
  if (request.head_only) curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.on_progress) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK && !t.head_done) {
    const HttpErrorKind kind = kind_of(code, t);
    std::string message = kind == HttpErrorKind::TooLarge ? "response exceeds " +
                                                                std::to_string(request.max_response_bytes) + " bytes"
                          : kind == HttpErrorKind::Aborted && t.aborted ? std::string("aborted by the receiver")
                          : error_buffer[0] != 0                        ? std::string(error_buffer)
                                                                        : std::string(curl_easy_strerror(code));
    return failure(kind, std::move(message));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = status;
  return std::move(t.response);
}

HttpRequest loopback_request(std::string method, std::string url, std::chrono::milliseconds timeout) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = timeout;
  r.connect_timeout = timeout;
  r.proxy.clear();
  r.follow_redirects = false;
  return r;
}

HttpRequest outside_request(std::string method, std::string url, std::string proxy,
                            std::chrono::milliseconds timeout) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = timeout;
  r.proxy = std::move(proxy);
  r.follow_redirects = false;
  return r;
}
}  // namespace util
