// The single-sidecar commands against real children of the fake sidecar: the ensure decision
// table with its events, repair and restart, stop, and the status list.
#include "workbench/sidecar_commands.h"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/host_target.h"
#include "server/processes/process_identity.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/process.h"
#include "workbench/batch_restart.h"
#include "workbench/installed.h"
#include "workbench/pending_start.h"
#include "workbench/registry.h"
#include "workbench/run_record.h"
#include "workbench/sidecar_stop.h"
#include "workbench_test_support.h"

namespace {
namespace fs = std::filesystem;
namespace running = workbench::running_sidecars;
namespace reports = workbench::sidecar_reports;
namespace cmd = workbench::sidecar_commands;
namespace stop = workbench::sidecar_stop;
namespace rr = workbench::run_record;
using workbench_test::TempDir;
using workbench_test::write_text;
using namespace std::chrono_literals;

const stop::StopTimings kFast{400ms, 2000ms, 20ms, {400ms, 2000ms, 20ms}};

// One shell with its store: a temporary root, a runtime for the commands, the map of sidecar
// handles and the events emitted. Tests call ensure() or pass env() to a command, then compare the
// answer, take_events(), the files under root and the live processes. Two Stores that share a root
// stand for two shells: they see the same files, but each has its own handles. `tmp` comes first
// because root and unhealthy_flag are built from it, and so it is also destroyed last.
struct Store {
  TempDir tmp;
  fs::path root = tmp.path / "store";
  // While this file exists, sidecars started with the mode file that install() writes answer as
  // unhealthy. The path is the same for each package, so one flag covers all versions in this
  // Store.
  fs::path unhealthy_flag = tmp.path / "unhealthy";
  framework::Runtime runtime{2, 4};
  running::WorkbenchSidecarState state;
  std::mutex events_lock;
  std::vector<std::string> events;
  std::atomic<bool> suspended{false};
  // Copied by env(), so a change takes effect with the next command. It is short for the test that
  // holds the lock elsewhere; the tests where a start and a stop must wait for each other raise
  // it.
  std::chrono::milliseconds lock_timeout = 300ms;
  // Where a start is cut short, as by a kill of the shell.
  std::optional<workbench::sidecar_start::StartStep> abandon_at;

  Store() { fs::create_directories(tmp.path / "resources/zorvek-server"); }
  // The store of another shell on the same machine: this one's root leads to `other`'s.
  void share_root_of(const Store& other) { workbench_test::share_root(root, other.root); }
  // Real child processes outlive a failed assertion, so the sidecars whose handles or records are
  // still here are stopped before the runtime and the directory go.
  ~Store() {
    (void)running::stop_all_sidecars(state, root, kFast);
    runtime.shutdown();
  }

  fs::path package_dir(const std::string& version, const std::string& id = "demo") {
    return workbench::registry::installed_package_dir(root, id, version);
  }

  // A package of the fake sidecar; `extra` is merged into its manifest.
  fs::path install(const std::string& version, util::Json extra = util::Json::object(),
                   const std::string& id = "demo") {
    const fs::path dir = package_dir(version, id);
    fs::create_directories(dir / "bin");
    fs::copy_file(fs::path(TEVARO_FAKES_DIR) / "fake_workbench_sidecar", dir / "bin/server",
                  fs::copy_options::overwrite_existing);
    write_text(dir / "fake_sidecar_mode", "unhealthy_when=" + unhealthy_flag.string() + "\n");
    auto manifest = workbench_test::manifest_json();
    manifest["startupTimeoutSeconds"] = 5;
    manifest.update(extra);
    write_text(dir / "package_manifest.json", manifest.dump());
    return dir;
  }

  // Built anew for each command. Values such as lock_timeout are copied now, while `suspended`,
  // `abandon_at` and the root are read through callbacks at the time of use. The callbacks hold
  // `this`, so no command may outlive its Store.
  workbench::CommandEnv env() {
    workbench::CommandEnv e;
    e.runtime = &runtime;
    e.state = &state;
    e.store_root = [this]() -> util::Result<fs::path> { return root; };
    e.emit = [this](const reports::WorkbenchSidecarStatus& s) {
      // Some tests run commands from other threads, so the list is guarded. An event is stored as
      // its state, with an error after a colon: "error:update_installing".
      std::lock_guard guard(events_lock);
      events.push_back(s.state + (s.error ? ":" + *s.error : ""));
    };
    e.services_suspended = [this] { return suspended.load(); };
    e.data_home = [this]() -> util::Result<fs::path> { return tmp.path / "home"; };
    e.framework_resource_dir = tmp.path / "resources";
    e.display_name = "Tevaro";
    e.lock_timeout = lock_timeout;
    e.stop_timings = kFast;
    e.startup_timeout = 5000ms;
    e.probe_interval = 20ms;
    e.probe_timeout = 1000ms;
    e.refresh_timeout = 2000ms;
    e.abandon = [this](workbench::sidecar_start::StartStep step) { return abandon_at == step; };
    return e;
  }

  std::vector<std::string> take_events() {
    std::lock_guard guard(events_lock);
    return std::exchange(events, {});
  }

