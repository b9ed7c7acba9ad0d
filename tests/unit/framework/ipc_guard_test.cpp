/*
 * Checks what lets a page reach the native side: acceptance of requests and messages, tickets,
 * held binary answers and the two bridge scripts. TicketBook and HeldAnswers follow one pattern:
 * an entry belongs to a view label, is used up by one success, is limited in number per view and
 * goes with forget(). accepts() spends the ticket in the book it is given, so its result depends
 * on earlier calls. The script test inspects generated text and runs no page.
 */
#include <gtest/gtest.h>

#include <set>

#include "framework/bridge.h"
#include "framework/ipc_guard.h"

namespace guard = framework::ipc_guard;

namespace {
constexpr std::string_view kOrigin = "app://localhost";
}  // namespace

TEST(IpcGuard, AcceptsOnlyOwnTopLevelPagePostsWithAnUnspentTicket) {
  const char* methods[] = {"POST", "GET", "PUT", "OPTIONS", "HEAD", "post", ""};
  // A missing origin and the text "null", which browsers send for an opaque origin, are separate
  // cases, and both must be refused.
  const std::optional<std::string_view> origins[] = {std::nullopt, kOrigin, "https://example.com",
                                                     "null", "app://localhost.evil"};
  const std::string_view pages[] = {"app://localhost/index.html",
                                    "app://localhost/",
                                    "https://example.com/",
                                    "app://localhost.evil/x",
                                    "app://localhostx/",
                                    "about:blank",
                                    ""};
  // OtherView is a genuine, unspent ticket issued to "meeting-1" but presented by "main".
  enum class Ticket { None, Empty, Wrong, OtherView, Valid };
  // Counts the combinations expected to pass. Without it, a mistake that made expect false
  // throughout could go unnoticed, as the loop would then only check refusals.
  int accepted = 0;
  for (const char* method : methods)
    for (const auto& origin : origins)
      for (std::string_view page : pages)
        for (Ticket kind : {Ticket::None, Ticket::Empty, Ticket::Wrong, Ticket::OtherView,
                            Ticket::Valid}) {
          // A new book for each combination, because an accepted request spends its ticket and
          // would otherwise affect later cases.
          guard::TicketBook book;
          const std::string mine = book.issue("main");
          const std::string other = book.issue("meeting-1");
          std::string wrong = mine;
          // Swaps the last digit for another hex digit, so the wrong ticket has the right length
          // and alphabet and differs in one place.
          wrong.back() = wrong.back() == '0' ? '1' : '0';
          std::optional<std::string> ticket;
          if (kind == Ticket::Empty) ticket = "";
          if (kind == Ticket::Wrong) ticket = wrong;
          if (kind == Ticket::OtherView) ticket = other;
          if (kind == Ticket::Valid) ticket = mine;
          // The ticket is passed as a view into the local string, which must stay alive and
          // unchanged while r is in use.
          guard::Request r{method, page, origin,
                           ticket ? std::optional<std::string_view>(*ticket) : std::nullopt,
                           "main"};
          bool expect = std::string_view(method) == "POST" && origin == kOrigin &&
                        kind == Ticket::Valid && page.starts_with("app://localhost/");
          EXPECT_EQ(guard::accepts(r, kOrigin, book), expect)
              << method << " origin=" << origin.value_or("(none)") << " page=" << page
              << " ticket kind=" << static_cast<int>(kind);
          // A ticket is good for one request only.
          if (expect) EXPECT_FALSE(guard::accepts(r, kOrigin, book));
          accepted += expect;
        }
  EXPECT_EQ(accepted, 2);  // the two own pages, each with the one right combination

  // A message has no method, origin or ticket: only the bridge's world can post it, and the
  // page must be ours.
  accepted = 0;
  for (std::string_view page : pages) {
    bool expect = page.starts_with("app://localhost/");
    EXPECT_EQ(guard::accepts_message(page, kOrigin), expect) << "message page=" << page;
    accepted += expect;
  }
  EXPECT_EQ(accepted, 2);
  // Every page address starts with an empty string, so an empty origin has to be refused
  // explicitly and not left to a prefix match.
  EXPECT_FALSE(guard::accepts_message("app://localhost/index.html", ""));
}

