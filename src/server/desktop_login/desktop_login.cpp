/*
 * Receives a desktop login's session over a short-lived HTTP listener on the loopback address, and
 * opens the login's legal links. start_listener binds the socket and hands it to a detached
 * thread, where Listener::run accepts one connection at a time until a login succeeds, the
 * deadline passes or the listener fails. For each connection, serve feeds bytes to
 * CallbackRequestReader, has decide_callback judge the finished request, and acts on the verdict
 * through ListenerEffects. The state string links these steps: a login is accepted only when both
 * the query and the JSON body carry it.
 */
#include "server/desktop_login/desktop_login.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "brand/build_variant.h"
#include "framework/log.h"
#include "server/desktop_login/loopback_http.h"
#include "util/ascii.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/json_strict.h"
#include "util/utf8_text.h"

namespace server::desktop_login {
namespace {

using util::utf8_text::split_words;
using util::utf8_text::trim;

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 4096;
// Covers the request line, the headers and the blank line that ends them.
constexpr std::size_t kHeaderLimit = 16384;
constexpr std::uint64_t kBodyLimit = 65536;

std::string os_error(int error) { return std::strerror(error); }

}  // namespace

// ---- the callback request ------------------------------------------------------------------

std::expected<bool, std::string> CallbackRequestReader::feed(std::string_view bytes) {
  // A failure is final: later calls repeat the same error and ignore their bytes, so a broken
  // request cannot resume halfway.
  if (!error_.empty()) return std::unexpected(error_);
  // Bytes that arrive after a complete request are dropped.
  if (complete_) return true;
  buffer_.append(bytes);
  auto done = step();
  if (!done) {
    error_ = done.error();
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  return done;
}

// Works on whatever has gathered so far: false asks for more bytes, true means request_ is filled.
// One call can finish both head and body when they arrive together.
std::expected<bool, std::string> CallbackRequestReader::step() {
  if (!head_complete()) {
    // Only the first kHeaderLimit bytes can hold the blank line, so where the stream was split
    // does not change whether a head fits.
    const std::size_t searchable = std::min(buffer_.size(), kHeaderLimit);
    // Steps back three bytes because the four-byte blank line may straddle two feeds. If 100 bytes
    // were scanned and they end in "\r\n\r", the search resumes at 97 and finds the end once "\n"
    // arrives.
    const std::size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
    const auto end = std::string_view(buffer_).substr(0, searchable).find("\r\n\r\n", from);
    scanned_ = searchable;
    if (end == std::string_view::npos) {
      // Exactly 16384 bytes without a blank line still wait for more; the next byte brings the
      // error.
      if (buffer_.size() > kHeaderLimit)
        return std::unexpected(std::string("Login callback request headers too large"));
      return false;
    }
    if (auto head = read_head(end); !head) return std::unexpected(head.error());
  }
  // The subtraction cannot wrap, since body_start_ lies just past a blank line already in the
  // buffer. With body_start_ 200 and a length of 50, the request is complete at 250 bytes.
  if (buffer_.size() - body_start_ < content_length_) return false;
  // Takes exactly the declared length; extra bytes go with the buffer.
  request_.body = buffer_.substr(body_start_, static_cast<std::size_t>(content_length_));
  complete_ = true;
  buffer_.clear();
  buffer_.shrink_to_fit();
  return true;
}

// Parses the bytes before the blank line, whose offset is header_end. body_start_ and
// content_length_ are set only at the end, once every check has passed. The views in lines point
// into buffer_, so buffer_ must not change during this call.
std::expected<void, std::string> CallbackRequestReader::read_head(std::size_t header_end) {
  std::string_view head = std::string_view(buffer_).substr(0, header_end);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    auto nl = head.find('\n', start);
    std::string_view line = head.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // The last header has no newline of its own, as the head was cut before the blank line. This
    // break comes after the push, so lines holds at least one entry and front() is valid below.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (head.empty()) return std::unexpected(std::string("Missing login callback request line"));
  auto words = split_words(lines.front());
  if (words.empty()) return std::unexpected(std::string("Missing login callback request method"));
  // Method and target are enough; a third word, the HTTP version, is not looked at.
  if (words.size() < 2) return std::unexpected(std::string("Missing login callback request path"));
  request_.method = std::string(words[0]);
  request_.target = std::string(words[1]);

  // Without a Content-Length header the body counts as empty, and the request is complete as soon
  // as its head is.
  std::uint64_t content_length = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (!util::ascii::iequals(trim(lines[i].substr(0, colon)), "content-length")) continue;
    auto value = parse_content_length(trim(lines[i].substr(colon + 1)));
    if (!value) return std::unexpected(std::string("Invalid login callback Content-Length"));
    content_length = *value;
  }
  // Checked before any wait for the body, which bounds the memory: an unfinished request holds
  // fewer than 16384 + 65536 = 81920 bytes, plus at most one 4096-byte read from serve.
  if (content_length > kBodyLimit)
    return std::unexpected(std::string("Login callback request body too large"));
  content_length_ = content_length;
  // Skips the four bytes of "\r\n\r\n".
  body_start_ = header_end + 4;
  return {};
}

std::string_view CallbackRequestReader::end_of_stream_error() const {
  return head_complete() ? "Incomplete login callback request body"
                         : "Invalid login callback request format";
}

// Gives two kinds of bad outcome: a refusal is a decision with its own HTTP status, while an error
// return becomes a 400 in Listener::run. The checks go from method to path to query state to body,
// and the first that fails settles the answer.
std::expected<CallbackDecision, std::string> decide_callback(const CallbackRequest& request,
                                                             std::string_view state) {
  if (!util::utf8_text::is_valid(request.body))
    return std::unexpected(std::string("Login callback request body is not valid UTF-8"));
  CallbackDecision decision;
  // Sets no kind, so a refusal relies on the kind a new CallbackDecision starts with.
  auto refuse = [&](std::string_view status, std::string_view message) {
    decision.status = status;
    decision.message = message;
    return decision;
  };
  if (util::ascii::iequals(request.method, "OPTIONS")) {
    decision.kind = CallbackDecision::Kind::Preflight;
    return decision;
  }
  const std::string_view target = request.target;
  if (!util::ascii::iequals(request.method, "POST"))
    return refuse("405 Method Not Allowed", "Method not allowed");
  // Compares only the part before '?'; without a '?' find gives npos and the whole target is
  // compared.
  if (target.substr(0, target.find('?')) != kCallbackPath)
    return refuse("404 Not Found", "Not found");
  // Tested before the JSON is parsed, so a request with the wrong query state gets a 403 and no
  // parser message.
  if (query_state(target) != state) return refuse("403 Forbidden", "Invalid login state");

  auto parsed = util::parse_strict_ordered(request.body);
  if (!parsed) return std::unexpected("Invalid login callback JSON: " + parsed.error());
  const framework::Json& json = *parsed;
  const bool is_object = json.is_object();
  auto body_state = is_object ? json.find("state") : json.end();
  // The order matters: the iterator is read only once the key is known to exist, and as a string
  // only once it is known to be one. A body that is valid JSON but not an object, such as [], is
  // refused here.
  if (!is_object || body_state == json.end() || !body_state->is_string() ||
      body_state->get_ref<const std::string&>() != state)
    return refuse("403 Forbidden", "Invalid login payload state");
  // Only the key's presence is required; its value is passed on whatever its type.
  auto session = json.find("session");
  if (session == json.end())
    return std::unexpected(std::string("Missing session in login callback"));
  decision.kind = CallbackDecision::Kind::Accepted;
  decision.session = std::move(*session);
  return decision;
}

namespace {

// ---- one listener --------------------------------------------------------------------------

struct Listener {
  // start_listener fills these fields by position, so their order must match the braces there.
  util::Fd fd;
  std::string state;
  std::shared_ptr<ListenerEffects> effects;
  ListenerTimings timings;
  // Set when run starts, so the listener's life counts from the thread's start.
  Clock::time_point deadline;
  Clock::time_point request_deadline;  // of the connection in service

