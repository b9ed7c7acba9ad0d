#include "workbench/installed.h"

#include <gtest/gtest.h>

#include "platform/host_target.h"
#include "workbench/manifest.h"
#include "workbench_test_support.h"

namespace {
using namespace workbench;
using workbench_test::TempDir;
using workbench_test::write_text;
namespace fs = std::filesystem;

void install_package(const fs::path& root, const std::string& id, const std::string& version,
                     const std::string& entrypoint = "bin/server") {
  auto m = *manifest::deserialize_content(util::OrderedJson(workbench_test::manifest_json()));
  m.entrypoint = entrypoint;
  const fs::path dir = registry::installed_package_dir(root, id, version);
  fs::create_directories(dir);
  ASSERT_TRUE(manifest::write_manifest_file(dir, m));
}

void set_mtime(const fs::path& dir, int seconds_ago) {
  fs::last_write_time(dir, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(WorkbenchInstalled, DiscoveryPicksTheNewestValidVersion) {
  TempDir dir;
  EXPECT_TRUE(installed::discover_installed_packages(dir.path)->empty());
  install_package(dir.path, "demo", "1.0.0");
  install_package(dir.path, "demo", "1.1.0");
  fs::create_directories(
      registry::installed_package_dir(dir.path, "demo", "2.0.0"));  // no manifest
  install_package(dir.path, "zeta", "1", "tools/Avatar-Server");
  install_package(dir.path, "bad name", "1");
  write_text(registry::packages_dir(dir.path) / "stray-file", "x");
  set_mtime(registry::installed_package_dir(dir.path, "demo", "1.0.0"), 200);
  set_mtime(registry::installed_package_dir(dir.path, "demo", "1.1.0"), 100);
  set_mtime(registry::installed_package_dir(dir.path, "demo", "2.0.0"), 0);

  auto found = installed::discover_installed_packages(dir.path);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  const auto& demo = (*found)[0];
  EXPECT_EQ(demo.workbench_id, "demo");
  EXPECT_EQ(demo.version, "1.1.0");
  EXPECT_EQ(demo.workbench_code, "demo");
  EXPECT_EQ(demo.platform, platform::host_target::kPlatform);
  EXPECT_EQ(demo.arch, platform::host_target::kArch);
  EXPECT_EQ(demo.sync_state, "unknown");
  EXPECT_EQ(demo.manifest_path,
            (registry::installed_package_dir(dir.path, "demo", "1.1.0") / "package_manifest.json")
                .string());
  EXPECT_EQ((*found)[1].workbench_code, "avatar");

  auto listed = installed::list_install_records(dir.path);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["total"], 2);
  const auto& view = (*listed)["items"][0];
  EXPECT_EQ(view["installedVersion"], "1.1.0");
  EXPECT_EQ(view["installState"], "installed");
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"workbenchId", "workbenchCode", "installedVersion",
                                      "platform", "arch", "installState", "syncState", "packageDir",
                                      "manifestPath", "installedAt", "updatedAt"}));
  EXPECT_FALSE(fs::exists(registry::install_registry_path(dir.path)));
}

TEST(WorkbenchInstalled, SyncStateMarksAndTheRegistryThenHolds) {
  TempDir dir;
  install_package(dir.path, "demo", "1");
  install_package(dir.path, "other", "1");
  auto mark = [&](std::string id, std::string state,
                  std::optional<std::string> error = std::nullopt) {
    return installed::update_install_sync_state(
        dir.path, requests::WorkbenchSyncStateRequest{id, state, error});
  };
  EXPECT_EQ(mark("a/b", "synced").error(), "workbenchId contains unsupported characters");
  EXPECT_EQ(mark("demo", "Synced").error(), "unsupported Workbench syncState=Synced");
  EXPECT_EQ(mark("nope", "synced").error(), "Workbench nope is not installed");
  EXPECT_FALSE(fs::exists(registry::install_registry_path(dir.path)));

  auto failed = mark("demo", "failed", "  boom ");
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ((*failed)["syncState"], "failed");
  EXPECT_EQ((*failed)["syncError"], "boom");
  // The first mark wrote every discovered workbench into the registry.
  auto reg = registry::read_install_registry(dir.path);
  ASSERT_TRUE(reg) << reg.error();
  ASSERT_EQ(reg->items.size(), 2u);
  EXPECT_EQ(reg->items[1].workbench_id, "other");

  EXPECT_FALSE(mark("demo", "failed", "   ")->contains("syncError"));
  ASSERT_TRUE(mark("demo", "failed", "x"));
  auto synced = mark("demo", "synced", "ignored");
  ASSERT_TRUE(synced);
  EXPECT_FALSE(synced->contains("syncError"));
  EXPECT_EQ((*synced)["installState"], "installed");

  // Once the registry holds records, other package directories are not listed.
  install_package(dir.path, "late", "1");
  EXPECT_EQ(mark("late", "synced").error(), "Workbench late is not installed");
  EXPECT_FALSE(installed::find_install_record(dir.path, "late")->has_value());
  fs::remove(registry::installed_package_dir(dir.path, "demo", "1") / "package_manifest.json");
  auto listed = installed::list_install_records(dir.path);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["items"][0]["installState"], "broken");
}

TEST(WorkbenchInstalled, AnUnreadableRegistryBlocksTheMarkAndIsNotReplaced) {
  TempDir dir;
  install_package(dir.path, "demo", "1");
  fs::create_directories(registry::install_registry_path(dir.path));  // reading it fails (EISDIR)
  auto r = installed::update_install_sync_state(
      dir.path, requests::WorkbenchSyncStateRequest{"demo", "synced", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to read " + registry::install_registry_path(dir.path).string() +
                           ": Is a directory");
  EXPECT_TRUE(fs::is_directory(registry::install_registry_path(dir.path)));
  EXPECT_EQ(installed::list_install_records(dir.path).error(), r.error());
}

}  // namespace