TEST(IpcGuard, TicketsAreFreshSingleUseAndBounded) {
  guard::TicketBook book;
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string t = book.issue("main");
    EXPECT_EQ(t.size(), 64u);  // 256 bits
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  // A repeated ticket would collapse in the set and leave fewer than eight.
  EXPECT_EQ(seen.size(), 8u);
  for (const auto& t : seen) EXPECT_TRUE(book.redeem("main", t));
  for (const auto& t : seen) EXPECT_FALSE(book.redeem("main", t)) << "spent twice";

  // A view holds a bounded number; the oldest unspent ones go first. A gone view's go at once.
  const std::string oldest = book.issue("main");
  // The eight earlier tickets are spent, so with the oldest this makes one more than the limit,
  // and just that one is pushed out.
  for (std::size_t i = 0; i < guard::TicketBook::kMaxOutstanding; ++i) book.issue("main");
  EXPECT_EQ(book.outstanding("main"), guard::TicketBook::kMaxOutstanding);
  EXPECT_FALSE(book.redeem("main", oldest));
  // The newest ticket is the last the limit would remove, so its refusal below can only come from
  // forget().
  const std::string last = book.issue("main");
  book.forget("main");
  EXPECT_FALSE(book.redeem("main", last));
  EXPECT_EQ(book.outstanding("main"), 0u);
}

TEST(IpcGuard, HeldAnswersAreTakenOnceByTheirViewAndBounded) {
  guard::HeldAnswers held;
  const std::string a = held.hold("main", {1, 2, 3});
  // An empty answer still gets a token. Taking it gives an empty vector, which is distinct from
  // the nullopt of an unknown token.
  const std::string b = held.hold("main", {});
  ASSERT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  // Failed attempts must not use the answer up: after this one and the two malformed tokens, the
  // rightful take still gets all three bytes.
  EXPECT_EQ(held.take("other", a), std::nullopt) << "another view's token";
  EXPECT_EQ(held.take("main", ""), std::nullopt);
  EXPECT_EQ(held.take("main", a.substr(0, 63)), std::nullopt);
  EXPECT_EQ(held.take("main", a), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(held.take("main", a), std::nullopt) << "taken twice";
  EXPECT_EQ(held.take("main", b), std::vector<std::uint8_t>{});

  // Unfetched answers are bounded per view, the oldest going first; a gone view's go at once.
  const std::string oldest = held.hold("main", {9});
  std::string last;
  // Both earlier answers have been taken, so these fill the limit on their own and push out the
  // oldest.
  for (std::size_t i = 0; i < guard::HeldAnswers::kMaxHeld; ++i) last = held.hold("main", {7});
  EXPECT_EQ(held.take("main", oldest), std::nullopt);
  held.forget("main");
  EXPECT_EQ(held.take("main", last), std::nullopt);
}

TEST(IpcGuard, NeitherBridgeScriptHoldsASecret) {
  // The product name looks like one of the script's own markers. It must come through as written
  // and not be replaced by the origin.
  const nlohmann::ordered_json metadata = {{"productName", "__APP_ORIGIN__"}};
  const std::string page = framework::bridge_script_with(kOrigin, metadata);
  const std::string world = framework::bridge_world_script(kOrigin);
  for (const std::string* script : {&page, &world}) {
    EXPECT_EQ(script->find("__KEY"), std::string::npos);
    EXPECT_EQ(script->find("__TICKET_HEADER__"), std::string::npos) << "markers left unfilled";
    // Strict, and the page is checked before anything else is read.
    EXPECT_EQ(script->find("'use strict';"), script->find("'use strict';\n(function () {"));
    // The comparison above would also hold if neither text were found; the assertion that follows
    // rules that out.
    auto at = script->find("'use strict';\n(function () {\n");
    ASSERT_NE(at, std::string::npos);
    // The strict line and its newline are 14 characters, so the search starts at the function's
    // opening line and at ends up on the first line of its body.
    at = script->find('\n', at + 14) + 1;
    std::string first;  // the function's first statement, past its comments
    for (auto end = script->find('\n', at); end != std::string::npos;
         at = end + 1, end = script->find('\n', at)) {
      std::string line = script->substr(at, end - at);
      // The check for npos keeps substr() from throwing on a line of spaces. Such a line is not
      // skipped but taken as the first statement.
      if (line.find_first_not_of(' ') != std::string::npos &&
          line.substr(line.find_first_not_of(' ')).starts_with("//"))
        continue;
      first = line;
      break;
    }
    // The two leading spaces are part of the match, so the script's indentation matters here.
    EXPECT_TRUE(first.starts_with("  if (window.top !== window || location.protocol")) << first;
  }
  // Only the page's half defines the page's API; only the world's half holds the handler.
  EXPECT_NE(page.find("window.__shell = Object.freeze("), std::string::npos);
  EXPECT_EQ(page.find("messageHandlers"), std::string::npos);
  EXPECT_EQ(page.find("fetch("), std::string::npos);
  EXPECT_NE(world.find("messageHandlers"), std::string::npos);
  EXPECT_NE(page.find("\"__APP_ORIGIN__\""), std::string::npos) << "metadata is filled in verbatim";
}
