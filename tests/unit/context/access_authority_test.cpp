/*
 * Pins down which window may call which command. The application's tables are built once and
 * shared through `authority()` and `tables()`; one test counts and fingerprints their contents,
 * and others put a long list of calls to `judge`. Further tests feed small hand-made declarations
 * to `resolve_access_tables` to show that denials win and that bad declarations are refused. The
 * wildcard matching of window labels, on which the grants rest, is tested by itself at the end. A
 * change to the permission data is expected to move the figures here, and they have to be updated
 * together.
 */
#include "context/access_authority.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using context::AccessTables;

const context::Authority& authority() {
  // Built on the first call and kept for the whole run, so references into the tables stay valid
  // from one test to the next.
  static const auto built = context::build_access_authority();
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
  // The first star unwraps the result, the second follows the pointer it holds. The cast names the
  // concrete type, which the tests need for `tables()`.
  return static_cast<const context::Authority&>(**built);
}

const AccessTables& tables() { return authority().tables(); }

// Looks at window patterns and nothing else. That suffices for this data because the shape test
// also checks that each grant is local and has no webview patterns.
bool grants_window(const std::vector<context::Grant>& grants, std::string_view label) {
  for (const auto& g : grants)
    for (const auto& p : g.windows)
      if (p.matches(label)) return true;
  return false;
}