  void run();

 private:
  // Success ends the listener and Continue waits for the next connection. A Failure is answered
  // with a 400 and also keeps the listener open.
  enum class Served { Success, Continue };
  using Failure = std::string;

  void emit_error(const std::string& message) {
    (void)effects->emit(std::string(kErrorEvent), {{"state", state}, {"message", message}});
  }
  std::chrono::milliseconds remaining() const {
    // Rounded up, so a remainder of 0.4 ms counts as 1 ms and zero means the deadline has truly
    // come.
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  }
  std::expected<std::size_t, std::string> read_some(int conn, std::string& buffer) const;
  std::expected<void, std::string> write_all(int conn, std::string_view bytes) const;
  std::expected<Served, Failure> serve(int conn);
};

// One read of up to 4096 bytes: the count (0 when the peer closed) or the system's error
// text. The read waits at most the read time-out, and never past the connection's request
// limit. The listener's deadline does not cut it: a connection accepted in time is served.
std::expected<std::size_t, std::string> Listener::read_some(int conn, std::string& buffer) const {
  // Rounded up: a wait cut to whole milliseconds must not end before the limit.
  const auto request_left =
      std::chrono::ceil<std::chrono::milliseconds>(request_deadline - Clock::now());
  // The shorter limit wins: with a read time-out of 5000 ms and 1200 ms left for the request, the
  // wait is 1200 ms. A peer that sends a byte now and then therefore cannot stretch its request
  // past the limit.
  auto wait = std::min(timings.read_timeout, request_left);
  if (wait <= std::chrono::milliseconds(0)) return std::unexpected(os_error(EAGAIN));
  auto ready = util::poll_one(conn, POLLIN, static_cast<int>(wait.count()));
  if (!ready) return std::unexpected(os_error(ready.error()));
  // Poll ran out of time; it reports the same error text as a request limit that had already
  // passed.
  if (*ready == 0) return std::unexpected(os_error(EAGAIN));
  char chunk[kReadSize];
  auto n = util::read_some(conn, chunk, sizeof chunk);
  if (!n) return std::unexpected(os_error(n.error()));
  buffer.append(chunk, *n);
  return *n;
}

std::expected<void, std::string> Listener::write_all(int conn, std::string_view bytes) const {
  if (auto sent = util::send_all(conn, bytes); !sent)
    return std::unexpected(os_error(sent.error()));
  return {};
}

std::expected<Listener::Served, Listener::Failure> Listener::serve(int conn) {
  // Starts afresh for each connection and covers reading the whole request, not one read.
  request_deadline = Clock::now() + timings.request_limit;
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 µs.
  tv.tv_sec = timings.read_timeout.count() / 1000;
  tv.tv_usec = (timings.read_timeout.count() % 1000) * 1000;
  // Connections are served one at a time, so a peer that stops reading would hold up the listener
  // without the send time-out. Reads are also bounded by the poll in read_some.
  if (::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected("Failed to set read timeout for login callback: " + os_error(errno));

  CallbackRequestReader reader;
  for (bool complete = false; !complete;) {
    std::string chunk;
    auto n = read_some(conn, chunk);
    if (!n)
      return std::unexpected((reader.head_complete()
                                  ? "Failed to read login callback request body: "
                                  : "Failed to read login callback request: ") +
                             n.error());
    // The peer closed before the request was complete; the reader words the error by how far it
    // got.
    if (*n == 0) return std::unexpected(std::string(reader.end_of_stream_error()));
    auto fed = reader.feed(chunk);
    if (!fed) return std::unexpected(fed.error());
    complete = *fed;
  }

  auto decision = decide_callback(reader.request(), state);
  if (!decision) return std::unexpected(decision.error());
  if (decision->kind == CallbackDecision::Kind::Preflight) {
    if (auto w = write_all(conn, kPreflight); !w)
      return std::unexpected("Failed to write login callback CORS preflight response: " +
                             w.error());
    // A preflight precedes the real POST, which may come on a new connection, so the listener must
    // stay open.
    return Served::Continue;
  }
  if (decision->kind == CallbackDecision::Kind::Refused) {
    if (auto w = write_all(conn, plain_response(decision->status, decision->message)); !w)
      return std::unexpected("Failed to write login callback response: " + w.error());
    return Served::Continue;
  }

  effects->focus_main_window();
  // The event goes out before the 200, so the peer is told of success only after the session was
  // handed on. If emitting fails, the peer gets a 400 and the listener goes on accepting.
  if (auto e = effects->emit(std::string(kCallbackEvent),
                             {{"state", state}, {"session", std::move(decision->session)}});
      !e)
    return std::unexpected("Failed to emit login callback event: " + e.error());
  if (auto w = write_all(
          conn, response_text("200 OK", "application/json; charset=utf-8", R"({"ok":true})"));
      !w)
    return std::unexpected("Failed to write login callback response: " + w.error());
  // Closing comes last, after the answer is written. A failure here is only logged, because the
  // session has already been delivered and the login still counts as done.
  if (auto c = effects->close_login_window(); !c)
    framework::log::logger("server::desktop_login")
        ->warn("failed to close desktop login window: {}", c.error());
  return Served::Success;
}

void Listener::run() {
  deadline = Clock::now() + timings.life;
  while (true) {
    auto left = remaining();
    // Checked before each accept, so time spent serving a connection counts against the listener's
    // life too.
    if (left <= std::chrono::milliseconds(0)) {
      emit_error(std::string(kTimedOutMessage));
      break;
    }
    util::Fd conn(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        // Wake early when a connection arrives; the deadline is checked at least this often.
        pollfd p{fd.get(), POLLIN, 0};
        // Waits for the pause or the time left, whichever is shorter, but at least 1 ms: a pause
        // of 100 with 30 left waits 30. The result of poll is not needed, as the next accept shows
        // whether a connection came.
        auto wait = std::max<std::chrono::milliseconds::rep>(
            1, std::min(timings.accept_pause, left).count());
        ::poll(&p, 1, static_cast<int>(wait));
        continue;
      }
      // A connection that failed before we took it is the peer's problem, not ours.
      if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == ENETDOWN ||
          error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH ||
          error == EOPNOTSUPP || error == ENETUNREACH)
        continue;
      // Other errors, such as running out of descriptors (EMFILE), end the listener with one error
      // event instead of looping on them.
      emit_error("Login callback listener failed: " + os_error(error));
      break;
    }
    int flags = ::fcntl(conn.get(), F_GETFL);
    // Clears only the non-blocking bit and keeps the other flags. Sends in serve rely on a
    // blocking socket, with its send time-out as the bound.
    if (flags < 0 || ::fcntl(conn.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
      emit_error("Failed to set login callback stream to blocking: " + os_error(errno));
      break;
    }
    auto served = serve(conn.get());
    // The error text becomes the response body, so the messages built in serve and the reader are
    // seen by the peer. The write's own result is dropped, since the connection may be what
    // failed.
    if (!served) (void)write_all(conn.get(), plain_response("400 Bad Request", served.error()));
    conn.reset();
    if (served && *served == Served::Success) break;
  }
  // Every way out of the loop ends here, which closes the listening port.
  fd.reset();
}

// Carries out the listener's effects on the real app. Its methods are called from the listener's
// thread, not the main one.
class AppEffects : public ListenerEffects {
 public:
  AppEffects(framework::AppHandle app, std::function<void()> reset)
      : app_(std::move(app)), reset_(std::move(reset)) {}

