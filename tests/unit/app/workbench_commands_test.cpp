// The workbench commands through the dispatch, with the store root from the brand's override.
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/app_lib_dispatch.h"
#include "framework/headless.h"
#include "platform/host_target.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"
#include "workbench/manifest.h"
#include "workbench/registry.h"
#include "workbench/run_record.h"
#include "workbench/running_sidecars.h"

namespace fw = framework;
namespace hl = framework::headless;
namespace fs = std::filesystem;
using app_lib::Json;

namespace {

// Runs the command handler in a headless app whose store root is a fresh temporary directory, so a
// test can prepare files under `root` and then see how the commands read or change them.
struct StoreApp {
  std::optional<fw::App> app;
  fw::AppHandle h;
  test_support::TempDir temp;
  // Initialised from `temp`, so it has to stay declared after it.
  fs::path root = temp.path();
  StoreApp() {
    ::setenv("TEVARO_SERVER_HOME", root.c_str(), 1);
    // The environment variable is set before the app starts, so startup and every later command
    // see the temporary root.
    app = test_support::start_headless(
        fw::Builder()
            .options(test_support::headless_options())
            .manage(std::make_shared<workbench::running_sidecars::WorkbenchSidecarState>())
            .invoke_handler(app_lib::app_invoke_handler),
        test_support::headless_context("test.workbench.commands", {"main"}));
    h = app->handle();
  }
  // The variable belongs to the whole process; left set, it would point later tests at this test's
  // directory.
  ~StoreApp() { ::unsetenv("TEVARO_SERVER_HOME"); }
};

TEST(WorkbenchCommands, HostTargetListAndSyncStateAnswerForReal) {
  StoreApp s;
  // Goes through the app's dispatch as a call from the main webview would. On failure `value`
  // carries the error, which is why the checks print it.
  auto target = hl::invoke(s.h, "main", "get_workbench_host_target");
  ASSERT_TRUE(target.ok) << target.value.dump();
  EXPECT_EQ(target.value, (Json{{"platform", platform::host_target::kPlatform},
                                {"arch", platform::host_target::kArch}}));

  auto empty = hl::invoke(s.h, "main", "list_installed_workbenches");
  ASSERT_TRUE(empty.ok) << empty.value.dump();
  // A store with nothing in it is a normal answer with a total of 0, not an error.
  EXPECT_EQ(empty.value, (Json{{"items", Json::array()}, {"total", 0}}));

  auto manifest =
      workbench::manifest::deserialize_content(util::OrderedJson{{"schemaVersion", 1},
                                                                 {"entrypoint", "bin/s"},
                                                                 {"hostEnv", "H"},
                                                                 {"portEnv", "P"},
                                                                 {"healthPath", "/h"},
                                                                 {"versionPath", "/v"},
                                                                 {"startupTimeoutSeconds", 10}});
  ASSERT_TRUE(manifest) << manifest.error();
  // No install command runs: a manifest written into the package directory for this id and version
  // is enough for the package to be listed as installed.
  const fs::path dir = workbench::registry::installed_package_dir(s.root, "demo", "1.0.0");
  fs::create_directories(dir);
  ASSERT_TRUE(workbench::manifest::write_manifest_file(dir, *manifest));

  // The same command now finds the new package, so the earlier empty answer was not kept.
  auto listed = hl::invoke(s.h, "main", "list_installed_workbenches");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_EQ(listed.value["total"], 1);
  EXPECT_EQ(listed.value["items"][0]["installState"], "installed");

  // The arguments sit under an "input" key, and the error text is trimmed on the way in: " x "
  // comes back as "x".
  auto marked = hl::invoke(
      s.h, "main", "mark_workbench_sync_state",
      Json{{"input", {{"workbenchId", "demo"}, {"syncState", "failed"}, {"syncError", " x "}}}});
  ASSERT_TRUE(marked.ok) << marked.value.dump();
  EXPECT_EQ(marked.value["syncError"], "x");
  // Marking the state is persisted, which leaves a registry file under the store root.
  EXPECT_TRUE(fs::exists(workbench::registry::install_registry_path(s.root)));

  // "done" is not an accepted state, and the refusal arrives as a plain string that names the
  // offending value.
  auto refused = hl::invoke(s.h, "main", "mark_workbench_sync_state",
                            Json{{"input", {{"workbenchId", "demo"}, {"syncState", "done"}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "unsupported Workbench syncState=done");
}

TEST(WorkbenchCommands, StopAllAnswersOnceTheRecordedSidecarsAreDealtWith) {
  StoreApp s;
  // A stale record (its pid long gone) is cleared; nothing else is running.
  workbench::run_record::WorkbenchRunRecord record;
  record.record_version = "v1";
  record.workbench_id = record.workbench_code = "demo";
  record.version = "1";
  // Fits an unsigned 32-bit field but lies far above the process ids that Linux or macOS hand out,
  // so no live process can match it.
  record.pid = 4000000000u;
  record.host = "127.0.0.1";
  record.port = 1;
  record.base_url = "http://127.0.0.1:1";
  record.package_dir = "/nowhere";
  record.entrypoint = "bin/s";
  record.started_at = record.updated_at = "t";
  // Written straight to disk, so the app has no sidecar of its own in memory and must find this
  // one through its record.
  ASSERT_TRUE(workbench::run_record::write_run_record(s.root, record));
  auto stopped = hl::invoke(s.h, "main", "stop_all_workbench_sidecars");
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  EXPECT_TRUE(stopped.value.is_null());
  // Checked right after the reply with no waiting, so the record has to be gone before the command
  // answers.
  EXPECT_FALSE(fs::exists(workbench::run_record::run_record_path(s.root, "demo")));
}

}  // namespace