// The shape of the whole table: every figure the permission data is known to resolve to.
TEST(AccessTables, ResolveToTheExpectedShape) {
  const auto& t = tables();
  std::vector<std::string> ids;
  // The expected list is alphabetical, so the comparison relies on the map being walked in key
  // order.
  for (const auto& [id, _] : t.manifests) ids.push_back(id);
  EXPECT_EQ(
      ids, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu",
                                     "core:path", "core:resources", "core:tray", "core:webview",
                                     "core:window", "dialog", "log", "shell", "store", "updater"}));
  // "core" has no permissions of its own. Its default set just refers to the default sets of nine
  // other manifests, which is why it has no row in the table below.
  EXPECT_TRUE(t.manifests.at("core").permissions.empty());
  EXPECT_EQ(t.manifests.at("core").default_set.members,
            (std::vector<std::string>{
                "core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"}));

  // Per manifest: commands, commands with grants, and commands granted to each window.
  struct Row {
    const char* manifest;
    // `commands` counts distinct names, `granted` those with an entry in the allow table, and the
    // next three those open to each kind of window. For "dialog" that is 3 commands, 1 granted, to
    // main and meeting windows but not to login.
    std::size_t commands, granted, main, login, meeting, default_members;
  };
  // The rows cover the manifests other than "core". Their `granted` column adds up to 127, the
  // size of the allow table checked further down, so no key there belongs to a command outside
  // these rows.
  const Row rows[] = {
      {"core:app", 15, 8, 8, 8, 8, 8},       {"core:event", 4, 4, 4, 4, 4, 4},
      {"core:resources", 1, 1, 1, 1, 1, 1},  {"log", 1, 0, 0, 0, 0, 1},
      {"core:image", 5, 5, 5, 5, 5, 5},      {"core:menu", 22, 22, 22, 22, 22, 22},
      {"core:tray", 12, 12, 12, 12, 12, 12}, {"core:path", 8, 8, 8, 8, 8, 8},
      {"dialog", 3, 1, 1, 0, 1, 3},          {"updater", 4, 4, 4, 0, 0, 4},
      {"shell", 5, 3, 3, 0, 0, 1},           {"store", 14, 14, 14, 14, 3, 14},
      {"core:webview", 18, 6, 6, 4, 4, 4},   {"core:window", 78, 39, 35, 30, 36, 28},
  };
  std::size_t permissions = 0, allows = 0, denies = 0, commands = 0;
  std::size_t main = 0, login = 0, meeting = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.manifest);
    const auto& m = t.manifests.at(row.manifest);
    // A set, because the allow and deny permissions of a command name the same command and it must
    // count once.
    std::set<std::string> names;
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(p.identifier, id);
      // Each permission names exactly one command, on one side or the other.
      EXPECT_EQ(p.allow.size() + p.deny.size(), 1u);
      (id.starts_with("allow-") ? allows : denies)++;
      for (const auto& c : p.allow) names.insert(c);
      for (const auto& c : p.deny) names.insert(c);
    }
    permissions += m.permissions.size();
    EXPECT_EQ(names.size(), row.commands);
    EXPECT_EQ(m.default_set.identifier, "default");
    EXPECT_EQ(m.default_set.description, "");
    EXPECT_EQ(m.default_set.members.size(), row.default_members);
    // Command keys drop the "core:" part: `row.manifest + 5` skips its five characters, so
    // "core:app" gives "plugin:app|" while "dialog" gives "plugin:dialog|".
    std::string prefix =
        "plugin:" +
        std::string(std::string_view(row.manifest).starts_with("core:") ? row.manifest + 5
                                                                        : row.manifest) +
        "|";
    std::size_t granted = 0, w[3] = {0, 0, 0};
    for (const auto& name : names) {
      auto entry = t.allowed.find(prefix + name);
      // A command that no grant mentions has no entry at all, rather than an empty one.
      if (entry == t.allowed.end()) continue;
      ++granted;
      w[0] += grants_window(entry->second, "main");
      w[1] += grants_window(entry->second, "desktop-login");
      // "meeting-x" stands for any label that fits the pattern "meeting-*".
      w[2] += grants_window(entry->second, "meeting-x");
    }
    EXPECT_EQ(granted, row.granted);
    EXPECT_EQ(w[0], row.main);
    EXPECT_EQ(w[1], row.login);
    EXPECT_EQ(w[2], row.meeting);
    commands += names.size();
    main += w[0], login += w[1], meeting += w[2];
  }
  // 190 commands with an allow and a deny permission each make 380. The other 4 are the allow and
  // deny forms of `ask` and `confirm` in "dialog", which name the `message` command again.
  EXPECT_EQ(permissions, 384u);
  EXPECT_EQ(allows, 192u);
  EXPECT_EQ(denies, 192u);
  EXPECT_EQ(commands, 190u);
  EXPECT_EQ(main, 123u);
  EXPECT_EQ(login, 108u);
  EXPECT_EQ(meeting, 104u);

  // The resolved allow table: keys, grants, patterns, and how the grants are shaped.
  EXPECT_EQ(t.allowed.size(), 127u);
  std::size_t grants = 0, patterns = 0;
  // Counts how many keys share each arrangement of grants. A grant is written as its patterns in
  // parentheses, so a key granted separately to main and to meeting windows becomes
  // "(main,)(meeting-*,)". Order matters: the same grants resolved in another order would give
  // another shape.
  std::map<std::string, std::size_t> shapes;
  for (const auto& [key, entry] : t.allowed) {
    std::string shape;
    for (const auto& g : entry) {
      ++grants;
      EXPECT_TRUE(g.local) << key;
      EXPECT_TRUE(g.webviews.empty()) << key;
      // `execute` is the one command whose grants carry a scope.
      EXPECT_EQ(g.scope.has_value(), key == "plugin:shell|execute") << key;
      shape += "(";
      for (const auto& p : g.windows) {
        ++patterns;
        shape += p.text() + ",";
      }
      shape += ")";
    }
    ++shapes[shape];
  }
  // Follows from the shapes below: 94 keys with 3 grants, 12 with 1, 11 with 2, 3 with 2, 4 with
  // 1, 2 with 1 and 1 with 5 make 333. The two keys whose single grant lists three patterns add 2
  // more each, hence 337 patterns.
  EXPECT_EQ(grants, 333u);
  EXPECT_EQ(patterns, 337u);
  // The counts add up to the 127 keys. The figures per window can be checked here too: leaving out
  // the 4 keys granted to meeting windows alone gives the 123 open to main.
  EXPECT_EQ(shapes, (std::map<std::string, std::size_t>{
                        {"(main,)(desktop-login,)(meeting-*,)", 94},
                        {"(main,)", 12},
                        {"(main,)(desktop-login,)", 11},
                        {"(main,)(meeting-*,)", 3},
                        {"(meeting-*,)", 4},
                        {"(desktop-login,main,meeting-*,)", 2},
                        {"(main,)(main,)(desktop-login,)(desktop-login,)(meeting-*,)", 1},
                    }));
  EXPECT_EQ(shapes.size(), 7u);

  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.global_scopes.empty());
  EXPECT_FALSE(t.app_has_manifest);
  // These two stop the test on failure, because `at(1)` below would throw without that entry.
  ASSERT_EQ(t.scopes.size(), 1u);
  ASSERT_TRUE(t.scopes.contains(1));
  EXPECT_TRUE(t.scopes.at(1).deny.empty());
  EXPECT_EQ(
      t.scopes.at(1).allow,
      (std::vector<nlohmann::json>{nlohmann::json::parse(
          R"({"name":"exec-sh","cmd":"sh","args":["-c",{"validator":"\\S+"}],"sidecar":false})")}));
}

