/*
 * Decides whether a request or message may enter the native side, and keeps the single-use secrets
 * that go with it. Both books draw a secret from make_secret and file it in a deque per view,
 * oldest at the front, so it matches only under the view it was issued for. An empty string stands
 * for "no secret": issuing returns it unstored and lookups refuse it.
 */
#include "framework/ipc_guard.h"

#include "util/crypto.h"
#include "util/random.h"

namespace framework::ipc_guard {
namespace {

// The page itself, not merely a page whose address begins like ours ("<origin>.evil/").
bool is_own_page(std::string_view page_url, std::string_view app_origin) {
  // The strict size test keeps the index below in range; an address equal to the origin, with no
  // slash after it, is refused.
  return !app_origin.empty() && page_url.size() > app_origin.size() &&
         page_url.starts_with(app_origin) && page_url[app_origin.size()] == '/';
}

}  // namespace

std::string TicketBook::issue(const std::string& view) {
  std::string ticket = make_secret();
  if (ticket.empty()) return ticket;
  // Reached only with a real ticket, so a failed draw neither creates an entry for the view nor
  // pushes out an older ticket.
  auto& held = tickets_[view];
  // With 256 held, the next issue drops the front one and the count stays at 256.
  if (held.size() >= kMaxOutstanding) held.pop_front();
  held.push_back(ticket);
  return ticket;
}

bool TicketBook::redeem(const std::string& view, std::string_view ticket) {
  auto it = tickets_.find(view);
  if (it == tickets_.end() || ticket.empty()) return false;
  auto& held = it->second;
  for (auto t = held.begin(); t != held.end(); ++t) {
    if (util::constant_time_equal(*t, ticket)) {
      // Erasing invalidates the deque's iterators, so the loop must end here.
      held.erase(t);
      return true;
    }
  }
  return false;
}

void TicketBook::forget(const std::string& view) { tickets_.erase(view); }

std::size_t TicketBook::outstanding(const std::string& view) const {
  auto it = tickets_.find(view);
  return it == tickets_.end() ? 0 : it->second.size();
}

std::string HeldAnswers::hold(const std::string& view, std::vector<std::uint8_t> bytes) {
  std::string token = make_secret();
  if (token.empty()) return token;
  auto& held = held_[view];
  if (held.size() >= kMaxHeld) held.pop_front();
  held.emplace_back(token, std::move(bytes));
  return token;
}

std::optional<std::vector<std::uint8_t>> HeldAnswers::take(const std::string& view,
                                                           std::string_view token) {
  auto it = held_.find(view);
  if (it == held_.end() || token.empty()) return std::nullopt;
  auto& held = it->second;
  for (auto h = held.begin(); h != held.end(); ++h) {
    if (util::constant_time_equal(h->first, token)) {
      // Moved out first, because the erase destroys the pair that owns the bytes.
      auto bytes = std::move(h->second);
      held.erase(h);
      return bytes;
    }
  }
  return std::nullopt;
}

void HeldAnswers::forget(const std::string& view) { held_.erase(view); }

bool accepts(const Request& request, std::string_view app_origin, TicketBook& tickets) {
  if (request.method != "POST") return false;
  if (!is_own_page(request.page_url, app_origin)) return false;
  if (!request.origin || *request.origin != app_origin) return false;
  // Redeeming comes last because it changes the book: a request refused above leaves its ticket
  // unspent.
  return request.ticket && tickets.redeem(request.view, *request.ticket);
}

bool accepts_message(std::string_view page_url, std::string_view app_origin) {
  return is_own_page(page_url, app_origin);
}

std::string make_secret() {
  auto hex = util::random_hex(32);
  return hex ? *hex : std::string();
}

}  // namespace framework::ipc_guard
