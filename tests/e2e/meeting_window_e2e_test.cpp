// A meeting window opened by the main page, through the real shell: each window is judged by
// its own grants.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness/shell_test.h"

namespace {

using e2e::Json;
using namespace std::chrono_literals;

// Runs with the default shell options. The tests share one shell, so each uses its own window
// label and removes its window before it ends.
class MeetingWindowE2e : public e2e::ShellSuite<MeetingWindowE2e> {
 public:
  std::vector<std::string> handles() { return shell().window_handles(); }
  std::string current_handle() { return shell().current_window_handle(); }
  bool switch_to(const std::string& handle) { return shell().switch_to_window(handle); }
  // Falls back to an empty array when the call fails or is refused, so has_window can search the
  // result without a check of its own.
  Json windows() {
    auto all = shell().invoke("plugin:window|get_all_windows");
    return all && all->ok ? all->value : Json::array();
  }
  bool has_window(const std::string& label) {
    Json all = windows();
    // The list holds plain label strings, so the label is wrapped in Json to compare like with
    // like.
    return std::find(all.begin(), all.end(), Json(label)) != all.end();
  }
};

TEST_F(MeetingWindowE2e, MainOpensReadsAndDestroysAMeetingWindow) {
  const std::string label = "meeting-e2e-main";
  auto opened = shell().invoke("plugin:webview|create_webview_window",
                               {{"label", label}, {"title", "Standup"}});
  ASSERT_TRUE(opened) << opened.error().describe();
  ASSERT_TRUE(opened->ok) << opened->value.dump();
  EXPECT_TRUE(has_window(label));

  // The first window is still open, so the same label must be refused, and with that reason rather
  // than another one.
  auto again = shell().invoke("plugin:webview|create_webview_window", {{"label", label}});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->ok);
  EXPECT_NE(again->value.dump().find("already exists"), std::string::npos) << again->value.dump();

  auto title = shell().invoke("plugin:window|title", {{"label", label}});
  ASSERT_TRUE(title);
  EXPECT_EQ(title->value, "Standup");

  // The main page is denied close but granted destroy, which is why the window is removed with
  // destroy below.
  auto close = shell().invoke("plugin:window|close");
  ASSERT_TRUE(close);
  EXPECT_FALSE(close->ok);
  EXPECT_EQ(close->value, "Command plugin:window|close not allowed by ACL");

  auto destroyed = shell().invoke("plugin:window|destroy", {{"label", label}});
  ASSERT_TRUE(destroyed);
  EXPECT_TRUE(destroyed->ok) << destroyed->value.dump();
  // The window may leave the list a little after the answer, so its absence is polled for up to 10
  // s.
  EXPECT_TRUE(e2e::wait_until([&] { return !has_window(label); }, 10s));
}