  workbench::requests::WorkbenchSidecarEnsureRequest request(const std::string& version,
                                                             const std::string& id = "demo") {
    return {id, "demo-code", version, std::string(platform::host_target::platform()),
            std::string(platform::host_target::arch())};
  }

  // Blocks the calling thread until the command has ended, so a test that must act during a start
  // calls it from a thread of its own. The auth context is validated here because the command
  // called takes a validated one; ensure_workbench_sidecar does both, and is tested for that
  // separately.
  util::Result<reports::WorkbenchSidecarStartResult> ensure(
      const std::string& version, const std::string& token = "tok",
      std::optional<std::string> device = std::nullopt, const std::string& account = "acct",
      const std::string& id = "demo") {
    auto auth = workbench::requests::validate_sidecar_auth_context({account, device, token});
    EXPECT_TRUE(auth) << auth.error();
    return runtime.block_on(
        cmd::ensure_workbench_sidecar_running(env(), request(version, id), *auth));
  }

  util::Result<util::OrderedJson> list() {
    return runtime.block_on(cmd::list_workbench_sidecar_status(env()));
  }
  util::OrderedJson only_status() {
    auto listed = list();
    EXPECT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)["total"], 1);
    return (*listed)["items"][0];
  }
};

const std::vector<std::string> kStartedThenRunning{"starting", "running"};

bool alive(std::uint32_t pid) { return stop::process_exists(pid); }

// The live processes that run a program of a package.
std::vector<std::uint32_t> running_from(const fs::path& program) {
  // Searches by program path, not by record or handle, so it also finds a sidecar that nothing
  // keeps track of.
  auto pids = stop::find_package_processes(program);
  EXPECT_TRUE(pids) << pids.error();
  return pids ? *pids : std::vector<std::uint32_t>{};
}

std::optional<std::uint32_t> recorded_pid(const fs::path& root, const std::string& id) {
  auto run = rr::read_run_record(root, id);
  if (!run || !*run) return std::nullopt;
  return (*run)->pid;
}

// The steps build on each other: each ensure meets the sidecar the last one left, and the changed
// token and account are kept in the later calls so that only the condition under test can cause a
// restart.
TEST(EnsureSidecar, DecisionTableWithItsEvents) {
  Store s;
  s.install("1.0.0");

  // Nothing recorded: a fresh start, recorded in the run record and the registry.
  auto first = s.ensure("1.0.0");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(s.take_events(), kStartedThenRunning);
  EXPECT_TRUE(first->base_url.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(first->package_dir, s.package_dir("1.0.0").string());
  EXPECT_FALSE(first->skill_catalog_refresh) << "no Skills, no refresh";
  auto run = rr::read_run_record(s.root, "demo");
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->pid, first->pid);
  EXPECT_EQ((*run)->record_version, "v2");
  auto reg = workbench::registry::read_install_registry(s.root);
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->items.size(), 1u);
  EXPECT_EQ(reg->items[0].version, "1.0.0");
  EXPECT_EQ(reg->items[0].sync_state, "unknown");

  // Healthy, same version and credentials (another device session does not matter): reused.
  auto reused = s.ensure("1.0.0", "tok", "device-2");
  ASSERT_TRUE(reused) << reused.error();
  // The events are the same as for a new start, so only the unchanged pid and base URL show the
  // reuse.
  EXPECT_EQ(reused->pid, first->pid);
  EXPECT_EQ(reused->base_url, first->base_url);
  EXPECT_EQ(s.take_events(), kStartedThenRunning);

  // A changed token, or account: stopped and started anew.
  auto changed = s.ensure("1.0.0", "tok-2");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_NE(changed->pid, first->pid);
  EXPECT_FALSE(alive(first->pid));
  EXPECT_EQ(s.take_events(), kStartedThenRunning);
  auto other_account = s.ensure("1.0.0", "tok-2", std::nullopt, "acct-2");
  ASSERT_TRUE(other_account) << other_account.error();
  EXPECT_NE(other_account->pid, changed->pid);
  s.take_events();

  // Unhealthy: stopped and started anew.
  write_text(s.unhealthy_flag, "");
  // Healthy again once the unhealthy sidecar is gone, so that its successor can start.
  std::thread heal([&] {
    // ensure() blocks the test's own thread while it replaces the sidecar, so the flag has to be
    // lifted from this one, and only after the old process has gone: earlier, the old sidecar
    // could look healthy and be reused.
    test_support::wait_for_exit(static_cast<pid_t>(other_account->pid), "the unhealthy sidecar");
    fs::remove(s.unhealthy_flag);
  });
  auto after_unhealthy = s.ensure("1.0.0", "tok-2", std::nullopt, "acct-2");
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  heal.join();
  ASSERT_TRUE(after_unhealthy) << after_unhealthy.error();
  EXPECT_NE(after_unhealthy->pid, other_account->pid);
  EXPECT_FALSE(alive(other_account->pid));
  EXPECT_EQ(s.take_events(), kStartedThenRunning);

  // Recorded but dead: the exited handle is cleared and a new sidecar started.
  ASSERT_TRUE(util::send_signal(static_cast<pid_t>(after_unhealthy->pid), SIGKILL));
  // The handle stays in state.running; waiting here makes sure that ensure meets a process that
  // has ended, not one still dying.
  ASSERT_TRUE(test_support::wait_for_exit(static_cast<pid_t>(after_unhealthy->pid), "the kill"));
  auto after_death = s.ensure("1.0.0", "tok-2", std::nullopt, "acct-2");
  ASSERT_TRUE(after_death) << after_death.error();
  EXPECT_NE(after_death->pid, after_unhealthy->pid);
  EXPECT_EQ(s.take_events(), kStartedThenRunning);

  // Known only from its run record (the shell that started it is gone), and dead: the record
  // is cleared and a new sidecar started.
  auto orphan = std::move(s.state.running.at("demo"));
  // The handle lives on in `orphan`, through which the test can still see the process end; with
  // the map empty, the command has only the files to go by.
  s.state.running.clear();
  ASSERT_TRUE(util::send_signal(static_cast<pid_t>(orphan.pid()), SIGKILL));
  ASSERT_TRUE(test_support::wait_until("the orphan's end", [&] { return !*orphan.is_running(); }));
  ASSERT_TRUE(fs::exists(rr::run_record_path(s.root, "demo")));
  auto after_orphan = s.ensure("1.0.0", "tok-2", std::nullopt, "acct-2");
  ASSERT_TRUE(after_orphan) << after_orphan.error();
  EXPECT_NE(after_orphan->pid, orphan.pid());
  EXPECT_EQ((*rr::read_run_record(s.root, "demo"))->pid, after_orphan->pid);
  EXPECT_EQ(s.take_events(), kStartedThenRunning);
}

