// HTML documents the page hands over for display in an isolated frame, served only back to
// the web view that registered them through the "zorvek-preview" scheme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "framework/framework.h"
#include "util/poison_mutex.h"

namespace html_preview {

inline constexpr std::string_view kScheme = "zorvek-preview";
inline constexpr std::size_t kMaxHtmlBytes = 20 * 1024 * 1024;

struct HtmlPreview {
  std::string owner;  // label of the registering web view
  std::string html;
};

// The managed registry: one per process.
struct HtmlPreviews {
  util::PoisonMutex lock;
  std::unordered_map<std::string, HtmlPreview> entries;  // guarded by `lock`
};

// Fills the buffer with random bytes; false when the source fails.
using RandomFill = std::function<bool(std::span<std::uint8_t>)>;
bool system_random_fill(std::span<std::uint8_t> out);  // getentropy

// The new preview's id (43 base64url characters), or "html_preview_too_large",
// "html_preview_random_failed", "html_preview_unavailable".
std::expected<std::string, std::string> register_html_preview(
    HtmlPreviews& previews, std::string_view owner_label, std::string html,
    const RandomFill& random = system_random_fill);

// Drops the preview `id` when `owner_label` owns it. The command always answers null. The id
// is read where the call's body holds it: a page may send a large one, and a copy of it would
// cost its size.
void release_html_preview(HtmlPreviews& previews, std::string_view owner_label,
                          std::string_view id);

// The two commands, for the page of the calling window.
namespace commands {
std::expected<std::string, std::string> register_html_preview(HtmlPreviews& previews,
                                                              const framework::Window& caller,
                                                              std::string html);
void release_html_preview(HtmlPreviews& previews, const framework::Window& caller,
                          framework::ArgText id);
}  // namespace commands

// Drops every preview of `label` (its page started loading, or its window was destroyed).
void release_webview_previews(HtmlPreviews& previews, std::string_view label);

// Answers one scheme request from the registry: 200 with the document, else 404 empty.
framework::SchemeResponse serve_html_preview(HtmlPreviews& previews,
                                             const framework::SchemeRequest& request);

// The scheme handler registered with the builder; reads the managed HtmlPreviews.
framework::SchemeResponse serve_html_preview_protocol(const framework::AppHandle& app,
                                                      const framework::SchemeRequest& request);

}  // namespace html_preview
