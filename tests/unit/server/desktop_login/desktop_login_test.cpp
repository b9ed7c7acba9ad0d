/*
 * Checks a small HTTP listener on the loopback address that takes one sign-in callback from a
 * browser, and the check on legal links. The pure parts, the request reader and the decision, are
 * tested on their own; the listener tests then talk to a real port through plain sockets and
 * record the effects it asks for. A listener runs on until a valid callback or the end of its
 * life, so several tests send a last valid callback just to end it. The command test binds it to a
 * headless application whose main loop has to be pumped.
 */
#include "server/desktop_login/desktop_login.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "framework/headless.h"
#include "support/headless_app.h"
#include "support/wait.h"

namespace dl = server::desktop_login;
using namespace std::chrono_literals;
using json = framework::Json;

namespace {

// 22 characters, within the 16 to 128 that a state may have.
const std::string kState = "state_value-0123456789";

// Plays the application's side. The listener calls it from its own thread while the test reads, so
// the mutex guards both lists. log_ holds each attempted action in order, events_ just the events
// that were taken.
class RecordingEffects : public dl::ListenerEffects {
 public:
  struct Event {
    std::string name;
    json payload;
  };

  void focus_main_window() override {
    std::lock_guard lock(mutex_);
    log_.push_back("focus");
  }
  std::expected<void, std::string> emit(const std::string& event, const json& payload) override {
    std::lock_guard lock(mutex_);
    // Logged before the failure check, so a refused event shows in log() but not in events().
    log_.push_back("emit " + event);
    if (fail_emit) return std::unexpected(std::string("emit refused"));
    events_.push_back({event, payload});
    changed_.notify_all();
    return {};
  }
  std::expected<void, std::string> close_login_window() override {
    std::lock_guard lock(mutex_);
    log_.push_back("close");
    changed_.notify_all();
    if (fail_close) return std::unexpected(std::string("no loop"));
    return {};
  }

  // Answers the first event without removing it, so a second call gives the same one. The
  // predicate is checked before waiting, so an event that came earlier isn't missed. nullopt means
  // the time ran out.
  std::optional<Event> wait_event(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !events_.empty(); })) return std::nullopt;
    return events_.front();
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Written without the lock, so a test sets them before the listener starts or between two
  // finished requests.
  bool fail_emit = false, fail_close = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  std::vector<Event> events_;
};

// The caller owns the descriptor; -1 means the connection failed, which port_refuses takes as the
// end of the listener.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would kill the test
    // program. A failed send just ends the loop, as the listener may refuse a request before
    // reading all of it.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the listener answers until it closes the connection.
std::string read_to_end(int fd, std::chrono::milliseconds timeout = 5s) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  char chunk[4096];
  // Polls in steps of 50 ms so the deadline is looked at even when nothing arrives. An end of
  // stream and a receive error both end the loop, and what came before is kept.
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends `request` on a fresh connection (closing our side when `close_after`) and answers the
// whole response.
std::string round_trip(std::uint16_t port, std::string_view request, bool close_after = false) {
  int fd = connect_to(port);
  if (fd < 0) return "<connect failed>";
  send_all(fd, request);
  // Closes just the sending side: the listener sees the end of the stream, and its answer can
  // still be read.
  if (close_after) ::shutdown(fd, SHUT_WR);
  std::string response = read_to_end(fd);
  ::close(fd);
  return response;
}