// `ask` and `confirm` are permission names without a command of their own. This explains how
// "dialog" has 10 permissions for 3 commands, and why the calls below find no `ask` or `confirm`
// command to allow.
TEST(AccessTables, DialogAskAndConfirmNameTheMessageCommand) {
  const auto& perms = tables().manifests.at("dialog").permissions;
  ASSERT_EQ(perms.size(), 10u);
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"})
    EXPECT_EQ(perms.at(id).allow, std::vector<std::string>{"message"}) << id;
  for (const char* id : {"deny-ask", "deny-confirm", "deny-message"})
    EXPECT_EQ(perms.at(id).deny, std::vector<std::string>{"message"}) << id;
}

struct Case {
  // Has the form "plugin:name|command". Rows with a hyphen in the command, without the separator
  // or without the "plugin:" prefix check that such keys are not quietly mapped to a real command.
  const char* key;
  // Near misses matter as much as hits: "meeting-" fits "meeting-*" with nothing after the hyphen,
  // whereas "meeting", "Main" and "main2" fit no pattern.
  const char* label;
  // The expected answer when the last argument of `judge` is true; with false, the same rows must
  // be refused throughout.
  bool allowed;
};

// Calls from the application's own pages, by command key and calling window.
const Case kCases[] = {
    {"plugin:app|name", "main", true},
    {"plugin:app|version", "desktop-login", true},
    {"plugin:app|framework_version", "meeting-", true},
    {"plugin:app|supports_multiple_windows", "meeting-42", true},
    {"plugin:app|app_hide", "main", false},
    {"plugin:app|set_dock_visibility", "main", false},
    {"plugin:app|default_window_icon", "meeting-1", false},
    {"plugin:app|bundle-type", "main", false},
    {"plugin:log|log", "main", false},
    {"plugin:log|log", "desktop-login", false},
    {"plugin:event|listen", "meeting-abc", true},
    {"plugin:event|emit_to", "desktop-login", true},
    {"plugin:resources|close", "meeting-", true},
    {"plugin:image|from_bytes", "desktop-login", true},
    {"plugin:menu|set_as_windows_menu_for_nsapp", "meeting-9", true},
    {"plugin:menu|remove-at", "main", false},
    {"plugin:menu|open", "main", false},
    {"plugin:tray|set_show_menu_on_left_click", "main", true},
    {"plugin:path|is_absolute", "meeting", false},
    {"plugin:path|join", "Main", false},
    {"plugin:path|join", "main2", false},
    {"plugin:path|join", "desktop-login-2", false},
    {"plugin:path|join", "Desktop-login", false},
    {"plugin:path|join", "xmeeting-1", false},
    {"plugin:path|join", "", false},
    {"plugin:dialog|open", "main", true},
    {"plugin:dialog|open", "meeting-room", true},
    {"plugin:dialog|open", "desktop-login", false},
    {"plugin:dialog|message", "main", false},
    {"plugin:dialog|save", "main", false},
    {"plugin:dialog|confirm", "main", false},
    {"plugin:dialog|ask", "meeting-1", false},
    {"plugin:updater|check", "main", true},
    {"plugin:updater|download_and_install", "main", true},
    {"plugin:updater|install", "desktop-login", false},
    {"plugin:updater|check", "meeting-1", false},
    {"plugin:shell|execute", "main", true},
    {"plugin:shell|kill", "main", true},
    {"plugin:shell|open", "main", true},
    {"plugin:shell|open", "desktop-login", false},
    {"plugin:shell|execute", "meeting-1", false},
    {"plugin:shell|spawn", "main", false},
    {"plugin:shell|stdin_write", "main", false},
    {"plugin:store|load", "meeting-1", true},
    {"plugin:store|get", "meeting-1", true},
    {"plugin:store|get_store", "meeting-1", true},
    {"plugin:store|set", "meeting-1", false},
    {"plugin:store|save", "meeting-1", false},
    {"plugin:store|values", "meeting-1", false},
    {"plugin:store|save", "desktop-login", true},
    {"plugin:store|load", "main", true},
    {"plugin:store|get-store", "main", false},
    {"plugin:webview|create_webview_window", "main", true},
    {"plugin:webview|create_webview_window", "meeting-1", false},
    {"plugin:webview|create_webview_window", "desktop-login", false},
    {"plugin:webview|webview_close", "main", true},
    {"plugin:webview|webview_close", "meeting-1", false},
    {"plugin:webview|create_webview", "main", false},
    {"plugin:webview|print", "main", false},
    {"plugin:webview|internal_toggle_devtools", "desktop-login", true},
    {"plugin:webview|webview_size", "meeting-1", true},
    {"plugin:window|show", "main", true},
    {"plugin:window|unminimize", "main", true},
    {"plugin:window|set_focus", "main", true},
    {"plugin:window|show", "desktop-login", false},
    {"plugin:window|set_focus", "meeting-1", false},
    {"plugin:window|close", "main", false},
    {"plugin:window|hide", "main", false},
    {"plugin:window|close", "meeting-", true},
    {"plugin:window|close", "meeting-x y", true},
    {"plugin:window|close", "desktop-login", false},
    {"plugin:window|destroy", "desktop-login", false},
    {"plugin:window|destroy", "main", true},
    {"plugin:window|start_dragging", "meeting-1", true},
    {"plugin:window|set_title", "meeting-1", true},
    {"plugin:window|set_size", "main", false},
    {"plugin:window|set_theme", "desktop-login", true},
    {"plugin:window|set_background_color", "meeting-1", true},
    {"plugin:window|set_background_color", "main", true},
    {"plugin:window|title", "meeting", false},
    {"plugin:window|is_visible", "MAIN", false},
    {"plugin:window|create", "main", false},
    {"plugin:window|maximize", "main", false},
    {"plugin:window|set_fullscreen", "meeting-1", false},
    {"plugin:window|get-all-windows", "main", false},
    {"plugin:window|inner_size", "desktop-login", true},
    {"plugin:nothing|name", "main", false},
    {"plugin:app", "main", false},
    {"app|name", "main", false},
    {"read_artifact_file", "main", false},
};