// Opens a window from the main page, moves the driver into it, tries a table of commands from
// there, then returns to the main page to check the effects.
TEST_F(MeetingWindowE2e, AMeetingWindowMayCallItsGrantsAndNothingElse) {
  const std::string label = "meeting-e2e";
  // Must be read before the window opens: the new handle is recognised only by differing from this
  // one.
  const std::string main_handle = current_handle();
  auto opened = shell().invoke("plugin:webview|create_webview_window",
                               {{"label", label}, {"title", "Meeting"}});
  ASSERT_TRUE(opened && opened->ok) << (opened ? opened->value.dump() : opened.error().describe());

  std::string meeting_handle;
  // The result is not needed, because an empty meeting_handle already tells that no second handle
  // appeared in time.
  e2e::wait_until(
      [&] {
        for (const auto& h : handles())
          if (h != main_handle) meeting_handle = h;
        return !meeting_handle.empty();
      },
      10s);
  if (meeting_handle.empty()) {
    // The shell outlives this test, so the window is destroyed before skipping or it would remain
    // for the next one.
    shell().invoke("plugin:window|destroy", {{"label", label}});
    GTEST_SKIP() << "the shell lets WebDriver drive only its main web view";
  }
  // A failed ASSERT returns from the test at once; this destructor still points the driver back at
  // the main window, where later tests expect it.
  struct Back {
    MeetingWindowE2e& t;
    std::string handle;
    ~Back() { t.switch_to(handle); }
  } back{*this, main_handle};
  ASSERT_TRUE(switch_to(meeting_handle));
  auto ready = shell().wait_for_page(true, 30s);
  ASSERT_TRUE(ready) << ready.error().describe();
  // Proves that the calls below come from the meeting window; from the main page they would be
  // judged by other grants.
  auto own = shell().execute("return window.__shell.metadata.windowLabel;");
  ASSERT_TRUE(own);
  ASSERT_EQ(*own, label);

  struct Case {
    const char* command;
    Json args;
    bool allowed;
  };
  // Allowed rows really run, so their effects last: the title set here is read back from the main
  // page further down.
  const Case cases[] = {
      {"plugin:app|name", Json::object(), true},
      {"plugin:app|version", Json::object(), true},
      {"plugin:event|listen", {{"event", "desktop-login-callback"}}, true},
      {"plugin:window|is_visible", Json::object(), true},
      {"plugin:window|set_title", {{"title", "Renamed"}}, true},
      {"plugin:webview|webview_size", Json::object(), true},
      {"plugin:store|load", {{"path", "e2e-meeting.json"}}, true},
      {"plugin:window|show", Json::object(), false},
      {"plugin:window|set_focus", Json::object(), false},
      {"plugin:window|maximize", Json::object(), false},
      {"plugin:webview|create_webview_window", {{"label", "meeting-other"}}, false},
      {"plugin:webview|webview_close", Json::object(), false},
      {"plugin:shell|open", {{"path", "https://example.com"}}, false},
      {"plugin:shell|execute", {{"program", "exec-sh"}, {"args", {"-c", "true"}}}, false},
      {"plugin:store|set", {{"rid", 1}, {"key", "k"}, {"value", 1}}, false},
      {"plugin:store|save", {{"rid", 1}}, false},
      {"plugin:updater|check", Json::object(), false},
      {"plugin:log|log", Json::object(), false},
      {"plugin:app|app_hide", Json::object(), false},
      {"plugin:dialog|message", {{"message", "hi"}}, false},
  };
  for (const auto& c : cases) {
    auto answer = shell().invoke(c.command, c.args);
    ASSERT_TRUE(answer) << c.command << ": " << answer.error().describe();
    // Checked apart from ok, so that a script failure in the page cannot pass for a refusal in the
    // rows that expect one.
    EXPECT_FALSE(answer->page_error) << c.command << ": " << answer->value.dump();
    EXPECT_EQ(answer->ok, c.allowed) << c.command << ": " << answer->value.dump();
    if (!c.allowed) {
      // The full text is compared, for example "Command plugin:window|show not allowed by ACL", so
      // a command failing for another reason does not count as denied.
      EXPECT_EQ(answer->value, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
  // The table only checks that the call is allowed; this checks what it answers.
  auto name = shell().invoke("plugin:app|name");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->value, "Tevaro");

  // The menu passes the table and then says it is not offered here.
  auto menu = shell().invoke("plugin:menu|new");
  ASSERT_TRUE(menu);
  EXPECT_FALSE(menu->ok);
  EXPECT_NE(menu->value.dump().find("not supported"), std::string::npos) << menu->value.dump();

  // The title was set without a label. Reading it by label from the main page shows that it was
  // the meeting window that got renamed.
  ASSERT_TRUE(switch_to(main_handle));
  auto renamed = shell().invoke("plugin:window|title", {{"label", label}});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->value, "Renamed");
  // The close below carries no label either, so it has to be sent from the meeting window.
  ASSERT_TRUE(switch_to(meeting_handle));

  // The meeting window may close itself (the page goes before its answer can reach the
  // driver); the main page then no longer sees it.
  shell().invoke("plugin:window|close");
  // has_window runs its command in the driver's current window, so the driver must leave the
  // closed one first.
  ASSERT_TRUE(switch_to(main_handle));
  EXPECT_TRUE(e2e::wait_until([&] { return !has_window(label); }, 10s));
}

}  // namespace