std::string status_line(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}
std::string body_of(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// Extra headers come before the counted Content-Length, and each has to bring its own line end.
std::string post(std::string_view target, std::string_view body, std::string extra_headers = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// The default is a view of a temporary string, valid until the call ends; the body copies it
// before then.
std::string callback_target(std::string_view query = "state=" + kState) {
  return "/desktop-login/callback?" + std::string(query);
}

// The session is pasted in as raw JSON, so "null" gives a null and not a text.
std::string valid_body(const std::string& session = R"({"token":"t"})") {
  return R"({"state":")" + kState + R"(","session":)" + session + "}";
}

// A life of 20 s is longer than the 5 s waits here, so the tests about the life's end shorten it
// themselves. request_limit keeps its default unless a test sets it.
dl::ListenerTimings fast_timings() {
  dl::ListenerTimings t;
  t.life = 20s;
  t.accept_pause = 10ms;
  t.read_timeout = 2s;
  return t;
}

// The listener has ended: its port takes no more connections.
bool port_refuses(std::uint16_t port) {
  return test_support::wait_until("port " + std::to_string(port) + " to refuse connections", [&] {
    int fd = connect_to(port);
    if (fd < 0) return true;
    ::close(fd);
    return false;
  });
}

// Gives each test its own effects and a way to start a listener for kState. The effects are shared
// because the listener can still hold them when the test body is over.
class ListenerTest : public ::testing::Test {
 protected:
  std::uint16_t start(dl::ListenerTimings timings = fast_timings()) {
    auto started = dl::start_listener(kState, effects, timings);
    EXPECT_TRUE(started) << started.error();
    return started ? started->port : 0;
  }
  std::shared_ptr<RecordingEffects> effects = std::make_shared<RecordingEffects>();
};

}  // namespace

TEST(DesktopLoginState, AcceptsOnlyBoundedTokenCharacters) {
  struct Case {
    std::string state;
    bool valid;
  } cases[] = {
      {std::string(15, 'a'), false},     {std::string(16, 'a'), true},
      {std::string(128, 'Z'), true},     {std::string(129, 'Z'), false},
      {"abcdefghijklmno.", false},       {"abcdefghijklmno ", false},
      {"abcdefghijklmn\xC3\xA9", false},  // a non-ASCII letter
      {"AZaz09_-AZaz09_-", true},
  };
  // The bad-character cases are 16 bytes long, so length can't be what refuses them; the accented
  // letter counts as two bytes. 15 and 129 sit just outside the range, 16 and 128 on its ends.
  for (const auto& c : cases) {
    EXPECT_EQ(dl::is_valid_login_state(c.state), c.valid) << c.state;
    auto started =
        dl::start_listener(c.state, std::make_shared<RecordingEffects>(), fast_timings());
    if (!c.valid) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), "Invalid login state");
      continue;
    }
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->callback_url,
              "http://127.0.0.1:" + std::to_string(started->port) + "/desktop-login/callback");
    EXPECT_EQ(dl::listener_json(*started), json({{"callbackUrl", started->callback_url}}));
    // End it with a valid callback so no thread outlives the test.
    std::string body = R"({"state":")" + c.state + R"(","session":1})";
    round_trip(started->port, post("/desktop-login/callback?state=" + c.state, body));
  }
}

// ---- the request reader ----------------------------------------------------------------------

struct ReadOutcome {
  bool complete = false;
  std::string error;  // a refusal, or the end-of-stream text
  dl::CallbackRequest request;
  bool operator==(const ReadOutcome& o) const {
    return complete == o.complete && error == o.error && request.method == o.request.method &&
           request.target == o.request.target && request.body == o.request.body;
  }
};

// Feeds `stream` in pieces of `piece` bytes (0: all at once), then ends the stream.
ReadOutcome read_in_pieces(std::string_view stream, std::size_t piece) {
  dl::CallbackRequestReader reader;
  ReadOutcome out;
  if (piece == 0) piece = stream.size() + 1;
  // The bound is inclusive, so a stream that divides evenly ends with an empty feed, which must
  // change nothing: 4 bytes in pieces of 2 are fed at 0, 2 and 4. The loop stops as soon as the
  // reader has decided.
  for (std::size_t at = 0; at <= stream.size() && !out.complete && out.error.empty(); at += piece) {
    auto fed = reader.feed(stream.substr(at, piece));
    if (!fed)
      out.error = fed.error();
    else
      out.complete = *fed;
  }
  // end_of_stream_error is asked just for a reader that has neither finished nor refused; its text
  // depends on whether the head was complete.
  if (out.complete)
    out.request = reader.request();
  else if (out.error.empty())
    out.error = std::string(reader.end_of_stream_error());
  return out;
}

