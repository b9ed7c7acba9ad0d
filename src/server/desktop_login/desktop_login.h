// The sign-in callback: the browser's sign-in page posts the session to a one-off loopback
// listener, which hands it to the web interface as an event. Each start makes an independent
// listener (own socket, thread and deadline) that serves one callback path over HTTP/1.1,
// one connection at a time. Also opens the brand's legal pages for the sign-in window.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/framework.h"
#include "framework/runtime.h"
#include "platform/opener.h"
#include "util/web_url.h"

namespace server::desktop_login {

inline constexpr std::string_view kCallbackPath = "/desktop-login/callback";
inline constexpr std::string_view kCallbackEvent = "desktop-login-callback";
inline constexpr std::string_view kErrorEvent = "desktop-login-error";
inline constexpr std::string_view kTimedOutMessage =
    "Login timed out, please open the browser to log in again";

// What a listener does to the application. The command layer binds these to the running app;
// tests record them.
class ListenerEffects {
 public:
  virtual ~ListenerEffects() = default;
  // Makes a pending fullscreen close of the main window stale, then shows and focuses the
  // main window if there is one. Failures are ignored.
  virtual void focus_main_window() = 0;
  virtual std::expected<void, std::string> emit(const std::string& event,
                                                const framework::Json& payload) = 0;
  // Asks the sign-in window (if any) to close; an error only when the request can't be posted.
  virtual std::expected<void, std::string> close_login_window() = 0;
};

struct ListenerTimings {
  // Looked at between connections only: one accepted before the end is served to its end.
  std::chrono::milliseconds life{std::chrono::seconds(300)};
  std::chrono::milliseconds accept_pause{100};  // longest wait between deadline checks when idle
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};  // each read
  // The whole request must be in by then, counted from the accept; a client trickling bytes
  // would otherwise hold the one connection in service, and the listener past its end.
  std::chrono::milliseconds request_limit{std::chrono::seconds(10)};
};

// 16 to 128 bytes, each an ASCII letter, digit, "_" or "-".
bool is_valid_login_state(std::string_view state);

// ---- the callback request -------------------------------------------------------------------

// One request as the listener takes it: the first two words of the request line, and the body
// that the last Content-Length header announces (none: empty). Other headers are not kept.
struct CallbackRequest {
  std::string method;
  std::string target;
  std::string body;
};

// Reads one request off a byte stream that arrives in pieces of any size; the outcome never
// depends on where the stream was split. The head, its blank line included, must fit in 16384
// bytes and the body in 65536; bytes after the body are not read.
class CallbackRequestReader {
 public:
  // Takes the next bytes: true once the request is complete (bytes fed after that are
  // ignored), false while more are needed, or the text the request is refused with (every
  // later call answers the same).
  std::expected<bool, std::string> feed(std::string_view bytes);
  // The head is in and checked; what remains is the body.
  bool head_complete() const { return body_start_ != 0; }
  // The refusal of a stream that ended before its request was complete.
  std::string_view end_of_stream_error() const;
  // The request, once feed has answered true.
  const CallbackRequest& request() const { return request_; }

 private:
  std::expected<bool, std::string> step();
  std::expected<void, std::string> read_head(std::size_t header_end);

  std::string buffer_;
  std::size_t scanned_ = 0;     // bytes searched for the blank line so far
  std::size_t body_start_ = 0;  // 0 until the head is in
  std::uint64_t content_length_ = 0;
  bool complete_ = false;
  std::string error_;
  CallbackRequest request_;
};

// What a complete request is answered, before anything is done to the application.
struct CallbackDecision {
  enum class Kind { Preflight, Refused, Accepted };
  Kind kind = Kind::Refused;
  std::string status;       // Refused: the status line's code and reason
  std::string message;      // Refused: the plain-text body
  framework::Json session;  // Accepted: what the callback event carries
};
// The error is the text of a "400 Bad Request" answer.
std::expected<CallbackDecision, std::string> decide_callback(const CallbackRequest& request,
                                                             std::string_view state);

struct StartedListener {
  std::string callback_url;  // "http://127.0.0.1:<port>/desktop-login/callback"
  std::uint16_t port = 0;
};

// Validates the state, opens a close-on-exec, non-blocking listening socket on 127.0.0.1 with
// a port the system picks, and starts the listener thread (never joined). The outcome arrives
// later through `effects`: one callback event on success, else one error event.
std::expected<StartedListener, std::string> start_listener(std::string state,
                                                           std::shared_ptr<ListenerEffects> effects,
                                                           ListenerTimings timings = {});

// {"callbackUrl": ...}
framework::Json listener_json(const StartedListener& listener);

// Effects on the running application: `reset_fullscreen_close` makes a pending fullscreen
// close of the main window stale (the window hooks own that state).
std::shared_ptr<ListenerEffects> app_effects(framework::AppHandle app,
                                             std::function<void()> reset_fullscreen_close);

// The window layer's hook that makes a pending fullscreen close stale; the command receives it
// as a value of its own type, so the dispatch supplies it without a key.
struct FullscreenCloseReset {
  template <class F>
  requires std::is_invocable_v<F&> FullscreenCloseReset(F reset) : run(std::move(reset)) {}
  std::function<void()> run;
};

// Command `start_desktop_login_listener`: {"callbackUrl"} or the error text.
framework::Task<std::expected<framework::Json, std::string>> start_desktop_login_listener(
    framework::AppHandle app, std::string state, FullscreenCloseReset reset_fullscreen_close);

// ---- legal links ----------------------------------------------------------------------------

struct LegalLinks {
  std::string terms_of_service;
  std::string privacy_policy;
};

inline constexpr std::string_view kLegalLinkRefused = "Login legal link is not allowed";

// Same origin as one of the links, and a path at or below that link's path (its trailing "/"
// removed; a link to a site's root allows nothing).
bool is_allowed_legal_link(const util::web_url::Url& url, const LegalLinks& links);

// Checks the caller's window label and the URL, then opens it with the system's handler.
std::expected<void, std::string> open_login_legal_link(std::string_view window_label,
                                                       std::string_view url,
                                                       const LegalLinks& links,
                                                       platform::Opener& opener);

// Command `open_desktop_login_legal_url` (inline): null, or the error text.
std::expected<framework::Json, std::string> open_desktop_login_legal_url(
    const framework::Window& calling_window, const std::string& url);

}  // namespace server::desktop_login
