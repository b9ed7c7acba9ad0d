// The core components and the promise that every call the access table lets through finds a
// component that answers it.
#include "components_fixture.h"
#include "framework/components/dialog_backend.h"
#include "framework/components/path.h"
#include "platform/opener.h"

namespace {

using namespace components_test;
using framework::Json;
namespace fc = framework::components;
namespace pt = framework::components::path_text;

TEST(PathText, FollowsPosixRules) {
  struct Case {
    const char* fn;
    const char* in;
    const char* out;
  };
  // Relative paths keep the leading ".." parts they cannot cancel, while at the root they vanish:
  // "../a/../../b" loses only a, but "/../a" is "/a". An extension comes without its dot, and
  // neither a leading dot nor one in a folder name starts an extension.
  const Case cases[] = {
      {"normalize", "/a/./b/../c//d/", "/a/c/d"},
      {"normalize", "../a/../../b", "../../b"},
      {"normalize", "/../a", "/a"},
      {"normalize", "", "."},
      {"normalize", "a/..", "."},
      {"dirname", "/a/b/", "/a"},
      {"dirname", "a", "."},
      {"dirname", "/", "/"},
      {"dirname", "/a", "/"},
      {"basename", "/a/b.txt", "b.txt"},
      {"basename", "/a/b/", "b"},
      {"basename", "/", ""},
      {"extname", "/a/b.tar.gz", "gz"},
      {"extname", "/a/.bashrc", ""},
      {"extname", "/a.d/b", ""},
      {"extname", "b.", ""},
  };
  for (const auto& c : cases) {
    std::string fn = c.fn, got;
    if (fn == "normalize") got = pt::normalize(c.in);
    if (fn == "dirname") got = pt::dirname(c.in);
    if (fn == "basename") got = pt::basename(c.in);
    if (fn == "extname") got = pt::extname(c.in);
    EXPECT_EQ(got, c.out) << c.fn << "(" << c.in << ")";
  }
  // The suffix may be given with or without its dot, but it is not removed when it is the entire
  // name.
  EXPECT_EQ(pt::basename("/a/b.txt", "txt"), "b");
  EXPECT_EQ(pt::basename("/a/b.txt", ".txt"), "b");
  EXPECT_EQ(pt::basename("/a/.txt", ".txt"), ".txt");
  // Empty parts are skipped and the rest is normalized: a/../b/c/ loses a and the final slash.
  EXPECT_EQ(pt::join({"a", "", "../b", "c/"}), "b/c");
  // An absolute part discards everything before it, the working directory included, so "x" leaves
  // no trace.
  EXPECT_EQ(pt::resolve({"x", "/abs", "y/../z"}, "/cwd"), "/abs/z");
  EXPECT_EQ(pt::resolve({"x"}, "/cwd"), "/cwd/x");
}

TEST(CoreComponents, AnswerForEveryWindowTheyServe) {
  ComponentApp app;
  for (const char* window : {"main", "desktop-login", "meeting-1"}) {
    EXPECT_EQ(app.ok(window, "plugin:app|name"), "Tevaro");
    EXPECT_EQ(app.ok(window, "plugin:app|version"), "2.0.36");
    // The extra path is normalized below the folder, so x/../y ends as y.
    EXPECT_EQ(app.ok(window, "plugin:path|resolve_directory",
                     {{"directory", "appData"}, {"path", "x/../y"}}),
              (app.dir / "data" / "y").string());
    // Labels come back in sorted order, whichever window asks.
    EXPECT_EQ(app.ok(window, "plugin:window|get_all_windows"),
              Json({"desktop-login", "main", "meeting-1"}));
  }
  // The label without a dash and suffix is not covered by the grants that admit meeting-1.
  EXPECT_EQ(app.refused("meeting", "plugin:app|name"),
            "Command plugin:app|name not allowed by ACL");
  EXPECT_EQ(app.refused("main", "plugin:app|app_hide"),
            "Command plugin:app|app_hide not allowed by ACL");
  app.refused("main", "plugin:path|resolve_directory", {{"directory", "nowhere"}});
  // paths must be a list; a single string is refused.
  app.refused("main", "plugin:path|join", {{"paths", "a/b"}});
}

TEST(CoreComponents, WindowCommandsActOnTheCallerUnlessALabelIsGiven) {
  ComponentApp app;
  namespace hl = framework::headless;
  auto shows = [&](const char* label) { return hl::window_state(app.handle, label).show_calls; };
  // Windows may have been shown before this point, so only the differences are compared.
  int main_before = shows("main"), meeting_before = shows("meeting-1");
  app.ok("main", "plugin:window|show");
  EXPECT_EQ(shows("main"), main_before + 1);
  app.ok("main", "plugin:window|show", {{"label", "meeting-1"}});
  EXPECT_EQ(shows("meeting-1"), meeting_before + 1);
  EXPECT_EQ(app.refused("main", "plugin:window|show", {{"label", "nobody"}}),
            "window `nobody` not found");
  // A label of the wrong type is refused; it does not fall back to the calling window.
  app.refused("main", "plugin:window|show", {{"label", 7}});

  EXPECT_EQ(app.ok("meeting-1", "plugin:window|is_visible"), true);
  app.ok("meeting-1", "plugin:window|close");
  // No label was given, so the window that made the call is the one that closed.
  EXPECT_FALSE(hl::window_state(app.handle, "meeting-1").exists);
  EXPECT_NE(app.refused("main", "plugin:window|inner_position").find("not supported"),
            std::string::npos);
}

// The window's sizes, flags and title come from the backend, so windows in memory answer too.
TEST(CoreComponents, WindowDetailsComeFromTheBackend) {
  ComponentApp app;
  framework::WindowConfig w;
  w.label = "meeting-2";
  w.title = "Stand-up";
  w.width = 640;
  w.height = 480;
  w.resizable = false;
  // Created through the handle and not by a command, so the answers below can be traced to this
  // configuration.
  ASSERT_TRUE(app.handle.create_window(w));
  EXPECT_EQ(app.ok("meeting-2", "plugin:window|inner_size"),
            Json({{"width", 640}, {"height", 480}}));
  // A window in memory has no frame, so its outer size equals its inner one.
  EXPECT_EQ(app.ok("meeting-2", "plugin:window|outer_size"),
            Json({{"width", 640}, {"height", 480}}));
  EXPECT_EQ(app.ok("meeting-2", "plugin:window|title"), "Stand-up");
  EXPECT_EQ(app.ok("meeting-2", "plugin:window|is_resizable"), false);
  EXPECT_EQ(app.ok("meeting-2", "plugin:window|is_maximized"), false);
  EXPECT_EQ(app.ok("meeting-2", "plugin:window|scale_factor"), 1);
  EXPECT_EQ(app.ok("meeting-2", "plugin:window|theme"), "light");
  // With no screen behind the window the answer is null, not an error.
  EXPECT_TRUE(app.ok("meeting-2", "plugin:window|current_monitor").is_null());
}

TEST(CoreComponents, MainOpensMeetingAndLoginWindows) {
  ComponentApp app;
  app.ok("main", "plugin:webview|create_webview_window",
         {{"label", "meeting-42"}, {"url", "index.html#/meeting/42"}, {"width", 900}});
  EXPECT_TRUE(framework::headless::window_state(app.handle, "meeting-42").exists);
  // Labels are unique, and a second window with the same one is refused.
  EXPECT_NE(app.refused("main", "plugin:webview|create_webview_window", {{"label", "meeting-42"}})
                .find("already exists"),
            std::string::npos);
  // Empty, with a space, with a wildcard character, and outside ASCII: none of these is usable as
  // a label.
  for (const char* bad : {"", "meeting 1", "meeting-*", "ü"})
    app.refused("main", "plugin:webview|create_webview_window", {{"label", bad}});
  app.refused("main", "plugin:webview|create_webview_window", {{"label", "w"}, {"width", -5}});
  // The label itself would do, but the access table refuses the caller.
  EXPECT_EQ(
      app.refused("meeting-1", "plugin:webview|create_webview_window", {{"label", "meeting-2"}}),
      "Command plugin:webview|create_webview_window not allowed by ACL");
  EXPECT_EQ(app.ok("meeting-42", "plugin:webview|webview_position"), Json({{"x", 0}, {"y", 0}}));
}

TEST(UnsupportedComponents, PassTheTableThenSaySo) {
  std::vector<std::unique_ptr<framework::Component>> extra;
  extra.push_back(fc::updater_disabled());
  ComponentApp app(std::move(extra));
  // The access table admits these calls, so the refusal is the component's own text and not the
  // ACL's.
  EXPECT_EQ(app.refused("desktop-login", "plugin:menu|new"),
            "plugin:menu|new is not supported on this platform");
  EXPECT_EQ(app.refused("meeting-1", "plugin:tray|set_icon"),
            "plugin:tray|set_icon is not supported on this platform");
  EXPECT_EQ(app.refused("main", "plugin:image|size"),
            "plugin:image|size is not supported on this platform");
  EXPECT_EQ(app.refused("main", "plugin:updater|check"),
            "plugin:updater|check is not available: updates are disabled in this build");
  // The same command from a window without the grant stops at the table and never gets the
  // updater's text.
  EXPECT_EQ(app.refused("desktop-login", "plugin:updater|check"),
            "Command plugin:updater|check not allowed by ACL");
}

// Every key of the table, from a window it admits, reaches a component that answers; no call
// is "not found" and none is left without an answer.
TEST(AllComponents, EveryGrantedCallIsAnswered) {
  std::vector<std::unique_ptr<framework::Component>> extra;
  // Scripted dialogs and a recording opener let these commands answer without showing or launching
  // anything.
  extra.push_back(fc::dialog(std::make_shared<fc::ScriptedDialogBackend>()));
  extra.push_back(fc::shell(std::make_shared<platform::RecordingOpener>()));
  extra.push_back(fc::store());
  extra.push_back(fc::updater_disabled());
  ComponentApp app(std::move(extra));
  auto tables = context::build_access_tables();
  ASSERT_TRUE(tables);
  std::size_t calls = 0;
  for (const auto& [key, grants] : tables->allowed) {
    for (const char* window : {"main", "desktop-login", "meeting-1"}) {
      bool admitted = false;
      // One matching window pattern in any grant of the key is enough to admit the window.
      for (const auto& g : grants)
        for (const auto& p : g.windows) admitted = admitted || p.matches(window);
      if (!admitted) continue;
      // Closing commands get a window of their own to act on.
      Json args = Json::object();
      // Without a label these would act on the caller and take away a window that later keys still
      // need.
      if (key == "plugin:window|close" || key == "plugin:window|destroy" ||
          key == "plugin:webview|webview_close") {
        framework::WindowConfig w;
        // calls grows with each call made, which keeps these labels unique.
        w.label = "meeting-victim-" + std::to_string(calls);
        ASSERT_TRUE(app.handle.create_window(w));
        args["label"] = w.label;
      }
      auto r = app.call(window, key, args);
      ++calls;
      // An error counts as an answer; only silence fails here.
      EXPECT_TRUE(r.answered) << key << " from " << window;
      // The closing quote is part of the search, so it matches only where a text in the answer
      // ends in these words.
      if (!r.ok)
        EXPECT_EQ(r.value.dump().find("not found\""), std::string::npos)
            << key << ": " << r.value.dump();
    }
  }
  // 335 calls in all. Adding or removing a grant, or changing its windows, changes this total, so
  // the sum must be updated along with the access table.
  EXPECT_EQ(calls, 123u + 108u + 104u);
}

}  // namespace