TEST(DesktopLoginRequestReader, TheOutcomeDoesNotDependOnWhereTheStreamIsCut) {
  // The fixed text takes 24 bytes: 17 for the request line with its line end, 3 for "X: " and 4
  // for the closing line ends. So 16384 - 24 filler bytes reach the limit exactly.
  const std::string head_to_limit =
      "POST / HTTP/1.1\r\nX: " + std::string(16384 - 24, 'h') + "\r\n\r\n";
  ASSERT_EQ(head_to_limit.size(), 16384u);
  // U+3000 splits the request line like a space. Of two lengths the later counts, whatever the
  // letter case of the header's name: "+1" takes "a" out of "ab". A length of 12 with two bytes
  // sent is incomplete at the end of the stream.
  struct Case {
    std::string stream;
    ReadOutcome expected;
  } cases[] = {
      {post(callback_target(), valid_body()) + "ignored",
       {true, "", {"POST", callback_target(), valid_body()}}},
      {"OPTIONS\u3000/x HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: +1\r\n\r\nab",
       {true, "", {"OPTIONS", "/x", "a"}}},
      {"POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n{}",
       {false, "Incomplete login callback request body", {}}},
      {"POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n",
       {false, "Invalid login callback Content-Length", {}}},
      {"POST / HTTP/1.1\r\n", {false, "Invalid login callback request format", {}}},
      {head_to_limit, {true, "", {"POST", "/", ""}}},
      // One byte more and the blank line ends past the limit, however the bytes arrive.
      {"POST / HTTP/1.1\r\nX: " + std::string(16384 - 23, 'h') + "\r\n\r\n",
       {false, "Login callback request headers too large", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream.substr(0, 60));
    // Pieces of 1, 2, 3 and 7 bytes cut the blank line and the multi-byte space at different
    // places; 4096 puts several cuts into the long heads.
    for (std::size_t piece : {0, 1, 2, 3, 7, 4096}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(read_in_pieces(c.stream, piece), c.expected);
    }
  }
}

TEST(DesktopLoginRequestReader, ADecidedReaderIgnoresLaterBytes) {
  dl::CallbackRequestReader refused;
  EXPECT_EQ(refused.feed("POST\r\n\r\n"),
            std::unexpected(std::string("Missing login callback request path")));
  // A valid request after a refusal gets the first error again: the outcome is fixed.
  EXPECT_EQ(refused.feed("POST / HTTP/1.1\r\n\r\n"),
            std::unexpected(std::string("Missing login callback request path")));
  dl::CallbackRequestReader done;
  EXPECT_EQ(done.feed("GET / HTTP/1.1\r\n\r\n"), true);
  EXPECT_EQ(done.feed("more"), true);
  EXPECT_EQ(done.request().target, "/");
}

TEST(DesktopLoginDecision, OnlyAPostWithTheStateInQueryAndBodyIsAccepted) {
  using Kind = dl::CallbackDecision::Kind;
  auto decide = [](std::string method, std::string target, std::string body) {
    return dl::decide_callback({std::move(method), std::move(target), std::move(body)}, kState);
  };
  // The lower-case method passes, and the session comes out as the JSON that went in.
  auto accepted = decide("post", callback_target(), valid_body(R"({"a":[1]})"));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->kind, Kind::Accepted);
  EXPECT_EQ(accepted->session.dump(), R"({"a":[1]})");

  // A preflight needs neither the path nor the state.
  auto preflight = decide("OPTIONS", "/anything", "");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->kind, Kind::Preflight);
  // A refusal is a decision with a status and a message, while an unreadable body comes back on
  // the error side.
  auto refused = decide("GET", callback_target(), "");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, Kind::Refused);
  EXPECT_EQ(refused->status, "405 Method Not Allowed");
  EXPECT_EQ(refused->message, "Method not allowed");
  // The body is checked before anything else, even for a preflight.
  EXPECT_EQ(decide("OPTIONS", "/", "\xff"),
            std::unexpected(std::string("Login callback request body is not valid UTF-8")));
}

TEST_F(ListenerTest, PreflightIsAnsweredWithTheFixedBytesOnAnyPath) {
  auto port = start();
  const std::string preflight =
      "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: POST, OPTIONS\r\nAccess-Control-Allow-Headers: "
      "Content-Type\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(preflight.size(), 186u);
  EXPECT_EQ(
      round_trip(port, "OPTIONS /desktop-login/callback HTTP/1.1\r\nOrigin: https://x\r\n\r\n"),
      preflight);
  EXPECT_EQ(round_trip(port, "options /anything/else?x=1 HTTP/1.1\r\n\r\n"), preflight);
  EXPECT_TRUE(effects->events().empty());
}