// Follows which package directories survive as the current version moves from 1.0.0 to 1.1.0 to
// 1.2.0: the current and the previous one stay, an older or never started one goes. 1.1.0 has to
// outlast the first ensure, since the second starts it without a new install.
TEST(EnsureSidecar, ChangedVersionRestartsAndRetiresUnusedOldVersions) {
  Store s;
  s.install("1.0.0");
  s.install("1.1.0");
  s.install("1.2.0");
  auto v1 = s.ensure("1.0.0");
  ASSERT_TRUE(v1) << v1.error();
  auto v11 = s.ensure("1.1.0");
  ASSERT_TRUE(v11) << v11.error();
  EXPECT_FALSE(alive(v1->pid));
  // With 1.1.0 current and 1.0.0 previous, the complete but unnamed 1.2.0 is retired.
  EXPECT_FALSE(fs::exists(s.package_dir("1.2.0")));
  EXPECT_TRUE(fs::exists(s.package_dir("1.0.0")));
  s.install("1.2.0");
  auto v12 = s.ensure("1.2.0");
  ASSERT_TRUE(v12) << v12.error();
  EXPECT_FALSE(alive(v11->pid));
  EXPECT_EQ(s.take_events(), (std::vector<std::string>{"starting", "running", "starting", "running",
                                                       "starting", "running"}));
  auto record = workbench::installed::find_install_record(s.root, "demo");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->version, "1.2.0");
  EXPECT_EQ((*record)->previous_version, "1.1.0");
  EXPECT_FALSE(fs::exists(s.package_dir("1.0.0"))) << "neither current nor previous: retired";
  EXPECT_TRUE(fs::exists(s.package_dir("1.1.0")));
  EXPECT_TRUE(fs::exists(s.package_dir("1.2.0")));
  for (const auto& entry : fs::directory_iterator(workbench::registry::staging_dir(s.root)))
    EXPECT_FALSE(entry.path().filename().string().starts_with("gc-")) << entry.path();
}

TEST(EnsureSidecar, FailuresEmitStartingThenError) {
  Store s;
  s.install("1.0.0");
  s.suspended = true;
  auto suspended = s.ensure("1.0.0");
  ASSERT_FALSE(suspended);
  EXPECT_EQ(suspended.error(), "update_installing");
  EXPECT_EQ(s.take_events(), (std::vector<std::string>{"starting", "error:update_installing"}));
  s.suspended = false;

  auto missing = s.ensure("9.9.9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Workbench package is not installed at " + s.package_dir("9.9.9").string());
  EXPECT_EQ(s.take_events(), (std::vector<std::string>{"starting", "error:" + missing.error()}));

  // The store lock held elsewhere: the lock's time-out, nothing started.
  {
    auto store = server::RuntimeControlStore::with_root(s.root);
    // `held` keeps the lock until the block ends, so ensure waits out its 300ms and has to give
    // up.
    auto held = store.lock_with_timeout(1s, "Tevaro");
    ASSERT_TRUE(held) << held.error();
    auto locked = s.ensure("1.0.0");
    ASSERT_FALSE(locked);
    EXPECT_TRUE(s.state.running.empty());
  }
  s.take_events();

  // A publish failure stops the sidecar it had started and answers the publish error.
  s.install("2.0.0", util::Json{{"cli", {{"source", "bin/server"}, {"shimName", "demo"}}}});
  // A plain file stands where the shim link would go. The refusal comes only once the sidecar has
  // been started, so the checks below make sure that the process handle and the run record are
  // taken back as well.
  write_text(s.root / "bin/demo", "someone else's tool");
  auto refused = s.ensure("2.0.0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "refusing to overwrite unmanaged Workbench CLI shim " + (s.root / "bin/demo").string());
  EXPECT_TRUE(s.state.running.empty());
  EXPECT_FALSE(fs::exists(rr::run_record_path(s.root, "demo")));
  EXPECT_EQ(s.take_events(), (std::vector<std::string>{"starting", "error:" + refused.error()}));

  // The command validates the auth context before anything: no event at all.
  auto no_token = s.runtime.block_on(
      cmd::ensure_workbench_sidecar(s.env(), s.request("1.0.0"), {"acct", std::nullopt, " "}));
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error(), "authContext.userToken is required");
  EXPECT_TRUE(s.take_events().empty());
}

