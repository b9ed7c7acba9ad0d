// Which calls may run a command: the one rule for every entry into the native side (commands,
// component calls, events emitted by the page, channel arguments). A call arrives either as a
// POST to the ipc scheme or as a message to the page's script-message handler.
//
// A POST is accepted only when all of these hold; otherwise it is refused before its body is
// read:
//   - the method is POST (no GET from an <img> or a frame's navigation, no CORS preflight);
//   - the web view's current page is on the application's own scheme;
//   - the Origin header is present and is the application's origin;
//   - the key header holds this process's secret.
//
// Why the secret: WebKitGTK's scheme request does not say which frame sent it, only which web
// view, and the page URL it reports is the top-level one. A frame inside our page (cross-origin,
// about:blank, or another app-scheme page) reaches the same handler. The secret exists only in
// the bridge script, which WebKit injects into top-level frames of the application's own pages;
// the script keeps it in a closure and never hands it to a frame or puts it on `window`. So
// "holds the secret" stands for "sent by the bridge of our top-level page". The key header is
// not CORS-safelisted, so a no-cors request, a form or an <img> cannot carry it at all.
//
// A message is accepted when the web view's current page is the application's own and the
// message begins with the secret. Messages say neither their frame nor their origin, and the
// handler is reachable from every frame of the page, so there the secret is the whole proof.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace framework::ipc_guard {

inline constexpr std::string_view kKeyHeader = "X-Ipc-Key";

struct Request {
  std::string_view method;
  std::string_view page_url;               // the web view's current top-level address
  std::optional<std::string_view> origin;  // the Origin header, when present
  std::optional<std::string_view> key;     // the key header, when present
};

// `app_origin` is "<scheme>://localhost"; `secret` is this process's key (never empty).
bool accepts(const Request& request, std::string_view app_origin, std::string_view secret);

struct Message {
  std::string_view page_url;            // the web view's current top-level address
  std::optional<std::string_view> key;  // the key the message carries, when it has one
};

bool accepts_message(const Message& message, std::string_view app_origin, std::string_view secret);

// A fresh secret: 32 random bytes in lower-case hex. Empty only when the system's random source
// failed, and then no call is ever accepted.
std::string make_secret();

}  // namespace framework::ipc_guard