TEST_F(ListenerTest, RefusalsAreAnsweredAndTheListenerGoesOn) {
  auto port = start();
  // Has no blank line and fills the 16384 bytes exactly. Ended there it is a format error; one
  // more byte makes it too large.
  const std::string big_header(16384, 'h');
  // DELETE / below is refused for its method though the path is wrong too, so the method is
  // checked first. Likewise the body [1] lacks both state and session and is refused for the
  // state. 65537 is one byte over the body limit, and 18446744073709551616 is 2^64, one more than
  // 64 bits hold.
  struct Case {
    const char* what;
    std::string request;
    // Ends our side after sending, so a request cut short fails at the end of the stream and not
    // at the read time-out.
    bool close_after;
    std::string status;
    std::string body;  // exact, or a prefix when it ends in "*"
  } cases[] = {
      {"GET", "GET " + callback_target() + " HTTP/1.1\r\n\r\n", false, "405 Method Not Allowed",
       "Method not allowed"},
      {"trailing slash", post("/desktop-login/callback/?state=" + kState, valid_body()), false,
       "404 Not Found", "Not found"},
      {"letter case", post("/Desktop-Login/callback?state=" + kState, valid_body()), false,
       "404 Not Found", "Not found"},
      {"no query", post("/desktop-login/callback", valid_body()), false, "403 Forbidden",
       "Invalid login state"},
      {"first state wrong", post(callback_target("state=nope&state=" + kState), valid_body()),
       false, "403 Forbidden", "Invalid login state"},
      {"body state differs",
       post(callback_target(), R"({"state":"other_value_0123456789","session":1})"), false,
       "403 Forbidden", "Invalid login payload state"},
      {"body state a number", post(callback_target(), R"({"state":5,"session":1})"), false,
       "403 Forbidden", "Invalid login payload state"},
      {"body without state", post(callback_target(), R"({"session":1})"), false, "403 Forbidden",
       "Invalid login payload state"},
      {"body an array", post(callback_target(), "[1]"), false, "403 Forbidden",
       "Invalid login payload state"},
      {"no session", post(callback_target(), R"({"state":")" + kState + R"("})"), false,
       "400 Bad Request", "Missing session in login callback"},
      {"not JSON", post(callback_target(), "{nope"), false, "400 Bad Request",
       "Invalid login callback JSON: *"},
      {"body not UTF-8", post(callback_target(), "{\"a\":\"\xFF\"}"), false, "400 Bad Request",
       "Login callback request body is not valid UTF-8"},
      {"body too large", "POST " + callback_target() + " HTTP/1.1\r\nContent-Length: 65537\r\n\r\n",
       false, "400 Bad Request", "Login callback request body too large"},
      {"body too large, sent anyway",
       "POST " + callback_target() + " HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" +
           std::string(200000, 'b'),
       false, "400 Bad Request", "Login callback request body too large"},
      {"negative length", post(callback_target(), "", "Content-Length: -1\r\n"), false,
       "400 Bad Request", "Invalid login callback Content-Length"},
      {"exponent length", "POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", false,
       "400 Bad Request", "Invalid login callback Content-Length"},
      {"empty length", "POST / HTTP/1.1\r\ncontent-LENGTH:  \r\n\r\n", false, "400 Bad Request",
       "Invalid login callback Content-Length"},
      {"overflowing length", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
       false, "400 Bad Request", "Invalid login callback Content-Length"},
      {"short body", "POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n{\"a\":1}", true,
       "400 Bad Request", "Incomplete login callback request body"},
      {"no request line", "\r\n\r\n", false, "400 Bad Request",
       "Missing login callback request line"},
      {"blank request line", " \t \r\nX: y\r\n\r\n", false, "400 Bad Request",
       "Missing login callback request method"},
      {"no path", "POST\r\n\r\n", false, "400 Bad Request", "Missing login callback request path"},
      {"headers end missing", big_header, true, "400 Bad Request",
       "Invalid login callback request format"},
      {"headers too large", big_header + "h", true, "400 Bad Request",
       "Login callback request headers too large"},
  };
  // One listener serves all cases in turn, so each also shows that the refusal before it left the
  // listener running. "negative length" has a good length after the bad one and is still refused.
  // The two oversized cases show that the announced length decides without waiting for the body,
  // and that the answer reaches a client that sends 200000 bytes anyway.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string response = round_trip(port, c.request, c.close_after);
    EXPECT_EQ(status_line(response), "HTTP/1.1 " + c.status);
    if (c.body.ends_with('*'))
      EXPECT_TRUE(body_of(response).starts_with(c.body.substr(0, c.body.size() - 1))) << response;
    else
      EXPECT_EQ(body_of(response), c.body);
  }
  // The exact shape of a refusal.
  EXPECT_EQ(round_trip(port, "DELETE / HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 405 Method Not Allowed\r\nAccess-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Methods: POST, OPTIONS\r\nAccess-Control-Allow-Headers: "
            "Content-Type\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
            "Connection: close\r\n\r\nMethod not allowed");
  EXPECT_TRUE(effects->events().empty());
  EXPECT_TRUE(effects->log().empty());
  // Still listening: a valid callback is taken.
  EXPECT_EQ(status_line(round_trip(port, post(callback_target(), valid_body()))),
            "HTTP/1.1 200 OK");
}