TEST(AccessAuthority, JudgesEachCallByKeyAndWindow) {
  for (const auto& c : kCases) {
    auto judged = authority().judge(c.key, c.label, c.label, true);
    EXPECT_EQ(judged.has_value(), c.allowed) << c.key << " from \"" << c.label << "\"";
    if (!judged) {
      // The message names the command but not the window, and is the same whether the command is
      // unknown or just not granted to this caller.
      EXPECT_EQ(judged.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST(AccessAuthority, RefusesEveryCallFromOtherContent) {
  // Runs the same rows, including those allowed above, and changes just the last argument. The
  // grants in this data are marked local, so none of them can apply.
  for (const auto& c : kCases)
    EXPECT_FALSE(authority().judge(c.key, c.label, c.label, false)) << c.key;
}

TEST(AccessAuthority, OnlyExecuteReceivesAScope) {
  // Walks the resolved table instead of a fixed list, so a command granted later is covered
  // without a change here.
  for (const auto& [key, entry] : tables().allowed) {
    for (const char* label : {"main", "desktop-login", "meeting-1"}) {
      auto judged = authority().judge(key, label, label, true);
      // A key in the table need not be open to each of the three labels; refused pairs carry no
      // scope to look at.
      if (!judged) continue;
      EXPECT_TRUE(judged->deny.empty()) << key;
      if (key == "plugin:shell|execute") {
        // Guards the index into `allow` on the next line.
        ASSERT_EQ(judged->allow.size(), 1u);
        EXPECT_EQ(judged->allow[0]["name"], "exec-sh");
      } else {
        EXPECT_TRUE(judged->allow.empty()) << key;
      }
    }
  }
}

TEST(AccessAuthority, ADenyWinsOverAnAllowForTheSameWindow) {
  // The application's own data denies nothing; the mechanism still has to honour denials.
  std::vector<context::ComponentDecl> components = {
      {"thing", {"go", "stop"}, {"allow-go", "allow-stop"}}};
  // "w-2" fits both patterns, so it is allowed `go` by the default set and denied it by the second
  // grant. "w-1" fits the first pattern alone.
  std::vector<context::GrantDecl> grants = {
      {{"w-*"}, {{"thing:default"}}},
      {{"w-2"}, {{"thing:deny-go"}}},
  };
  auto built = context::resolve_access_tables(components, {"core", {}}, grants);
  ASSERT_TRUE(built) << built.error();
  context::Authority a(std::move(*built));
  EXPECT_TRUE(a.judge("plugin:thing|go", "w-1", "w-1", true));
  EXPECT_FALSE(a.judge("plugin:thing|go", "w-2", "w-2", true));
  // The denial covers the one command it names; `stop` stays open to the same window.
  EXPECT_TRUE(a.judge("plugin:thing|stop", "w-2", "w-2", true));
}

TEST(AccessTables, BadDeclarationsStopTheBuild) {
  using context::ComponentDecl;
  using context::GrantDecl;
  struct Bad {
    const char* what;
    std::vector<ComponentDecl> components;
    std::vector<GrantDecl> grants;
  };
  // Each row has one defect in otherwise valid data. In the first two, "a:allow-x" is a real
  // permission and the pattern alone is at fault. The last three have no grants, so the component
  // declarations must be checked even when nothing refers to them.
  const Bad bad[] = {
      {"unparsable pattern", {{"a", {"x"}, {}}}, {{{"main["}, {{"a:allow-x"}}}}},
      {"reversed range", {{"a", {"x"}, {}}}, {{{"[z-a]"}, {{"a:allow-x"}}}}},
      {"unknown permission", {{"a", {"x"}, {}}}, {{{"main"}, {{"a:allow-y"}}}}},
      {"unknown manifest", {{"a", {"x"}, {}}}, {{{"main"}, {{"b:allow-x"}}}}},
      {"unqualified reference", {{"a", {"x"}, {}}}, {{{"main"}, {{"allow-x"}}}}},
      {"default set names unknown permission", {{"a", {"x"}, {"allow-y"}}}, {}},
      {"duplicate command", {{"a", {"x", "x"}, {}}}, {}},
      {"alias for no command", {{"a", {"x"}, {}, {{"ask", "y"}}}}, {}},
  };
  for (const auto& b : bad)
    EXPECT_FALSE(context::resolve_access_tables(b.components, {"core", {}}, b.grants)) << b.what;
}

TEST(WildcardPattern, MatchesWholeLabelsCaseSensitively) {
  struct M {
    const char* pattern;
    const char* label;
    bool matches;
  };
  // The pattern has to cover the whole label. In "a*b*c" the stars can take "X" and "YbZ" from
  // "aXbYbZc", but without the final "c" nothing matches. A "!" right after the bracket negates
  // the set, and a "]" in that place is an ordinary member, so "w-[]x]" matches "w-]".
  const M cases[] = {
      {"meeting-*", "meeting-", true},
      {"meeting-*", "meeting-a-b", true},
      {"meeting-*", "meeting", false},
      {"meeting-*", "Meeting-1", false},
      {"meeting-*", "xmeeting-1", false},
      {"main", "main", true},
      {"main", "main ", false},
      {"main", "mai", false},
      {"*", "", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"w-?", "w-1", true},
      {"w-?", "w-", false},
      {"w-[0-9]", "w-7", true},
      {"w-[!0-9]", "w-7", false},
      {"w-[]x]", "w-]", true},
  };
  for (const auto& c : cases) {
    auto p = context::WildcardPattern::parse(c.pattern);
    // Stops before `p` is dereferenced if the pattern did not parse.
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
  }
}

}  // namespace