// Takes the two outcomes of the refresh that follows a publish: without a reachable runtime the
// start still succeeds and carries a "failed" refresh; with one it reports "synced". A package
// with a skill is needed, as without Skills no refresh is reported at all.
TEST(EnsureSidecar, PublishedSkillsAreRefreshedAfterTheLockIsReleased) {
  Store s;
  const util::Json skills{
      {"skills", util::Json::array({{{"sourceDir", "skills/notes"}, {"targetName", "notes"}}})},
      {"cli", {{"source", "bin/server"}, {"shimName", "demo"}}}};
  s.install("1.0.0", skills);
  // install() does not create the skill's files, so the source the manifest names is added by hand
  // before the first ensure publishes it.
  write_text(s.package_dir("1.0.0") / "skills/notes/SKILL.md", "# Notes\n");
  // No runtime: the ensure succeeds and reports the failed refresh.
  auto without = s.ensure("1.0.0");
  ASSERT_TRUE(without) << without.error();
  ASSERT_TRUE(without->skill_catalog_refresh);
  EXPECT_EQ(without->skill_catalog_refresh->status, "failed");
  EXPECT_EQ(without->skill_catalog_refresh->error, "Tevaro Runtime endpoint is not available");
  ASSERT_EQ(without->managed_skills.size(), 1u);
  ASSERT_TRUE(without->managed_cli);
  EXPECT_TRUE(fs::is_symlink(s.root / "bin/demo"));
  EXPECT_TRUE(fs::exists(s.root / "skills/notes/SKILL.md"));
  auto reg = workbench::registry::read_install_registry(s.root);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->items[0].managed_skills, without->managed_skills);

  // The runtime takes the store lock to publish its endpoint, and answers the refresh.
  auto runtime = test_support::spawn(
      {test_support::fake_runtime(), "--root", s.root.string(), "--lifetime-ms", "20000"}, true);
  // The line comes once the runtime is ready; an ensure before it could find no endpoint yet and
  // report a failed refresh.
  auto ready = runtime.read_line();
  ASSERT_TRUE(ready && ready->starts_with("ready ")) << (ready ? *ready : "");
  auto with = s.ensure("1.0.0");
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(with->pid, without->pid);
  ASSERT_TRUE(with->skill_catalog_refresh);
  EXPECT_EQ(with->skill_catalog_refresh->status, "synced")
      << with->skill_catalog_refresh->error.value_or("");
  EXPECT_EQ(reports::to_json(*with)["skillCatalogRefresh"]["status"], "synced");
}

TEST(EnsureSidecar, RepairRestartAndStop) {
  Store s;
  s.install("1.0.0");
  // The same account and token as the defaults of ensure(), since changed credentials are by
  // themselves a reason to start anew.
  const workbench::requests::WorkbenchSidecarAuthContext auth{"acct", std::nullopt, "tok"};
  // Not installed, or a bad id: an error and no event.
  for (const char* id : {"other", "..", "a/b"}) {
    SCOPED_TRACE(id);
    auto r = s.runtime.block_on(cmd::repair_workbench_sidecar(s.env(), {id}, auth));
    ASSERT_FALSE(r);
    // Only the message for an id that is well formed but unknown is pinned; the other two are not
    // usable as a directory name and just have to fail.
    if (std::string(id) == "other") {
      EXPECT_EQ(r.error(), "Workbench other is not installed");
    }
    auto stopped = s.runtime.block_on(cmd::stop_workbench_sidecar(s.env(), {id}));
    ASSERT_FALSE(stopped);
  }
  EXPECT_TRUE(s.take_events().empty());

  auto started = s.ensure("1.0.0");
  ASSERT_TRUE(started) << started.error();
  s.take_events();
  auto repaired = s.runtime.block_on(cmd::repair_workbench_sidecar(s.env(), {"demo"}, auth));
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ((*repaired)["pid"], started->pid) << "a healthy sidecar is kept by a repair";
  EXPECT_EQ((*repaired)["version"], "1.0.0");
  EXPECT_EQ(s.take_events(), kStartedThenRunning);

  auto restarted = s.runtime.block_on(cmd::restart_workbench_sidecar(s.env(), {"demo"}, auth));
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_NE((*restarted)["pid"], started->pid);
  EXPECT_FALSE(alive(started->pid));
  EXPECT_EQ(s.take_events(), kStartedThenRunning);

  auto stopped = s.runtime.block_on(cmd::stop_workbench_sidecar(s.env(), {"demo"}));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["state"], "stopped");
  EXPECT_EQ((*stopped)["packageOk"], true);
  EXPECT_FALSE(alive((*restarted)["pid"].get<std::uint32_t>()));
  EXPECT_EQ(s.take_events(), std::vector<std::string>{"stopped"});
  EXPECT_TRUE(s.state.running.empty());
  // Stopping what does not run still answers "stopped".
  EXPECT_TRUE(s.runtime.block_on(cmd::stop_workbench_sidecar(s.env(), {"demo"})));
}