TEST_F(ListenerTest, ContentLengthIsReadExactly) {
  auto port = start();
  // "+12" is twelve: the preflight waits for those bytes, and ignores what follows them.
  EXPECT_EQ(status_line(
                round_trip(port, "OPTIONS / HTTP/1.1\r\nContent-Length: +12\r\n\r\n0123456789ab")),
            "HTTP/1.1 204 No Content");
  // Five of twelve bytes, then the end of the stream: even a preflight is refused when its body is
  // short.
  EXPECT_EQ(
      status_line(round_trip(port, "OPTIONS / HTTP/1.1\r\nContent-Length: 12\r\n\r\n01234", true)),
      "HTTP/1.1 400 Bad Request");
  // The largest body allowed is read whole; the later of two lengths counts.
  std::string body = valid_body();
  // Spaces go in before the closing brace, where JSON allows them, so the body stays valid at
  // exactly 65536 bytes.
  body.insert(body.size() - 1, std::string(65536 - body.size(), ' '));
  ASSERT_EQ(body.size(), 65536u);
  // Were the first length used, the body would be cut to three bytes and fail as JSON.
  std::string request = "POST " + callback_target() +
                        " HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 65536\r\n\r\n" + body +
                        "trailing bytes that are not read";
  EXPECT_EQ(status_line(round_trip(port, request)), "HTTP/1.1 200 OK");
}

TEST_F(ListenerTest, ValidCallbackBringsMainForwardEmitsAnswersClosesAndEnds) {
  auto port = start();
  // Other query pieces before the state, lower-case method, a non-breaking space as separator.
  std::string request = "post\xC2\xA0" + callback_target("lang=en&state=" + kState) +
                        " HTTP/1.1\r\nContent-Length: " + std::to_string(valid_body().size()) +
                        "\r\n\r\n" + valid_body();
  EXPECT_EQ(round_trip(port, request),
            "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: "
            "POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type\r\nContent-Type: "
            "application/json; charset=utf-8\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
            "{\"ok\":true}");
  auto event = effects->wait_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "desktop-login-callback");
  EXPECT_EQ(event->payload, json({{"state", kState}, {"session", {{"token", "t"}}}}));
  // The log is compared once the listener has ended, so that a later action can't be missed.
  EXPECT_TRUE(port_refuses(port));
  EXPECT_EQ(effects->log(),
            (std::vector<std::string>{"focus", "emit desktop-login-callback", "close"}));
}

TEST_F(ListenerTest, NullSessionIsPassedOn) {
  auto port = start();
  // A null session counts as present, unlike a body without the key, which is refused with
  // "Missing session in login callback".
  EXPECT_EQ(status_line(round_trip(port, post(callback_target(), valid_body("null")))),
            "HTTP/1.1 200 OK");
  auto event = effects->wait_event();
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->payload.at("session").is_null());
}

