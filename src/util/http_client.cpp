/*
 * Runs blocking HTTP exchanges, each on a fresh libcurl handle. send() checks the method and
 * headers, sets the options, and hands libcurl a local Transfer that on_header and on_body fill
 * while curl_easy_perform runs. Those callbacks stop a transfer by returning 0, which libcurl
 * reports as a write error, so they first record in the Transfer whether the stop is a success, a
 * refusal or a failure. http_send takes that path once, http_send_redirects once per hop.
 */
#include "util/http_client.h"
#include "util/ascii.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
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

// Adds a copy of the line at the tail. libcurl returns null when memory runs out and leaves the
// old list intact, so on false the list still owns what it had.
bool append(SList& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  // For a non-empty list `next` is the same head pointer as before, so reset() without release()
  // would free the list that was just extended.
  list.release();
  list.reset(next);
  return true;
}

// CR, LF or NUL in a header would split it into another header or request.
bool safe_header_text(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Accepts the characters HTTP allows in a token. The method is written into the request line, so
// "PURGE" passes, while "GET /x" and an empty method fail.
bool valid_method(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' ||
           c == '*' || c == '+' || c == '#' || c == '$' || c == '%' || c == '&' || c == '^' ||
           c == '`' || c == '|' || c == '\'';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// "HTTP/1.1 404 Not Found" -> "Not Found".
std::string status_line_reason(std::string_view line) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return {};
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return {};
  return std::string(trim(line.substr(second + 1)));
}

// State of one transfer, reached from the C callbacks through their user pointer. They write it
// during curl_easy_perform and send() reads it afterwards.
struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* handle = nullptr;
  HttpResponse response;
  bool stop_at_redirect = false;
  std::optional<HttpError> refusal;
  bool head_done = false;
  std::uint64_t received = 0;
  bool too_large = false;
  bool aborted = false;
  bool declined = false;  // the header hook did not want the body
  long hop_status = 0;
};