TEST(EnsureSidecar, ASidecarLeftByAKilledShellIsListedAndStoppedThroughItsRecord) {
  Store s;
  s.install("1.0.0");
  auto started = s.ensure("1.0.0");
  ASSERT_TRUE(started) << started.error();
  // The next shell knows nothing of the handle: only the run record names the sidecar.
  Store next;
  // Both Stores live in this test process, so `s` keeps its handle and can later tell that the
  // child has ended, while `next` has an empty map.
  next.share_root_of(s);
  auto status = next.only_status();
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["pid"], started->pid);
  auto stopped = next.runtime.block_on(cmd::stop_workbench_sidecar(next.env(), {"demo"}));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(test_support::wait_until("the first shell's sidecar to end",
                                       [&] { return !*s.state.running.at("demo").is_running(); }));
  EXPECT_FALSE(fs::exists(rr::run_record_path(s.root, "demo")));
  EXPECT_EQ(next.only_status()["state"], "stopped");
}

// One install record per row, each with the condition of its row.
TEST(SidecarStatusList, OneRowPerCase) {
  Store s;
  const std::string host = std::string(platform::host_target::platform());
  const std::string arch = std::string(platform::host_target::arch());
  // A record that matches its installed package in full; a row then breaks the one thing it tests.
  auto record_for = [&](const std::string& id, const std::string& version = "1.0.0") {
    workbench::registry::WorkbenchInstallRecord r;
    r.workbench_id = id;
    r.workbench_code = id;
    r.version = version;
    r.platform = host;
    r.arch = arch;
    r.package_dir = s.package_dir(version, id).string();
    r.manifest_path = (s.package_dir(version, id) / "package_manifest.json").string();
    r.installed_at = r.updated_at = "t";
    return r;
  };
  // Describes a run on the given pid with the identity captured from that process, so the pid must
  // be live when this is called; rows that need a dead or foreign process change the result
  // afterwards.
  auto run_for = [&](const std::string& id, std::uint32_t pid,
                     const std::string& version = "1.0.0") {
    rr::WorkbenchRunRecord run;
    run.record_version = "v2";
    run.workbench_id = run.workbench_code = id;
    run.version = version;
    run.pid = pid;
    run.host = "127.0.0.1";
    run.port = 1;
    run.base_url = "http://127.0.0.1:1";
    run.package_dir = s.package_dir(version, id).string();
    run.entrypoint = "bin/server";
    auto identity = server::processes::capture_process_identity(pid);
    if (identity && *identity) run.process_identity = **identity;
    run.started_at = run.updated_at = "t";
    return run;
  };
  // A process that is surely not a sidecar: ours.
  const auto self = static_cast<std::uint32_t>(::getpid());

  // `items` goes into the registry and `rows` holds what the list must say of it, compared by
  // position at the end. The ids start with a to h so that sorting the registry keeps this order;
  // a new row needs an id that sorts after the last.
  std::vector<workbench::registry::WorkbenchInstallRecord> items;
  struct Row {
    std::string id, state;
    bool package_ok;
    std::string error_prefix;  // empty: no error
    // Whether the run record file is still there after the listing. No row keeps one: a list call
    // also clears the records it finds to be stale or unreadable.
    bool run_record_left;
  };
  std::vector<Row> rows;

  s.install("1.0.0", util::Json::object(), "a-target");
  items.push_back(record_for("a-target"));
  // Picks a target that is not the host's, on Linux as elsewhere. The package files themselves are
  // intact, hence packageOk stays true beside the error.
  items.back().platform = host == "linux" ? "darwin" : "linux";
  rows.push_back({"a-target", "error", true, "Workbench package target ", false});

  s.install("1.0.0", util::Json::object(), "b-no-manifest");
  fs::remove(s.package_dir("1.0.0", "b-no-manifest") / "package_manifest.json");
  items.push_back(record_for("b-no-manifest"));
  rows.push_back({"b-no-manifest", "error", false, "failed to read Workbench manifest ", false});

  s.install("1.0.0", util::Json::object(), "c-no-entrypoint");
  fs::remove(s.package_dir("1.0.0", "c-no-entrypoint") / "bin/server");
  items.push_back(record_for("c-no-entrypoint"));
  rows.push_back(
      {"c-no-entrypoint", "error", false, "failed to resolve Workbench entrypoint", false});

  s.install("1.0.0", util::Json::object(), "d-stopped");
  items.push_back(record_for("d-stopped"));
  rows.push_back({"d-stopped", "stopped", true, "", false});

  s.install("1.0.0", util::Json::object(), "e-bad-run");
  items.push_back(record_for("e-bad-run"));
  write_text(rr::run_record_path(s.root, "e-bad-run"), "{not json");
  rows.push_back({"e-bad-run", "error", true, "failed to parse ", false});

  s.install("1.0.0", util::Json::object(), "f-reused-pid");
  items.push_back(record_for("f-reused-pid"));
  auto reused = run_for("f-reused-pid", self);
  // The pid belongs to a live process, this test, but the changed start marker says that the
  // recorded one was another. Going by the pid alone would report it running, or stop the test
  // itself, which the check of alive(self) at the end guards against.
  reused.process_identity->start_marker = "1.000000";
  ASSERT_TRUE(rr::write_run_record(s.root, reused));
  rows.push_back({"f-reused-pid", "stopped", true, "", false});

  s.install("1.0.0", util::Json::object(), "g-gone");
  items.push_back(record_for("g-gone"));
  auto gone = run_for("g-gone", self);
  // The identity is captured from a live process first and the pid swapped afterwards for one that
  // is expected to be free, because a v2 record without an identity is not valid.
  gone.pid = 2147483000;
  ASSERT_TRUE(rr::write_run_record(s.root, gone));
  rows.push_back({"g-gone", "stopped", true, "", false});

  // A record of another version whose process is gone: cleared.
  s.install("1.0.0", util::Json::object(), "h-other-install");
  items.push_back(record_for("h-other-install"));
  auto other = run_for("h-other-install", self, "0.9.0");
  other.pid = 2147483000;
  ASSERT_TRUE(rr::write_run_record(s.root, other));
  rows.push_back({"h-other-install", "stopped", true, "", false});

  workbench::registry::WorkbenchInstallRegistry reg;
  reg.items = items;
  reg.updated_at = "t";
  workbench::registry::sort_install_records(reg.items);
  ASSERT_TRUE(workbench::registry::write_install_registry(
      workbench::registry::install_registry_path(s.root), reg));

  auto listed = s.list();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ((*listed)["total"], rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& item = (*listed)["items"][i];
    const auto& row = rows[i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(item["workbenchId"], row.id);
    EXPECT_EQ(item["state"], row.state);
    EXPECT_EQ(item["packageOk"], row.package_ok);
    EXPECT_EQ(item["healthOk"], false);
    if (row.error_prefix.empty()) {
      EXPECT_FALSE(item.contains("error")) << item.dump();
    } else {
      EXPECT_TRUE(item["error"].get<std::string>().starts_with(row.error_prefix)) << item.dump();
    }
    EXPECT_EQ(fs::exists(rr::run_record_path(s.root, row.id)), row.run_record_left);
  }
  EXPECT_TRUE(alive(self));
  EXPECT_TRUE(s.take_events().empty()) << "the list emits nothing";
}

TEST(SidecarStatusList, HandlesRunningHealthyUnhealthyOrAnotherVersion) {
  Store s;
  s.install("1.0.0");
  auto started = s.ensure("1.0.0");
  ASSERT_TRUE(started) << started.error();
  auto status = s.only_status();
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["healthOk"], true);
  EXPECT_EQ(status["pid"], started->pid);
  EXPECT_EQ(status["baseUrl"], started->base_url);

  write_text(s.unhealthy_flag, "");
  status = s.only_status();
  // Listing reports a sick sidecar but leaves it running under the same pid; replacing it is left
  // to ensure and restart.
  EXPECT_EQ(status["state"], "unhealthy");
  EXPECT_EQ(status["pid"], started->pid);
  // Lifted so that the next "unhealthy" can come only from the version difference.
  fs::remove(s.unhealthy_flag);

  // The registry now names another version than the handle runs.
  s.install("1.1.0");
  auto reg = *workbench::registry::read_install_registry(s.root);
  reg.items[0].version = "1.1.0";
  reg.items[0].package_dir = s.package_dir("1.1.0").string();
  reg.items[0].manifest_path = (s.package_dir("1.1.0") / "package_manifest.json").string();
  ASSERT_TRUE(workbench::registry::write_install_registry(
      workbench::registry::install_registry_path(s.root), reg));
  status = s.only_status();
  EXPECT_EQ(status["state"], "unhealthy");
  EXPECT_EQ(status["error"],
            "managed Workbench Sidecar version 1.0.0 does not match installed version 1.1.0");

  // The handle's process exited: taken out, reported stopped.
  ASSERT_TRUE(util::send_signal(static_cast<pid_t>(started->pid), SIGKILL));
  ASSERT_TRUE(test_support::wait_for_exit(static_cast<pid_t>(started->pid), "the kill"));
  status = s.only_status();
  EXPECT_EQ(status["state"], "stopped");
  EXPECT_TRUE(s.state.running.empty());
}