TEST_F(ListenerTest, FailedEmitIsRefusedAndTheListenerGoesOn) {
  effects->fail_emit = true;
  auto port = start();
  // The emit comes before the answer, so its failure can still be told to the browser.
  std::string response = round_trip(port, post(callback_target(), valid_body()));
  EXPECT_EQ(status_line(response), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(body_of(response), "Failed to emit login callback event: emit refused");
  // No "close" here: the sign-in window stays open, and the same state is good for the second try
  // below.
  EXPECT_EQ(effects->log(), (std::vector<std::string>{"focus", "emit desktop-login-callback"}));
  effects->fail_emit = false;
  EXPECT_EQ(status_line(round_trip(port, post(callback_target(), valid_body()))),
            "HTTP/1.1 200 OK");
}

TEST_F(ListenerTest, FailedWindowCloseStillEndsInSuccess) {
  effects->fail_close = true;
  auto port = start();
  EXPECT_EQ(status_line(round_trip(port, post(callback_target(), valid_body()))),
            "HTTP/1.1 200 OK");
  EXPECT_TRUE(port_refuses(port));
  // One event in all: the failed close adds no error event to the successful callback.
  ASSERT_EQ(effects->events().size(), 1u);
  EXPECT_EQ(effects->events()[0].name, "desktop-login-callback");
}

TEST_F(ListenerTest, TwoListenersAreIndependent) {
  auto first = start();
  auto other_effects = std::make_shared<RecordingEffects>();
  auto second = dl::start_listener(kState, other_effects, fast_timings());
  ASSERT_TRUE(second);
  EXPECT_NE(first, second->port);
  EXPECT_EQ(status_line(round_trip(first, post(callback_target(), valid_body()))),
            "HTTP/1.1 200 OK");
  EXPECT_TRUE(port_refuses(first));
  EXPECT_EQ(status_line(round_trip(second->port, "OPTIONS / HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 204 No Content");
  EXPECT_TRUE(other_effects->events().empty());
  // Ends the second listener, which would otherwise wait out its life.
  round_trip(second->port, post(callback_target(), valid_body()));
}

TEST_F(ListenerTest, SilentPeerTimesOutAndTheListenerGoesOn) {
  auto timings = fast_timings();
  timings.read_timeout = 200ms;
  auto port = start(timings);
  int fd = connect_to(port);
  // Nothing was sent, so the answer comes from the read time-out of 200 ms, well before this read
  // gives up after 5 s.
  std::string response = read_to_end(fd);
  ::close(fd);
  EXPECT_EQ(status_line(response), "HTTP/1.1 400 Bad Request");
  // The rest of the message is the cause of the failed read, so the prefix alone is compared.
  EXPECT_TRUE(body_of(response).starts_with("Failed to read login callback request: ")) << response;
  EXPECT_EQ(status_line(round_trip(port, post(callback_target(), valid_body()))),
            "HTTP/1.1 200 OK");
}

TEST_F(ListenerTest, IdleListenerEndsWithOneTimeoutError) {
  auto timings = fast_timings();
  timings.life = 300ms;
  auto port = start(timings);
  auto event = effects->wait_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "desktop-login-error");
  EXPECT_EQ(event->payload,
            json({{"state", kState},
                  {"message", "Login timed out, please open the browser to log in again"}}));
  EXPECT_TRUE(port_refuses(port));
  // Counted after the listener has ended, so a second error would show.
  EXPECT_EQ(effects->events().size(), 1u);
}

namespace {
// The descriptor of this process bound to 127.0.0.1:`port`, optionally connected to `peer`.
std::optional<int> socket_fd(std::uint16_t port, std::optional<std::uint16_t> peer) {
  // Both ends of a test connection live in this process, so /proc/self/fd lists the listener's
  // sockets too. Entries that aren't IPv4 sockets on this local port are passed over.
  DIR* dir = ::opendir("/proc/self/fd");
  std::optional<int> found;
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    sockaddr_in local{}, remote{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port)
      continue;
    length = sizeof remote;
    bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) == 0;
    // A listening socket has no peer, so getpeername fails for it. That tells it from accepted
    // sockets, which share its local port; those are told apart by the client's port.
    if (peer ? connected && ntohs(remote.sin_port) == *peer : !connected) found = fd;
  }
  ::closedir(dir);
  return found;
}

// The listener's own end of the connection `client` made to `port`, once it has accepted it.
std::optional<int> wait_accepted(std::uint16_t port, int client) {
  // The client's own local port is the peer port of the accepted socket. The answer is nullopt if
  // that socket doesn't turn up in time.
  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length);
  std::optional<int> accepted;
  test_support::wait_until("the listener to accept the connection", [&] {
    accepted = socket_fd(port, ntohs(mine.sin_port));
    return accepted.has_value();
  });
  return accepted;
}
}  // namespace

// The life ends only the wait for connections: one accepted in time is served to its end, and
// a valid callback sent across the end is taken.
TEST_F(ListenerTest, ConnectionAcceptedBeforeTheEndIsServedToItsEnd) {
  auto timings = fast_timings();
  timings.life = 500ms;
  // Taken before the start, so the listener's life begins slightly later than counted here; the
  // extra 200 ms below cover that.
  const auto begun = std::chrono::steady_clock::now();
  auto port = start(timings);
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  const std::string request = post(callback_target(), valid_body());
  // Holds back the last 5 bytes, so the request stays incomplete while the life runs out. The
  // pause is well below the read time-out of 2 s.
  const std::size_t split = request.size() - 5;
  send_all(fd, std::string_view(request).substr(0, split));
  // A connection still in the kernel's queue doesn't count as accepted, so the accept has to be
  // seen before the life ends.
  ASSERT_TRUE(wait_accepted(port, fd));
  // The rest goes only once the life is over: that moment is what this test is about.
  std::this_thread::sleep_until(begun + timings.life + 200ms);
  send_all(fd, std::string_view(request).substr(split));
  std::string response = read_to_end(fd);
  ::close(fd);
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << response;
  EXPECT_EQ(body_of(response), R"({"ok":true})");
  EXPECT_TRUE(port_refuses(port));
  auto events = effects->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "desktop-login-callback");
}

