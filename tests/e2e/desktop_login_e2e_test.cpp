// Signing in through the real shell: the page starts the callback listener, a browser stand-in
// posts the session to it, and the page receives the event.
#include <gtest/gtest.h>

#include "brand/build_variant.h"
#include "harness/shell_test.h"

namespace {

using e2e::Json;
using namespace std::chrono_literals;

class DesktopLoginE2e : public e2e::ShellSuite<DesktopLoginE2e> {};

// One value serves the start command, the query and body of the callback, and the expected
// payload, so the event can be matched to this sign-in.
const std::string kState = "e2e_login_state-0123456789";

TEST_F(DesktopLoginE2e, SessionPostedToTheListenerReachesThePage) {
  // Both listeners are registered before the command starts the callback server, so an event
  // cannot arrive unheard. A rejection at any step is turned into ok false with its text, so the
  // script still answers instead of running into a timeout.
  auto started = shell().execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__loginEvents = [];
    const record = (e) => window.__loginEvents.push({ event: e.event, payload: e.payload });
    window.__shell.listen('desktop-login-callback', record)
      .then(() => window.__shell.listen('desktop-login-error', record))
      .then(() => window.__shell.invoke('start_desktop_login_listener', { state: arguments[0] }))
      .then((value) => done({ ok: true, value }), (value) => done({ ok: false, value: String(value) }));
  )JS",
                                       Json::array({kState}));
  ASSERT_TRUE(started) << started.error().describe();
  ASSERT_TRUE((*started)["ok"].get<bool>()) << started->dump();
  const std::string url = (*started)["value"]["callbackUrl"].get<std::string>();
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(url.starts_with(prefix) && url.ends_with("/desktop-login/callback")) << url;
  // stoi stops at the first character that is not a digit: after the 17-character prefix,
  // "43121/desktop-login/callback" gives 43121.
  const int port = std::stoi(url.substr(prefix.size()));

  // What the sign-in page in the browser does: a preflight, then the post.
  auto preflight = e2e::http_exchange(port,
                                 "OPTIONS /desktop-login/callback HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Origin: https://www.example.com\r\n\r\n");
  ASSERT_TRUE(preflight);
  EXPECT_TRUE(preflight->starts_with("HTTP/1.1 204 No Content\r\n")) << *preflight;
  const Json session = {{"accessToken", "at-123"}, {"user", {{"id", 7}}}};
  const std::string body = Json({{"state", kState}, {"session", session}}).dump();
  // The request is written by hand, so Content-Length must equal the byte count of the body, which
  // size() gives.
  auto posted =
      e2e::http_exchange(port, "POST /desktop-login/callback?state=" + kState +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(posted);
  EXPECT_TRUE(posted->starts_with("HTTP/1.1 200 OK\r\n")) << *posted;
  EXPECT_TRUE(posted->ends_with("\r\n\r\n{\"ok\":true}")) << *posted;

  Json events;
  // A failed script call or a still empty array only means another try; events is filled once
  // something has been recorded.
  bool arrived = e2e::wait_until(
      [&] {
        auto seen = shell().execute("return window.__loginEvents;");
        if (!seen || !seen->is_array() || seen->empty()) return false;
        events = *seen;
        return true;
      },
      10s);
  ASSERT_TRUE(arrived) << "no sign-in event reached the page";
  // Both listeners record into the same array, so a count of one also shows that no
  // desktop-login-error had come by then.
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["event"], "desktop-login-callback");
  // The whole payload is compared, nested user object included, so a lost or added field fails
  // here.
  EXPECT_EQ(events[0]["payload"], Json({{"state", kState}, {"session", session}}));

  // The listener has ended: its port takes no more connections.
  EXPECT_TRUE(
      e2e::wait_until([&] { return !e2e::http_exchange(port, "OPTIONS / HTTP/1.1\r\n\r\n"); }, 5s));
}

TEST_F(DesktopLoginE2e, GatewayErrorsReachThePageAsObjects) {
  // An empty token is refused before any request, so no gateway is needed.
  auto answer =
      shell().invoke("get_gateway_account", {{"resource", "credits"}, {"accessToken", "  "}});
  // Two levels of failure: an empty answer means the call itself did not get through, while ok
  // false means the command refused and value holds its error.
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_FALSE(answer->ok);
  // The status key must be present and null, and the message follows the brand's display name, so
  // the test holds for other build variants.
  EXPECT_EQ(answer->value,
            Json({{"status", nullptr},
                  {"code", "invalid_authentication"},
                  {"message", brand::build_variant::brand().display_name + " login is required"}}));
}

}  // namespace