TEST(SidecarStatusList, ALiveSidecarOfAnotherInstallationIsStoppedBeforeItsRecordGoes) {
  Store s;
  s.install("1.0.0");
  auto started = s.ensure("1.0.0");
  ASSERT_TRUE(started) << started.error();
  // A later shell sees a registry naming 1.1.0 while the 1.0.0 sidecar still runs.
  Store next;
  // `next` has no handle, only the record on disk. That makes the difference from the test above:
  // a mismatched sidecar with a handle is reported unhealthy and kept, one known only by its
  // record is stopped and reported stopped.
  next.share_root_of(s);
  s.install("1.1.0");
  auto reg = *workbench::registry::read_install_registry(s.root);
  reg.items[0].version = "1.1.0";
  reg.items[0].package_dir = s.package_dir("1.1.0").string();
  reg.items[0].manifest_path = (s.package_dir("1.1.0") / "package_manifest.json").string();
  ASSERT_TRUE(workbench::registry::write_install_registry(
      workbench::registry::install_registry_path(s.root), reg));
  auto status = next.only_status();
  EXPECT_EQ(status["state"], "stopped");
  EXPECT_TRUE(test_support::wait_until("the 1.0.0 sidecar to end", [&] {
    return !*s.state.running.at("demo").is_running();
  })) << "stopped, not forgotten";
  EXPECT_FALSE(fs::exists(rr::run_record_path(s.root, "demo")));
}

