#include "workbench/installed_commands.h"

#include <gtest/gtest.h>

#include "workbench/registry.h"
#include "workbench_test_support.h"

namespace {
namespace fs = std::filesystem;
using namespace workbench::installed_commands;
using workbench_test::TempDir;

workbench::CommandEnv env_at(const fs::path& root) {
  workbench::CommandEnv env;
  env.store_root = [root]() -> util::Result<fs::path> { return root; };
  env.display_name = "Tevaro";
  env.lock_timeout = std::chrono::milliseconds(100);
  return env;
}

// The store comes from the env: its failure is the answer, but only after the request's own
// checks; the list makes the store's layout; the mark waits for the store lock.
TEST(InstalledCommands, StoreFromTheEnvChecksFirstAndTheLock) {
  TempDir dir;
  const fs::path root = dir.path / "store";
  workbench::CommandEnv no_store = env_at(root);
  no_store.store_root = []() -> util::Result<fs::path> { return util::fail("no home"); };
  EXPECT_EQ(list_installed_workbenches(no_store).error(), "no home");
  EXPECT_EQ(mark_workbench_sync_state(no_store, {"a b", "synced", std::nullopt}).error(),
            "workbenchId contains unsupported characters");
  EXPECT_EQ(mark_workbench_sync_state(no_store, {"demo", "done", std::nullopt}).error(),
            "unsupported Workbench syncState=done");
  EXPECT_EQ(mark_workbench_sync_state(no_store, {"demo", "synced", std::nullopt}).error(),
            "no home");

  const auto env = env_at(root);
  auto listed = list_installed_workbenches(env);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->dump(), R"({"items":[],"total":0})");
  EXPECT_TRUE(fs::is_directory(root / "runtime"));

  workbench::registry::WorkbenchInstallRegistry reg;
  reg.items.push_back({"demo", "demo", "1.0.0", std::nullopt, "linux", "x64", std::nullopt,
                       std::nullopt, "/p", "/p/m", std::nullopt, {}, "unknown", std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt, "t0", "t1"});
  reg.updated_at = "t";
  ASSERT_TRUE(workbench::registry::write_install_registry(
      workbench::registry::install_registry_path(root), reg));
  {
    auto held = workbench::open_and_lock(env, root);
    ASSERT_TRUE(held) << held.error();
    auto waited = mark_workbench_sync_state(env, {"demo", "synced", std::nullopt});
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().starts_with("timed out waiting for runtime.lock")) << waited.error();
  }
  auto marked = mark_workbench_sync_state(env, {"demo", "synced", std::nullopt});
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ((*marked)["syncState"], "synced");
}

}  // namespace
