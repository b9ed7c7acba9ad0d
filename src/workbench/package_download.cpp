/*
 * Fetches a package into one memory buffer and turns each way it can go wrong into a text for the
 * caller. The request's two callbacks share state with download_package: on_head accepts or
 * refuses the response and reserves the buffer, then on_data counts and appends each chunk. A
 * refusal by on_data leaves its reason in body_failure, and the code after the send chooses the
 * text from that, the error kind and head_seen. validate_package_size has the last word on a body
 * that arrived without error.
 */
#include "workbench/package_download.h"

#include <new>
#include <optional>

#include "util/decimal.h"

namespace workbench::package_download {
namespace {
std::string too_large(std::uint64_t max_bytes) {
  return "Workbench package exceeds maximum size of " + std::to_string(max_bytes) + " bytes";
}
// A Content-Length that is not a plain decimal count counts as none.
std::optional<std::uint64_t> parse_length(const std::string& text) {
  auto value = util::decimal::parse(text, util::decimal::kDigits);
  if (!value) return std::nullopt;
  return *value;
}
}  // namespace

util::Result<void> validate_package_size(std::uint64_t size, std::uint64_t declared_size,
                                         std::uint64_t max_bytes) {
  // The maximum goes first, so a package that is both too large and of the wrong size is reported
  // as too large. A short body fails the second test: 900 bytes against a declared 1000 answers
  // "expected 1000, got 900".
  if (size > max_bytes) return util::fail(too_large(max_bytes));
  if (size != declared_size)
    return util::fail("Workbench package size mismatch: expected " + std::to_string(declared_size) +
                      ", got " + std::to_string(size));
  return {};
}

util::Result<std::vector<std::uint8_t>> download_package(
    const std::string& url, std::uint64_t declared_size,
    const util::RedirectCheck& resolve_redirect, const DownloadOptions& options) {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> body_failure;
  bool head_seen = false;
  std::uint64_t total = 0;

  util::HttpRequest request = util::outside_request("GET", url, options.proxy, options.timeout);
  request.environment_proxy = true;
  // Our own limits below give the texts; the client's cap must not pre-empt them.
  request.max_response_bytes = SIZE_MAX;
  request.on_head = [&](const util::HttpHead& head) -> std::expected<void, std::string> {
    if (head.status < 200 || head.status > 299)
      return std::unexpected("failed to download Workbench package: status " +
                             util::http_status_text(head.status));
    const auto length = head.header("content-length");
    // A missing header and an unparsable one both end as no value, and so in the same refusal.
    const auto value = length ? parse_length(*length) : std::nullopt;
    if (!value) return std::unexpected("Workbench package response must include Content-Length");
    // Has to come before the reserve below, which would otherwise ask for as much memory as the
    // caller declared.
    if (declared_size > options.max_bytes) return std::unexpected(too_large(options.max_bytes));
    if (*value != declared_size)
      return std::unexpected("Workbench package Content-Length mismatch: expected " +
                             std::to_string(declared_size) + ", got " + *length);
    try {
      bytes.reserve(static_cast<std::size_t>(declared_size));
    } catch (const std::exception&) {
      return std::unexpected("failed to reserve memory for Workbench package");
    }
    head_seen = true;
    return {};
  };
  request.on_data = [&](const char* data, std::size_t n) {
    // Counted before anything is appended, so the buffer never outgrows its reservation: with 1000
    // declared and 990 held, a chunk of 20 makes 1010 and is dropped whole.
    if (__builtin_add_overflow(total, n, &total)) {
      body_failure = "Workbench package size overflowed while downloading";
      return false;
    }
    if (total > declared_size) {
      body_failure = "Workbench package exceeded declared size while downloading";
      return false;
    }
    if (total > options.max_bytes) {
      body_failure = too_large(options.max_bytes);
      return false;
    }
    bytes.insert(bytes.end(), reinterpret_cast<const std::uint8_t*>(data),
                 reinterpret_cast<const std::uint8_t*>(data) + n);
    return true;
  };

  auto response = util::http_send_redirects(request, options.max_redirects, resolve_redirect);
  if (!response) {
    // Looked at first, because a transfer stopped by on_data also ends up here and its own text is
    // the precise one.
    if (body_failure) return util::fail(*body_failure);
    switch (response.error().kind) {
      case util::HttpErrorKind::TooManyRedirects:
        return util::fail("Workbench package download redirected too many times");
      case util::HttpErrorKind::Refused:
        return util::fail(response.error().message);
      default:
        if (head_seen)
          return util::fail("failed to read Workbench package bytes: " + response.error().message);
        return util::fail("failed to download Workbench package: " + response.error().message);
    }
  }
  TRY(validate_package_size(bytes.size(), declared_size, options.max_bytes));
  return bytes;
}

}  // namespace workbench::package_download