// A return other than the byte count makes libcurl end the transfer with a write error; the flag
// set before each return 0 keeps the real cause for kind_of.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Compares with the room left rather than adding, so no sum can overflow, and min() keeps the
  // subtraction from going below zero. With a limit of 100 and 90 bytes received, a piece of 10
  // passes and one of 11 fails before any of it is delivered.
  if (n > t.request->max_response_bytes -
              std::min<std::uint64_t>(t.received, t.request->max_response_bytes)) {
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

// libcurl hands over one complete header line per call, so no reassembly is needed. A status line
// starts a fresh set, fields are collected, and the blank line runs the checks in a fixed order:
// on_headers, interim heads, redirect stop, on_head, declared length, head_only.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // The blank line ends a head; an interim 1xx head is followed by the real one.
  if (line == "\r\n" || line == "\n") {
    // The end of one response's header block, each hop and interim answer included.
    if (t.request->on_headers && !t.request->on_headers(t.hop_status, t.response.headers)) {
      t.declined = true;
      return 0;
    }
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    // An interim head such as 103 must not reach on_head or end a head_only exchange; its fields
    // are cleared when the next status line arrives.
    if (status < 200) return n;
    // Returning 0 from here stops the transfer before any body byte.
    if (t.stop_at_redirect && status >= 300 && status <= 399) {
      // Stopping ahead of on_head is what hides redirect hops from that hook in
      // http_send_redirects.
      t.head_done = true;
      return 0;
    }
    if (t.request->on_head) {
      auto verdict = t.request->on_head(HttpHead{status, t.response.reason, t.response.headers});
      if (!verdict) {
        t.refusal = HttpError{HttpErrorKind::Refused, std::move(verdict).error()};
        return 0;
      }
    }
    // A declared length over the limit fails before any of the body is read (redirects that
    // are followed carry no body of ours).
    const bool followed = t.request->follow_redirects && status >= 300 && status < 400;
    if (!followed && !t.request->head_only) {
      for (const auto& [name, value] : t.response.headers) {
        if (name != "content-length") continue;
        char* end = nullptr;
        errno = 0;
        // A length that is missing, malformed or too big to parse just skips this early exit;
        // on_body still counts the bytes that arrive. The tests on errno and `end` rule out
        // overflow, an empty value and trailing text such as "12abc".
        const unsigned long long declared = std::strtoull(value.c_str(), &end, 10);
        if (errno == 0 && end != value.c_str() && *end == '\0' &&
            declared > t.request->max_response_bytes) {
          t.too_large = true;
          return 0;
        }
      }
    }
    if (t.request->head_only) {
      t.head_done = true;
      return 0;
    }
    return n;
  }
  // Each response (an interim 100, each redirect hop) starts with its status line: keep the last.
  if (line.starts_with("HTTP/")) {
    // Drops the fields of the previous head; otherwise a redirect's Location would still be found
    // in the final response.
    t.response.headers.clear();
    const auto sp = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404, and a
    // line with no space gives 0.
    t.hop_status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    t.response.reason = status_line_reason(line);
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  // Names are lowered here once, which the header() lookups and the content-length test depend on.
  // A repeated field gets its own entry.
  t.response.headers.emplace_back(util::ascii::lower(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
  return n;
}

// The flags come first because a stop from on_body reaches this point as a generic write error,
// which the switch would turn into Other.
HttpErrorKind kind_of(CURLcode code, const Transfer& t) {
  if (t.too_large) return HttpErrorKind::TooLarge;
  if (t.aborted) return HttpErrorKind::Aborted;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return HttpErrorKind::Connect;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::Resolve;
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
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::Tls;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorKind::TooLarge;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorKind::Aborted;
    default:
      return HttpErrorKind::Other;
  }
}

std::unexpected<HttpError> failure(HttpErrorKind kind, std::string message) {
  return std::unexpected(HttpError{kind, std::move(message)});
}
}  // namespace

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// Ignores case by lowering the name asked for, as the stored ones are already lower-case. The
// first of several fields with the same name wins; read `headers` directly to see the rest.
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

std::optional<std::string> HttpHead::header(std::string_view name) const {
  const std::string key = ascii::lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

namespace {
// One exchange without retries. With stop_at_redirect a 3xx answer ends once its head is in and is
// returned as a normal response. The request must stay unchanged until the call returns, because
// libcurl and the callbacks point into it.
std::expected<HttpResponse, HttpError> send(const HttpRequest& request, bool stop_at_redirect) {
  static std::once_flag init_once;
  static CURLcode init_result = CURLE_OK;
  // libcurl needs its global setup before the first handle. Concurrent first callers wait here for
  // the one that runs it, and a failed result is kept, so later calls fail as well without another
  // attempt.
  std::call_once(init_once, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK)
    return failure(HttpErrorKind::Other, curl_easy_strerror(init_result));

  if (!valid_method(request.method)) return failure(HttpErrorKind::Other, "invalid HTTP method");
  EasyHandle easy(curl_easy_init());
  if (!easy) return failure(HttpErrorKind::Other, "cannot create HTTP handle");
  CURL* h = easy.get();

  SList headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    // A colon inside the name would move the point where the value starts: name "A: b" with value
    // "c" would go out as field A with value "b: c".
    if (name.empty() || !safe_header_text(name) || !safe_header_text(value) ||
        name.find(':') != std::string::npos)
      return failure(HttpErrorKind::Other, "invalid HTTP header");
    has_content_type = has_content_type || util::ascii::lower(name) == "content-type";
    // "Name;" is libcurl's spelling of a header with an empty value ("Name:" would remove it).
    if (!append(headers, value.empty() ? name + ";" : name + ": " + value))
      return failure(HttpErrorKind::Other, "out of memory");
  }
  // Send only what the caller asked for: no implicit form content type, no 100-continue wait.
  if (!has_content_type && !append(headers, "Content-Type:"))
    return failure(HttpErrorKind::Other, "out of memory");
  if (!append(headers, "Expect:")) return failure(HttpErrorKind::Other, "out of memory");

  // libcurl stores the pointer to a list without copying it, so these lists and `headers` must
  // outlive curl_easy_perform.
  SList resolve, connect_to;
  std::string ca_file;
  {
    std::lock_guard lock(g_overrides_mutex);
    for (const auto& [host_port, address] : g_overrides.resolve)
      if (!append(resolve, host_port + ":" + address))
        return failure(HttpErrorKind::Other, "out of memory");
    for (const auto& [host_port, target] : g_overrides.connect_to)
      if (!append(connect_to, host_port + ":" + target))
        return failure(HttpErrorKind::Other, "out of memory");
    ca_file = g_overrides.extra_ca_file;
  }

  Transfer t;
  t.request = &request;
  t.handle = h;
  t.stop_at_redirect = stop_at_redirect;
  // Starts empty so that a failure for which libcurl writes no detail can be told apart and worded
  // by curl_easy_strerror.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Only HTTP(S), also for redirects: a URL from outside must not reach files or other schemes.
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy disables every proxy, the environment's included, unless the request asks
  // for the environment's: then libcurl's own handling picks it (the proxy option left unset).
  // With an explicit proxy an empty no-proxy list keeps the environment's NO_PROXY out of it.
  if (!request.proxy.empty() || !request.environment_proxy)
    curl_easy_setopt(h, CURLOPT_PROXY, request.proxy.c_str());
  if (!request.proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
  // Zero or less leaves the option alone, which means no overall limit; without a connect time-out
  // libcurl applies its own default.
  if (request.timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout && request.connect_timeout->count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout->count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());

  // The comparison is case-sensitive. GET and HEAD go out without request.body, and CURLOPT_NOBODY
  // keeps libcurl from waiting for the body that a HEAD answer's Content-Length announces.
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // CURLOPT_CUSTOMREQUEST changes just the method word. The body options are what attach data,
    // so PUT with "abc" sends 3 bytes, while DELETE with an empty body sends none.
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      // An explicit size lets a body contain NUL bytes; otherwise libcurl would measure it with
      // strlen. For an empty POST it gives a length of 0. CURLOPT_POSTFIELDS keeps the pointer,
      // not a copy.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  // Larger receive buffers for streamed bodies (update packages): fewer, bigger chunks.
  if (request.on_data) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // A proxy's CONNECT answer is not the response whose head ends the exchange.
  if (request.head_only) curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  const CURLcode code = curl_easy_perform(h);
  // The order of these tests matters: a stop made by a callback also leaves `code` at a write
  // error, so declined, refusal and head_done must be looked at before the code is taken as a
  // failure.
  if (t.declined) {
    t.response.status = t.hop_status;
    t.response.body.clear();
    return std::move(t.response);
  }
  if (t.refusal) return std::unexpected(std::move(*t.refusal));
  if (code != CURLE_OK && !t.head_done) {
    const HttpErrorKind kind = kind_of(code, t);
    std::string message =
        kind == HttpErrorKind::TooLarge
            ? "response exceeds " + std::to_string(request.max_response_bytes) + " bytes"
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
}  // namespace

std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request) {
  return send(request, false);
}

// Each hop is a separate send() with its own handle, so the time-out and the size limit apply per
// hop and not to the whole chain.
std::expected<HttpResponse, HttpError> http_send_redirects(const HttpRequest& request,
                                                           int max_redirects,
                                                           const RedirectCheck& check) {
  // A copy, because the URL changes between hops. Method, headers and body are sent again as they
  // are, so `check` is where a caller can refuse a host that must not get them.
  HttpRequest hop = request;
  hop.follow_redirects = false;
  for (int redirects = 0;; ++redirects) {
    auto response = send(hop, true);
    if (!response || response->status < 300 || response->status > 399) return response;
    // With max_redirects 2, the third 3xx in a row finds `redirects` at 2 and fails here, before
    // `check` is asked.
    if (redirects >= max_redirects)
      return failure(HttpErrorKind::TooManyRedirects,
                     "more than " + std::to_string(max_redirects) + " redirects");
    auto next = check(hop.url, response->header("location"));
    if (!next) return failure(HttpErrorKind::Refused, std::move(next).error());
    hop.url = std::move(*next);
  }
}

std::string http_status_text(long status) {
  const auto phrase = http_reason_phrase(status);
  return phrase.empty() ? std::to_string(status)
                        : std::to_string(status) + " " + std::string(phrase);
}

// The empty proxy together with environment_proxy left false makes send() turn proxies off, so
// local traffic does not go through one. The connect time-out equals the whole time-out.
HttpRequest loopback_request(std::string method, std::string url,
                             std::chrono::milliseconds timeout) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = timeout;
  r.connect_timeout = timeout;
  r.proxy.clear();
  r.follow_redirects = false;
  return r;
}

// An empty `proxy` means a direct connection even when the environment names one. The connect
// phase has just libcurl's default limit of its own and counts toward `timeout`.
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
