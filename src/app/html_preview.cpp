/*
 * Keeps HTML documents in a registry under random ids and answers scheme requests with them.
 * Registering checks the size, draws an id and stores the document with the label of its owner;
 * serving and releasing look the id up again and act only when the label matches. The registry is
 * read and changed under its lock, and a poisoned lock makes each operation fail or do nothing.
 * The command wrappers take the owner from the calling window.
 */
#include "app/html_preview.h"

#include <unistd.h>

#include <array>
#include <optional>

#include "framework/log.h"
#include "util/base64.h"

namespace html_preview {
namespace {

constexpr std::size_t kIdBytes = 32;
// Rounds up, since each character carries 6 of the 256 bits: (32 * 4 + 2) / 3 = 130 / 3 = 43.
constexpr std::size_t kIdChars = (kIdBytes * 4 + 2) / 3;  // unpadded base64url

// The document may run its inline scripts and styles, but can load nothing from the network. The
// sandbox lacks allow-same-origin, so the page gets an opaque origin of its own.
constexpr std::string_view kPreviewPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data: blob:; font-src data:; connect-src 'none'; frame-src 'none'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; sandbox allow-scripts";

// The path of a request URI as written (no percent-decoding); nothing when it has a query.
std::optional<std::string_view> raw_path(std::string_view uri) {
  if (uri.find('?') != std::string_view::npos) return std::nullopt;
  uri = uri.substr(0, uri.find('#'));
  auto colon = uri.find(':');
  if (colon != std::string_view::npos && uri.find('/') > colon) uri.remove_prefix(colon + 1);
  if (uri.starts_with("//")) {
    uri.remove_prefix(2);
    auto slash = uri.find('/');
    // A host with no slash after it yields an empty path, which find_document refuses because it
    // lacks the leading slash.
    uri = slash == std::string_view::npos ? std::string_view{} : uri.substr(slash);
  }
  return uri;
}

std::optional<std::string> find_document(HtmlPreviews& previews,
                                         const framework::SchemeRequest& request) {
  if (request.method != "GET") return std::nullopt;
  auto path = raw_path(request.url);
  if (!path || !path->starts_with('/')) return std::nullopt;
  std::string id(path->substr(1));
  auto guard = previews.lock.lock();
  if (guard.was_poisoned()) return std::nullopt;
  auto it = previews.entries.find(id);
  // An id owned by another web view gives the same empty result as an unknown id, so the caller
  // can't tell the two apart.
  if (it == previews.entries.end() || it->second.owner != request.webview_label)
    return std::nullopt;
  // The copy is made while the guard is still held, so a release on another thread can't free the
  // text while the response is being built.
  return it->second.html;
}

}  // namespace

bool system_random_fill(std::span<std::uint8_t> out) {
  // getentropy gives at most 256 bytes a call.
  for (std::size_t done = 0; done < out.size();) {
    // A 600-byte buffer is filled in steps of 256, 256 and 88 bytes; an empty one makes no call
    // and succeeds.
    std::size_t n = std::min<std::size_t>(256, out.size() - done);
    if (::getentropy(out.data() + done, n) != 0) return false;
    done += n;
  }
  return true;
}

std::expected<std::string, std::string> register_html_preview(HtmlPreviews& previews,
                                                              std::string_view owner_label,
                                                              std::string html,
                                                              const RandomFill& random) {
  // Taken now because html is moved into the registry before the size is logged.
  const std::size_t bytes = html.size();
  if (bytes > kMaxHtmlBytes) return std::unexpected("html_preview_too_large");
  std::array<std::uint8_t, kIdBytes> seed{};
  if (!random(seed)) return std::unexpected("html_preview_random_failed");
  std::string id = util::base64url_encode(std::span<const std::uint8_t>(seed), false);
  {
    // The inner block ends the lock before the log call, so logging doesn't hold up other users of
    // the registry.
    auto guard = previews.lock.lock();
    if (guard.was_poisoned()) return std::unexpected("html_preview_unavailable");
    previews.entries.insert_or_assign(id, HtmlPreview{std::string(owner_label), std::move(html)});
  }
  framework::log::logger("app_lib::html_preview")
      ->info("module=html_preview stage=register bytes={} outcome=success", bytes);
  return id;
}

void release_html_preview(HtmlPreviews& previews, std::string_view owner_label,
                          std::string_view id) {
  // Every id is 32 random bytes in unpadded base64url; anything longer is not one, and hashing
  // it (a page may send megabytes) would hold up the main thread for nothing.
  if (id.size() != kIdChars) return;
  auto guard = previews.lock.lock();
  if (guard.was_poisoned()) return;
  auto it = previews.entries.find(std::string(id));
  if (it != previews.entries.end() && it->second.owner == owner_label) previews.entries.erase(it);
}

namespace commands {
std::expected<std::string, std::string> register_html_preview(HtmlPreviews& previews,
                                                              const framework::Window& caller,
                                                              std::string html) {
  // The label comes from the window that made the call, not from an argument of the page, so a
  // page can register only under its own label.
  return html_preview::register_html_preview(previews, caller.label(), std::move(html));
}
void release_html_preview(HtmlPreviews& previews, const framework::Window& caller,
                          framework::ArgText id) {
  html_preview::release_html_preview(previews, caller.label(), id.view());
}
}  // namespace commands

void release_webview_previews(HtmlPreviews& previews, std::string_view label) {
  auto guard = previews.lock.lock();
  if (guard.was_poisoned()) return;
  // Compares owners, not ids, so it walks the whole registry.
  std::erase_if(previews.entries, [&](const auto& entry) { return entry.second.owner == label; });
}

framework::SchemeResponse serve_html_preview(HtmlPreviews& previews,
                                             const framework::SchemeRequest& request) {
  auto document = find_document(previews, request);
  framework::SchemeResponse response;
  response.mime_type = "text/html";
  response.status = document ? 200 : 404;
  // Without a document the body stays empty, while the headers below are sent with the 404 as
  // well.
  if (document) response.body.assign(document->begin(), document->end());
  response.headers.add("Content-Type", "text/html; charset=utf-8");
  response.headers.add("Content-Security-Policy", std::string(kPreviewPolicy));
  // Keeps the response out of the HTTP cache, so a released preview isn't answered from there.
  response.headers.add("Cache-Control", "no-store");
  response.headers.add("X-Content-Type-Options", "nosniff");
  response.headers.add("Referrer-Policy", "no-referrer");
  return response;
}

framework::SchemeResponse serve_html_preview_protocol(const framework::AppHandle& app,
                                                      const framework::SchemeRequest& request) {
  return serve_html_preview(app.state<HtmlPreviews>(), request);
}

}  // namespace html_preview
