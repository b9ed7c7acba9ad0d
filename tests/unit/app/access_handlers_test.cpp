// The access table and the components the shell builds, checked against each other on the
// headless backend: a command the main window may call must have a handler, and a handler no
// window may call is dead code or a missing grant.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/app_lib_internal.h"
#include "brand/build_variant.h"
#include "context/access_authority.h"
#include "framework/headless.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"

namespace fw = framework;
namespace hl = framework::headless;

namespace {

struct Key {
  std::string component, command;
};

std::optional<Key> split_key(const std::string& key) {
  constexpr std::string_view kPlugin = "plugin:";
  const auto bar = key.find('|');
  if (!key.starts_with(kPlugin) || bar == std::string::npos) return std::nullopt;
  return Key{key.substr(kPlugin.size(), bar - kPlugin.size()), key.substr(bar + 1)};
}

bool granted_to(const std::vector<context::Grant>& grants, std::string_view window) {
  for (const auto& grant : grants)
    for (const auto& pattern : grant.windows)
      if (pattern.matches(window)) return true;
  return false;
}

TEST(AccessAndHandlers, AllowedCommandsHaveHandlersAndHandlersAreAllowed) {
  test_support::TempDir dir;
  auto tables = context::build_access_tables();
  ASSERT_TRUE(tables) << tables.error();
  auto authority = context::build_access_authority();
  ASSERT_TRUE(authority) << authority.error();

  fw::Context context =
      test_support::headless_context("test.access.crosscheck", {"main", "desktop-login"});
  context.authority = *authority;
  fw::BuildOptions options = test_support::headless_options(1, 1);
  options.paths.app_data_dir = (dir.path() / "data").string();
  options.paths.app_config_dir = (dir.path() / "config").string();
  options.paths.app_cache_dir = (dir.path() / "cache").string();
  options.paths.app_log_dir = (dir.path() / "logs").string();
  test_support::HeadlessApp headless(
      app_lib::configure_builder(brand::build_variant::brand(), options), context);
  auto& app = headless.app;
  ASSERT_TRUE(app);
  const auto components = hl::component_commands(app->handle());
  for (const char* name : {"event", "window", "webview", "dialog", "shell", "store", "log"})
    ASSERT_TRUE(components.contains(name)) << name;

  auto has_handler = [&](const Key& key) {
    auto it = components.find(key.component);
    if (it == components.end()) return false;
    if (!it->second) return true;  // answers every name (the unsupported stand-ins)
    return std::ranges::find(*it->second, key.command) != it->second->end();
  };
  std::size_t main_keys = 0;
  for (const auto& [key, grants] : tables->allowed) {
    if (!granted_to(grants, "main")) continue;
    ++main_keys;
    auto parsed = split_key(key);
    ASSERT_TRUE(parsed) << key;
    EXPECT_TRUE(has_handler(*parsed)) << key << " is allowed to the main window but has no handler";
  }

  ASSERT_NE(main_keys, 0u) << "no command is allowed to the main window";

  std::set<std::string> allowed_somewhere;
  for (const auto& [key, grants] : tables->allowed)
    if (!grants.empty()) allowed_somewhere.insert(key);
  for (const auto& [component, commands] : components) {
    if (!commands) continue;
    for (const auto& command : *commands) {
      const std::string key = "plugin:" + component + "|" + command;
      EXPECT_TRUE(allowed_somewhere.contains(key)) << key << " has a handler no window may call";
    }
  }
  // The fullscreen-exit observer holds the main window, which holds the app: destroying the
  // window ends that cycle, as closing it for good does in the shell.
  if (auto main = app->handle().get_window("main")) main->destroy();
}

}  // namespace