  void focus_main_window() override {
    // Runs before the window is shown; an empty function is allowed and skipped.
    if (reset_) reset_();
    if (auto main = app_.get_window("main")) {
      main->show();
      main->set_focus();
    }
  }
  std::expected<void, std::string> emit(const std::string& event,
                                        const framework::Json& payload) override {
    app_.emit(event, payload);
    return {};
  }
  std::expected<void, std::string> close_login_window() override {
    auto window = app_.get_window("desktop-login");
    // A login window that is already gone counts as closed.
    if (!window) return {};
    // The close is queued for the main thread and may run after this call returns, so the lambda
    // holds its own copy of the window handle. Success means queued, not yet closed.
    if (!window->run_on_main_thread([w = *window] { w.close(); }))
      return std::unexpected(std::string("the event loop takes no more work"));
    return {};
  }

 private:
  framework::AppHandle app_;
  std::function<void()> reset_;
};

}  // namespace

// Allows 16 to 128 characters of letters, digits, '_' and '-', none of which needs escaping in a
// query string.
bool is_valid_login_state(std::string_view state) {
  if (state.size() < 16 || state.size() > 128) return false;
  return std::all_of(state.begin(), state.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::expected<StartedListener, std::string> start_listener(std::string state,
                                                           std::shared_ptr<ListenerEffects> effects,
                                                           ListenerTimings timings) {
  // Checked before any socket is opened, so a bad state leaves nothing to undo.
  if (!is_valid_login_state(state)) return std::unexpected(std::string("Invalid login state"));
  util::Fd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = owned.get();
  if (!owned) return std::unexpected("Failed to start login callback listener: " + os_error(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below reads back which one it was.
  address.sin_port = 0;
  // Listening starts before the thread does, so a connection made right after this function
  // returns waits in the queue until run accepts it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return std::unexpected("Failed to start login callback listener: " + os_error(errno));
  }
  int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking, so that accept in run returns at once and the loop can check its deadline.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected("Failed to set login callback listener to non-blocking: " +
                           os_error(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected("Failed to read login callback port: " + os_error(errno));
  }
  StartedListener started;
  started.port = ntohs(address.sin_port);
  started.callback_url =
      "http://127.0.0.1:" + std::to_string(started.port) + std::string(kCallbackPath);
  try {
    // A thread that does not start destroys the listener, and the descriptor with it.
    std::thread([listener = Listener{std::move(owned),
                                     std::move(state),
                                     std::move(effects),
                                     timings,
                                     {}}]() mutable {
      // Nothing joins or stops this thread; it ends when run returns. The lambda owns all that the
      // listener uses, so nothing here refers to the caller's stack.
      listener.run();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("Failed to start login callback listener thread: ") +
                           e.what());
  }
  return started;
}

framework::Json listener_json(const StartedListener& listener) {
  return {{"callbackUrl", listener.callback_url}};
}

std::shared_ptr<ListenerEffects> app_effects(framework::AppHandle app,
                                             std::function<void()> reset_fullscreen_close) {
  return std::make_shared<AppEffects>(std::move(app), std::move(reset_fullscreen_close));
}

// The parameters are taken by value so that they live in the coroutine's own frame. The listener
// is already accepting when the JSON with its URL is returned.
framework::Task<std::expected<framework::Json, std::string>> start_desktop_login_listener(
    framework::AppHandle app, std::string state, FullscreenCloseReset reset_fullscreen_close) {
  auto started = CO_TRY(start_listener(
      std::move(state), app_effects(std::move(app), std::move(reset_fullscreen_close.run))));
  co_return listener_json(started);
}

// ---- legal links ----------------------------------------------------------------------------

bool is_allowed_legal_link(const util::web_url::Url& url, const LegalLinks& links) {
  for (const std::string* link : {&links.terms_of_service, &links.privacy_policy}) {
    auto parsed = util::web_url::parse(*link);
    // A configured link that does not parse or has no host allows nothing, and the other link is
    // still tried.
    if (!parsed || parsed->opaque_path || !parsed->host) continue;
    std::string_view base = parsed->path;
    while (base.ends_with('/')) base.remove_suffix(1);
    // A link to a bare host is skipped, as its empty base would match every path on that host.
    if (base.empty()) continue;
    if (url.scheme != parsed->scheme || url.host != parsed->host ||
        url.effective_port() != parsed->effective_port())
      continue;
    std::string_view path = url.path;
    // Matches whole path segments: a base of "/terms" allows "/terms" and "/terms/en" but not
    // "/terms-old".
    if (path == base || (path.starts_with(base) && path.substr(base.size()).starts_with('/')))
      return true;
  }
  return false;
}

std::expected<void, std::string> open_login_legal_link(std::string_view window_label,
                                                       std::string_view url,
                                                       const LegalLinks& links,
                                                       platform::Opener& opener) {
  // Each failed check gives this same message, so the caller is not told which one it was.
  const std::unexpected<std::string> refused{std::string(kLegalLinkRefused)};
  auto parsed = util::web_url::parse(url);
  if (!parsed) return refused;
  if (window_label != "desktop-login" && window_label != "main") return refused;
  // Requires https even if a configured link uses another scheme, and refuses a URL that carries a
  // user name or password.
  if (parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty())
    return refused;
  if (!is_allowed_legal_link(*parsed, links)) return refused;
  // Opens the serialised form of the parsed URL, so what is opened is what the checks looked at
  // and not the caller's raw text.
  return opener.open(parsed->serialize());
}

std::expected<framework::Json, std::string> open_desktop_login_legal_url(
    const framework::Window& calling_window, const std::string& url) {
  const auto& brand = brand::build_variant::brand();
  // The allowed links come from the brand's build settings; the calling window supplies only its
  // label and the URL.
  LegalLinks links{brand.links.terms_of_service, brand.links.privacy_policy};
  TRY(open_login_legal_link(calling_window.label(), url, links, *platform::opener()));
  return framework::Json(nullptr);
}

}  // namespace server::desktop_login