// A client trickling bytes holds the listener past its life only until its request limit; the
// listener then ends with its time-out.
TEST_F(ListenerTest, TricklingClientOutlivesTheDeadlineOnlyToItsRequestLimit) {
  // The life ends at 300 ms and the request limit at 800 ms, while the read time-out of 10 s is
  // out of play: what ends the connection must be the limit.
  auto timings = fast_timings();
  timings.life = 300ms;
  timings.read_timeout = 10s;
  timings.request_limit = 800ms;
  auto port = start(timings);
  // Before the connection: the listener's limit counts from its accept, which may come before
  // connect_to returns here.
  auto begun = std::chrono::steady_clock::now();
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    while (!stop) {
      send_all(fd, "P");
      std::this_thread::sleep_for(50ms);  // a slow peer: one byte well within each read time-out
    }
  });
  auto event = effects->wait_event(10s);
  auto took = std::chrono::steady_clock::now() - begun;
  // Stopped and joined before the next assertion that can leave the test, since destroying a
  // std::thread that is still joinable ends the program.
  stop = true;
  trickle.join();
  ::close(fd);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload.at("message"), dl::kTimedOutMessage);
  // At 800 ms the 300 ms life was long over, so the connection was held beyond it; 5 s is half the
  // read time-out, which thus didn't end it.
  EXPECT_GE(took, timings.request_limit);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(port_refuses(port));
}

// A client trickling bytes within every read time-out is cut at the request limit, so a
// valid callback queued behind it is still answered.
TEST_F(ListenerTest, TricklingClientIsCutAtTheRequestLimit) {
  auto timings = fast_timings();
  timings.read_timeout = 2s;
  timings.request_limit = 400ms;
  auto port = start(timings);
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    // Until the listener answers: bytes it never reads would reset the connection.
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 0) break;
      send_all(fd, "P");
    }
  });
  auto begun = std::chrono::steady_clock::now();
  // Waits in the listener's queue behind the trickling client, until that one is cut at 400 ms.
  std::string queued = round_trip(port, post(callback_target(), valid_body()));
  auto took = std::chrono::steady_clock::now() - begun;
  stop = true;
  trickle.join();
  std::string cut = read_to_end(fd, 1s);
  ::close(fd);
  EXPECT_EQ(status_line(queued), "HTTP/1.1 200 OK");
  EXPECT_LT(took, 3s);
  EXPECT_EQ(status_line(cut), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(body_of(cut).starts_with("Failed to read login callback request: ")) << cut;
  ASSERT_EQ(effects->events().size(), 1u);
  EXPECT_EQ(effects->events()[0].name, "desktop-login-callback");
}

TEST_F(ListenerTest, SocketsAreCloseOnExec) {
  auto port = start();
  auto listening = socket_fd(port, std::nullopt);
  ASSERT_TRUE(listening);
  // Without the flag, a program started by the application would inherit the socket and could keep
  // the port in use.
  EXPECT_TRUE(::fcntl(*listening, F_GETFD) & FD_CLOEXEC);

  int client = connect_to(port);
  send_all(client, "POST /");  // keeps the connection in service
  auto accepted = wait_accepted(port, client);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(::fcntl(*accepted, F_GETFD) & FD_CLOEXEC);
  ::close(client);
  round_trip(port, post(callback_target(), valid_body()));
}

