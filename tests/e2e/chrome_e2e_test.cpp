// The main window's chrome under a real X server: the page shows through the title bar's band
// and takes real pointer input there (sent through the X server with xdotool, not WebDriver's
// synthetic events), and the page moves the window with start_dragging.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness/shell_test.h"

namespace {

using e2e::Json;
using namespace std::chrono_literals;

constexpr const char* kXdotool = "/usr/bin/xdotool";

class ChromeE2e : public e2e::ShellSuite<ChromeE2e> {
 public:
  static void configure(e2e::ShellOptions& options) { options.env["TEVARO_E2E_ECHO"] = "1"; }
};

// Runs xdotool with `args`; its standard output, or nothing when it failed.
std::optional<std::string> xdotool(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv{const_cast<char*>(kXdotool)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(kXdotool, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

struct Point {
  int x = 0, y = 0;
};

// The shell's toplevel X window and its position on the screen.
std::optional<std::string> shell_window(e2e::ShellSession& shell) {
  auto pid = shell.shell_pid();
  if (!pid) return std::nullopt;
  auto ids = xdotool({"search", "--onlyvisible", "--pid", std::to_string(*pid)});
  if (!ids) return std::nullopt;
  std::istringstream in(*ids);
  std::string id;
  in >> id;
  return id.empty() ? std::nullopt : std::optional(id);
}

std::optional<Point> window_position(const std::string& id) {
  auto shell = xdotool({"getwindowgeometry", "--shell", id});
  if (!shell) return std::nullopt;
  Point p;
  bool x = false, y = false;
  std::istringstream in(*shell);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("X=")) p.x = std::stoi(line.substr(2)), x = true;
    if (line.starts_with("Y=")) p.y = std::stoi(line.substr(2)), y = true;
  }
  if (!x || !y) return std::nullopt;
  return p;
}

// A strip across the top of the page that records the pointer events it gets; with `drag`, a
// press on it asks the shell to move the window.
constexpr const char* kStrip = R"JS(
  const [drag] = arguments;
  let strip = document.getElementById('chrome-test-strip');
  if (strip) strip.remove();
  strip = document.createElement('div');
  strip.id = 'chrome-test-strip';
  strip.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:40px;z-index:2147483647;';
  window.__chromeTest = { events: [], dragged: null };
  for (const type of ['mousedown', 'click']) {
    strip.addEventListener(type, (e) => {
      window.__chromeTest.events.push({ type, x: e.clientX, y: e.clientY, trusted: e.isTrusted });
      if (drag && type === 'mousedown')
        window.__shell.invoke('plugin:window|start_dragging')
            .then(() => { window.__chromeTest.dragged = 'ok'; },
                  (e) => { window.__chromeTest.dragged = String(e); });
    });
  }
  document.body.appendChild(strip);
  return true;
)JS";

Json page_events(e2e::ShellSession& shell) {
  auto r = shell.execute("return window.__chromeTest || null;");
  return r ? *r : Json();
}

class ChromeE2eWithX : public ChromeE2e {
 protected:
  void SetUp() override {
    ChromeE2e::SetUp();
    if (HasFatalFailure()) return;
    if (::access(kXdotool, X_OK) != 0) GTEST_SKIP() << "needs xdotool (Debian package xdotool)";
    ASSERT_TRUE(e2e::wait_until([&] { return (window_ = shell_window(shell())).has_value(); }, 10s))
        << "the shell's window was not found on the X server";
  }
  std::optional<std::string> window_;
};

TEST_F(ChromeE2eWithX, RealClicksInTheTitleBarBandReachThePageExceptOnTheButtons) {
  Json layout;
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        auto answer = shell().invoke("e2e_widget_allocations");
        if (!answer || !answer->ok || !answer->value.is_object()) return false;
        layout = answer->value;
        int buttons = 0;
        for (const auto& w : layout["widgets"]) buttons += w["kind"] == "button";
        return buttons >= 3;
      },
      10s))
      << layout.dump();
  // No opaque bar of GTK's lies over the page.
  for (const auto& w : layout["widgets"]) EXPECT_NE(w["kind"], "headerbar") << layout.dump();
  std::vector<std::array<double, 4>> buttons;
  for (const auto& w : layout["widgets"])
    if (w["kind"] == "button")
      buttons.push_back({w["x"].get<double>(), w["y"].get<double>(), w["width"].get<double>(),
                         w["height"].get<double>()});
  std::sort(buttons.begin(), buttons.end());
  ASSERT_EQ(buttons.size(), 3u);

  auto strip = shell().execute(kStrip, Json::array({false}));
  ASSERT_TRUE(strip) << strip.error().describe();
  auto origin = window_position(*window_);
  ASSERT_TRUE(origin);
  // At y 10: well right of the buttons, between the first two, and on the first.
  const int gap_x = static_cast<int>((buttons[0][0] + buttons[0][2] + buttons[1][0]) / 2);
  struct Target {
    int x;
    bool page;
  };
  std::vector<Target> targets{{600, true}};
  if (buttons[1][0] - (buttons[0][0] + buttons[0][2]) >= 2) targets.push_back({gap_x, true});
  // The zoom button: a press there is the button's (a click would maximise, so only press it).
  const int on_button = static_cast<int>(buttons[2][0] + buttons[2][2] / 2);
  for (const auto& t : targets) {
    SCOPED_TRACE(t.x);
    const std::size_t before = page_events(shell())["events"].size();
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(origin->x + t.x),
                         std::to_string(origin->y + 10), "click", "1"}));
    Json events;
    ASSERT_TRUE(e2e::wait_until(
        [&] {
          events = page_events(shell())["events"];
          return events.size() >= before + 2;
        },
        5s))
        << events.dump();
    const Json& click = events[before + 1];
    EXPECT_EQ(click["type"], "click");
    EXPECT_EQ(click["trusted"], true);
    EXPECT_EQ(click["x"], t.x);
    EXPECT_EQ(click["y"], 10);
  }
  // A press on a button does not reach the page; a later press elsewhere does, so the page
  // would have seen the first one by then.
  const std::size_t before = page_events(shell())["events"].size();
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(origin->x + on_button),
                       std::to_string(origin->y + 10), "mousedown", "1", "mousemove", "--sync",
                       std::to_string(origin->x + on_button + 60), std::to_string(origin->y + 200),
                       "mouseup", "1"}));
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(origin->x + 700),
                       std::to_string(origin->y + 12), "mousedown", "1", "mouseup", "1"}));
  Json events;
  ASSERT_TRUE(e2e::wait_until(
      [&] {
        events = page_events(shell())["events"];
        return events.size() > before;
      },
      5s));
  EXPECT_EQ(events[before]["x"], 700) << events.dump();
}

TEST_F(ChromeE2eWithX, ThePageMovesTheWindowWithStartDragging) {
  auto strip = shell().execute(kStrip, Json::array({true}));
  ASSERT_TRUE(strip) << strip.error().describe();
  auto origin = window_position(*window_);
  ASSERT_TRUE(origin);
  const int x = origin->x + 500, y = origin->y + 10;
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"}));
  Json state;
  const bool asked = e2e::wait_until(
      [&] {
        state = page_events(shell());
        return state.is_object() && !state["dragged"].is_null();
      },
      5s);
  if (!asked) (void)xdotool({"mouseup", "1"});
  ASSERT_TRUE(asked) << state.dump();
  EXPECT_EQ(state["dragged"], "ok") << state.dump();
  for (int step = 1; step <= 10; ++step)
    ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(x + 15 * step),
                         std::to_string(y + 8 * step)}));
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  std::optional<Point> moved;
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        moved = window_position(*window_);
        return moved && moved->x == origin->x + 150 && moved->y == origin->y + 80;
      },
      5s))
      << "from " << origin->x << "," << origin->y << " to "
      << (moved ? std::to_string(moved->x) + "," + std::to_string(moved->y) : "?");
}

}  // namespace