TEST(SidecarStatusList, AnEmptyStoreListsNothing) {
  Store s;
  auto listed = s.list();
  ASSERT_TRUE(listed) << listed.error();
  // The Store has not made the root or a registry, so a missing file counts as an empty list.
  EXPECT_EQ(listed->dump(), R"({"items":[],"total":0})");
}

// A stop of all sidecars and starts run one after the other, whichever comes first: a start
// that comes during the stop runs after it and keeps its record; a stop that comes during a
// start stops the sidecar it started.
TEST(StopAllSidecars, AStartDuringTheStopRunsAfterItAndKeepsItsRecord) {
  Store s;
  // The starts have to wait out the whole stop; with the default 300ms they could give up on the
  // lock instead.
  s.lock_timeout = 20s;
  s.install("1.0.0", util::Json::object(), "a");
  s.install("1.0.0", util::Json::object(), "b");
  // a ignores TERM: its stop takes the whole grace, the window in which the starts come.
  write_text(s.package_dir("1.0.0", "a") / "fake_sidecar_mode", "ignore_term=1\n");
  auto a0 = s.ensure("1.0.0", "tok", std::nullopt, "acct", "a");
  auto b0 = s.ensure("1.0.0", "tok", std::nullopt, "acct", "b");
  ASSERT_TRUE(a0 && b0);

  util::Result<void> all;
  std::thread stopper([&] { all = running::stop_all_sidecars(s.state, s.root, kFast); });
  test_support::wait_until("the stop to take the handles", [&] {
    // The stopper thread changes this map, so it is read under the state's lock. An empty map
    // means that the stop is under way, and only then do the starts begin; earlier, they could
    // simply run first.
    auto guard = s.state.lock.lock();
    return s.state.running.empty();
  });
  // b first: its start is quick, and would be over while a's stop still waits.
  std::optional<util::Result<reports::WorkbenchSidecarStartResult>> a1, b1;
  std::thread starts([&] {
    b1 = s.ensure("1.0.0", "tok", std::nullopt, "acct", "b");
    a1 = s.ensure("1.0.0", "tok", std::nullopt, "acct", "a");
  });
  stopper.join();
  starts.join();
  ASSERT_TRUE(all) << all.error();
  // Each tuple points to an optional holding a Result, so `**started` is the Result and
  // `(**started)->pid` reaches the answer. The old process must be gone, and the pid answered, the
  // pid recorded and the only process of the package's program must be the same one: a stop that
  // reached the new sidecar, or cleared its record, would break one of these.
  for (const auto& [id, old_pid, started] :
       {std::tuple{"a", a0->pid, &a1}, std::tuple{"b", b0->pid, &b1}}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(alive(old_pid));
    ASSERT_TRUE(**started) << (*started)->error();
    const auto pid = (**started)->pid;
    EXPECT_TRUE(alive(pid)) << "the answer names a sidecar that was stopped";
    EXPECT_EQ(recorded_pid(s.root, id), pid) << "a running sidecar without its record";
    EXPECT_EQ(running_from(s.package_dir("1.0.0", id) / "bin/server"),
              std::vector<std::uint32_t>{pid});
  }
}

TEST(StopAllSidecars, AStopDuringAStartWaitsAndStopsItsSidecar) {
  Store s;
  s.lock_timeout = 20s;
  s.install("1.0.0", util::Json::object(), "b");
  const fs::path program = s.package_dir("1.0.0", "b") / "bin/server";
  // The start waits on the sidecar's health until the flag goes.
  write_text(s.unhealthy_flag, "");
  std::optional<util::Result<reports::WorkbenchSidecarStartResult>> started;
  std::thread starter([&] { started = s.ensure("1.0.0", "tok", std::nullopt, "acct", "b"); });
  test_support::wait_until("the spawn", [&] { return !running_from(program).empty(); });
  std::atomic<bool> returned{false};
  util::Result<void> all;
  std::thread stopper([&] {
    all = running::stop_all_sidecars(s.state, s.root, kFast);
    returned = true;
  });
  // That the stop waits is an absence, watched for a while: far longer than stopping nothing.
  std::this_thread::sleep_for(500ms);
  // The pause above is also well below the 5000ms startup timeout, after which the start would
  // fail by itself and the test would prove nothing.
  EXPECT_FALSE(returned) << "the stop of all ended while a start was halfway";
  fs::remove(s.unhealthy_flag);
  starter.join();
  stopper.join();
  ASSERT_TRUE(all) << all.error();
  ASSERT_TRUE(*started) << started->error();
  // The start still answers success: its sidecar was healthy and recorded, and the stop that had
  // waited ended it right after.
  EXPECT_FALSE(alive((*started)->pid));
  EXPECT_TRUE(running_from(program).empty());
  EXPECT_FALSE(fs::exists(rr::run_record_path(s.root, "b")));
}

