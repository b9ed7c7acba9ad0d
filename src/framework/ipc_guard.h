// Which calls may run a command: the one rule for every entry into the native side (commands,
// component calls, events emitted by the page, channel arguments). A call arrives either as a
// message to the bridge's script-message handler or as a POST to the ipc scheme.
//
// A message is accepted when the web view's current page is the application's own. The handler
// is registered in the bridge's own script world only (see bridge.h), which no page script and
// no frame can reach: a message can only have been sent by the bridge of our top-level page.
//
// A POST is accepted only when all of these hold; otherwise it is refused before its body is
// read:
//   - the method is POST (no GET from an <img> or a frame's navigation, no CORS preflight);
//   - the web view's current page is on the application's own scheme;
//   - the Origin header is present and is the application's origin;
//   - the ticket header holds a ticket this web view was given and has not spent.
//
// Why the ticket: WebKitGTK's scheme request does not say which frame or script world sent it,
// only which web view, and the page URL it reports is the top-level one. A frame inside our page
// reaches the same handler. Tickets are handed out only through the message handler, so only
// the bridge's world ever holds one; each is spent by the first request that shows it. The
// ticket header is not CORS-safelisted, so a no-cors request, a form or an <img> cannot carry it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framework::ipc_guard {

inline constexpr std::string_view kTicketHeader = "X-Ipc-Ticket";
// A bytes answer to a message waits for the bridge's world to fetch it (a script-message reply
// carries no ArrayBuffer): a request to this command, with the answer's token in this header.
inline constexpr std::string_view kHeldAnswerCommand = "__held_answer";
inline constexpr std::string_view kHeldAnswerHeader = "X-Ipc-Answer";

// Single-use tickets, per web view. Main thread only.
class TicketBook {
 public:
  // A fresh ticket for `view`: 32 random bytes in lower-case hex. Empty when the system's random
  // source failed (then no request is accepted).
  std::string issue(const std::string& view);
  // True, once, for a ticket issued to `view`.
  bool redeem(const std::string& view, std::string_view ticket);
  // The view is gone: its tickets go with it.
  void forget(const std::string& view);
  std::size_t outstanding(const std::string& view) const;

  // Tickets a view may hold unspent; the oldest goes first (a request that never arrived).
  static constexpr std::size_t kMaxOutstanding = 256;

 private:
  std::map<std::string, std::deque<std::string>, std::less<>> tickets_;
};

// Bytes answers held for their fetch, per web view, each under a single-use token. Main
// thread only.
class HeldAnswers {
 public:
  // The token to fetch `bytes` by; empty when the system's random source failed.
  std::string hold(const std::string& view, std::vector<std::uint8_t> bytes);
  // The bytes, once, for a token `view` was given.
  std::optional<std::vector<std::uint8_t>> take(const std::string& view, std::string_view token);
  void forget(const std::string& view);

  // Answers a view may leave unfetched; the oldest goes first (its page went away).
  static constexpr std::size_t kMaxHeld = 16;

 private:
  std::map<std::string, std::deque<std::pair<std::string, std::vector<std::uint8_t>>>,
           std::less<>>
      held_;
};

struct Request {
  std::string_view method;
  std::string_view page_url;                // the web view's current top-level address
  std::optional<std::string_view> origin;   // the Origin header, when present
  std::optional<std::string_view> ticket;   // the ticket header, when present
  std::string view;                         // the web view's label
};

// `app_origin` is "<scheme>://localhost". Spends the request's ticket when it is accepted.
bool accepts(const Request& request, std::string_view app_origin, TicketBook& tickets);

bool accepts_message(std::string_view page_url, std::string_view app_origin);

// A fresh secret: 32 random bytes in lower-case hex. Empty only when the system's random source
// failed.
std::string make_secret();

}  // namespace framework::ipc_guard