// The command binds the listener to the application: the fullscreen close is made stale
// before the main window is shown and focused, the event reaches the page, and the sign-in
// window is closed on the main thread.
TEST(DesktopLoginCommand, ValidCallbackActsOnTheApplication) {
  auto context = test_support::headless_context("test.desktop.login", {"main", "desktop-login"});
  // Hidden at first, so that show_calls is still 0 when the callback arrives.
  for (auto& window : context.config.windows) window.visible = false;
  auto app = test_support::start_headless(
      framework::Builder().options(test_support::headless_options(1, 1)), std::move(context));
  ASSERT_TRUE(app);
  auto h = app->handle();

  // -1 tells a reset that didn't run from one that ran before the window was shown, which leaves
  // 0.
  int resets = 0, shows_at_reset = -1;
  auto answer = h.runtime().block_on(dl::start_desktop_login_listener(h, kState, [&] {
    ++resets;
    shows_at_reset = framework::headless::window_state(h, "main").show_calls;
  }));
  ASSERT_TRUE(answer) << answer.error();
  const std::string url = answer->at("callbackUrl");
  // stoi stops at the slash after the port, so the rest of the URL doesn't matter.
  const auto port =
      static_cast<std::uint16_t>(std::stoi(url.substr(std::string("http://127.0.0.1:").size())));

  std::string response;
  // The browser needs its own thread: this one has to pump the main loop, on which the sign-in
  // window gets closed.
  std::thread browser([&] { response = round_trip(port, post(callback_target(), valid_body())); });
  EXPECT_TRUE(framework::headless::pump_until(
      h, [&] { return !framework::headless::window_state(h, "desktop-login").exists; }));
  browser.join();
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
  EXPECT_EQ(resets, 1);
  // 0 when the reset ran and 1 at the end: the reset came before the show.
  EXPECT_EQ(shows_at_reset, 0);
  auto main = framework::headless::window_state(h, "main");
  EXPECT_EQ(main.show_calls, 1);
  EXPECT_EQ(main.focus_calls, 1);
  bool delivered = false;
  for (const auto& script : main.evaluated)
    delivered |= script.find("desktop-login-callback") != std::string::npos;
  EXPECT_TRUE(delivered) << "the event never reached the main window's page";
}

// ---- legal links ----------------------------------------------------------------------------

TEST(DesktopLoginLegalLink, OpensOnlyLinksBelowTheBrandsLegalPages) {
  const dl::LegalLinks links{"https://www.example.com/terms/", "https://www.example.com/privacy/"};
  struct Case {
    std::string label, url;
    std::string opened;  // empty: refused
  } cases[] = {
      {"desktop-login", "https://www.example.com/terms/", "https://www.example.com/terms/"},
      {"main", "https://www.example.com/terms", "https://www.example.com/terms"},
      {"main", "https://WWW.Example.com:443/privacy/2024/?x=1#y",
       "https://www.example.com/privacy/2024/?x=1#y"},
      {"meeting-1", "https://www.example.com/terms/", ""},
      {"main", "http://www.example.com/terms/", ""},
      {"main", "https://user@www.example.com/terms/", ""},
      {"main", "https://:pw@www.example.com/terms/", ""},
      {"main", "https://www.example.com:8443/terms/", ""},
      {"main", "https://www.example.com/terms-old", ""},
      {"main", "https://www.example.com/", ""},
      {"main", "https://www.example.com/terms/../admin", ""},
      {"main", "https://other.example.com/terms/", ""},
      {"main", "not a url", ""},
  };
  // A link passes when its path is the page's own or goes on after a slash, so /terms passes and
  // /terms-old doesn't. It is judged and opened in normal form: the host is lower-cased, port 443
  // is dropped as the https default, and /terms/../admin becomes /admin. Credentials or another
  // scheme, host or port are refused, and so is the window label "meeting-1".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.url);
    platform::RecordingOpener opener;
    auto result = dl::open_login_legal_link(c.label, c.url, links, opener);
    if (c.opened.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Login legal link is not allowed");
      EXPECT_TRUE(opener.calls.empty());
    } else {
      ASSERT_TRUE(result) << result.error();
      ASSERT_EQ(opener.calls.size(), 1u);
      EXPECT_EQ(opener.calls[0].target, c.opened);
    }
  }
}

TEST(DesktopLoginLegalLink, RootLinksAllowNothingAndOpenerErrorsPassThrough) {
  platform::RecordingOpener opener;
  // A page at the root would cover the whole site, so such a link allows nothing, with or without
  // its slash.
  const dl::LegalLinks root_only{"https://www.example.com/", "https://www.example.com"};
  EXPECT_FALSE(
      dl::open_login_legal_link("main", "https://www.example.com/terms", root_only, opener));
  // The second link can't be parsed, and the first still works.
  const dl::LegalLinks links{"https://www.example.com/terms/", "::bad"};
  opener.fail_with = "no browser";
  auto result = dl::open_login_legal_link("main", "https://www.example.com/terms/a", links, opener);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no browser");
}