using Step = workbench::sidecar_start::StartStep;

// A start cut short at each of its steps, as a kill -9 of the shell leaves it, for a sidecar and
// for a script entrypoint that replaces itself by its server; the next shell's ensure, stop,
// stop of all and start-up recovery each stop what was left, and nothing runs unrecorded.
TEST(InterruptedStart, WhatAKilledShellLeftIsStoppedByTheNextShell) {
  enum class Next { Ensure, Stop, StopAll, Recovery };
  struct Case {
    Step step;
    Next next;
    bool script;
  };
  // Five steps, each with four actions for the plain sidecar and one more for the script, make 5 *
  // (4 + 1) = 25 cases, each with fresh Stores.
  std::vector<Case> cases;
  for (Step step : {Step::Recorded, Step::Spawned, Step::Waiting, Step::Healthy, Step::Persisted}) {
    for (Next next : {Next::Ensure, Next::Stop, Next::StopAll, Next::Recovery})
      cases.push_back({step, next, false});
    cases.push_back({step, Next::Ensure, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(c.step) << ", next "
                                      << static_cast<int>(c.next) << (c.script ? ", script" : ""));
    Store s;
    const fs::path dir = s.install("1.0.0");
    fs::path program = dir / "bin/server";
    if (c.script) {
      // The script takes the place of the entrypoint and execs the renamed program, so the process
      // keeps its pid but no longer runs the file at the entrypoint's path. `program` follows the
      // rename, because the searches below go by the program that really runs.
      fs::rename(program, dir / "bin/real");
      write_text(program, "#!/bin/sh\nexec \"$(dirname \"$0\")/real\"\n");
      fs::permissions(program, fs::perms::owner_all);
      program = dir / "bin/real";
    }
    s.abandon_at = c.step;
    auto cut = s.ensure("1.0.0");
    ASSERT_FALSE(cut);
    ASSERT_EQ(cut.error(), workbench::sidecar_start::kAbandoned);
    // There from the first step on, before a process exists: it is what tells the next shell of a
    // start that got no further.
    EXPECT_TRUE(fs::exists(workbench::pending_start::pending_start_path(s.root, "demo")));
    std::vector<std::uint32_t> left;
    // At Recorded nothing has been spawned, so `left` stays empty. At the later steps one process
    // must appear; for a script the wait also covers the moment before the shell has replaced
    // itself.
    if (c.step != Step::Recorded) {
      test_support::wait_until("the left sidecar's program", [&] {
        left = running_from(program);
        return left.size() == 1;
      });
    }

    // Has no handles of the first shell, so what it stops it must find through the shared root or
    // among the live processes.
    Store next;
    next.share_root_of(s);
    switch (c.next) {
      case Next::Ensure: {
        auto started = next.ensure("1.0.0");
        ASSERT_TRUE(started) << started.error();
        // The recorded pid, the answered pid and the only live process must agree, so the leftover
        // was replaced and not joined by a second sidecar.
        EXPECT_EQ(recorded_pid(next.root, "demo"), started->pid);
        EXPECT_EQ(running_from(program), std::vector<std::uint32_t>{started->pid});
        break;
      }
      case Next::Stop: {
        auto stopped = next.runtime.block_on(cmd::stop_workbench_sidecar(next.env(), {"demo"}));
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_TRUE(running_from(program).empty());
        break;
      }
      case Next::StopAll: {
        auto stopped = running::stop_all_sidecars(next.state, next.root, kFast);
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_TRUE(running_from(program).empty());
        break;
      }
      case Next::Recovery: {
        auto recovered =
            next.runtime.block_on(workbench::batch_restart::restart_installed_workbench_sidecars(
                next.env(), {"acct", std::nullopt, "tok"}));
        ASSERT_TRUE(recovered) << recovered.error();
        // Whether a sidecar runs after the recovery is left open here; one that does run must be
        // the recorded one.
        for (std::uint32_t pid : running_from(program))
          EXPECT_EQ(recorded_pid(next.root, "demo"), pid) << "a sidecar runs unrecorded";
        break;
      }
    }
    // Holds for all four actions, Ensure and Recovery included: a leftover is ended, not adopted.
    // The pending file has to go too, or a later shell would take the start as still cut short.
    for (std::uint32_t pid : left) EXPECT_FALSE(alive(pid)) << "left running: " << pid;
    EXPECT_FALSE(fs::exists(workbench::pending_start::pending_start_path(s.root, "demo")));
  }
}

}  // namespace
