// Real children of the fake sidecar for each stop path, with short grace periods.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "framework/runtime.h"
#include "server/processes/process_identity.h"
#include "server/runtime_control_store/runtime_control_store.h"
#include "support/wait.h"
#include "util/process.h"
#include "workbench/registry.h"
#include "workbench/run_record.h"
#include "workbench/running_sidecars.h"
#include "workbench/sidecar_launch.h"
#include "workbench/sidecar_start.h"
#include "workbench/sidecar_stop.h"
#include "workbench_test_support.h"

namespace {
namespace fs = std::filesystem;
namespace running = workbench::running_sidecars;
namespace launch = workbench::sidecar_launch;
namespace stop = workbench::sidecar_stop;
using workbench_test::TempDir;
using workbench_test::write_text;
using namespace std::chrono_literals;

// Every pid a test started; the suite ends by checking that none is left.
std::set<std::uint32_t>& started() {
  // A function-local static is built on first use, so the tests and the final teardown share one
  // set without depending on initialization order.
  static std::set<std::uint32_t> pids;
  return pids;
}

// GoogleTest runs an environment's TearDown after the last test, when each test has had its chance
// to stop its own sidecars.
class NoFakeLeft : public ::testing::Environment {
 public:
  void TearDown() override {
    // An exited child that nobody waited for stays a zombie and keeps its pid, so it is reaped
    // before the existence check. For a descendant that is not our child waitpid just fails, and
    // that result is ignored.
    for (std::uint32_t pid : started()) {
      ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);  // reap what is ours
      if (stop::process_exists(pid)) {
        ADD_FAILURE() << "fake sidecar pid " << pid << " is still running";
        // The failure is already recorded; the kill keeps the leftover from outliving the test
        // run, and the blocking wait then reaps it if it is our child.
        util::send_signal(static_cast<pid_t>(pid), SIGKILL);
        ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
      }
    }
  }
};
// Registration happens while namespace-scope objects are initialized, before the tests run.
// GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto* const kNoFakeLeft = ::testing::AddGlobalTestEnvironment(new NoFakeLeft);

// One set of short waits for all stops in these tests; the inner group repeats the same three
// values. The ignored-TERM test measures against its term_wait.
const stop::StopTimings kFast{300ms, 2000ms, 20ms, {300ms, 2000ms, 20ms}};

using test_support::wait_until;

// Turns the fake's report into a map. A file that cannot be opened gives an empty map, and lines
// without "=" are skipped.
std::map<std::string, std::string> read_report(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Environment lines lose their prefix and share the map with the plain ones: "env:KEPT=yes" is
    // stored as KEPT with the value "yes", next to keys such as pid and cwd.
    if (line.starts_with("env:")) line = line.substr(4);
    auto eq = line.find('=');
    // The split is at the first "=", so a value may itself contain one: "A=b=c" gives A with
    // "b=c". emplace keeps the first value when a key comes twice.
    if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

// A package laid out on disk with the fake as its entrypoint. The paths are initialized from tmp,
// and dir from tmp feeds entrypoint, so the order of these members matters.
struct Package {
  TempDir tmp;
  fs::path root = tmp.path / "store";
  fs::path dir = tmp.path / "store/workbenches/packages/demo/1.0.0";
  fs::path entrypoint = dir / "bin/server";
  fs::path report = tmp.path / "report.txt";
  workbench::manifest::WorkbenchPackageManifest manifest;

  // The mode text is a list of key=value lines that picks the fake's behaviour; an empty one
  // leaves its defaults. The report line is put in front so each package writes to its own file.
  explicit Package(const std::string& mode) {
    fs::create_directories(entrypoint.parent_path());
    // Each package gets its own copy, and so its own executable path. The stop of a legacy record
    // depends on that path to recognise the process.
    fs::copy_file(fs::path(TEVARO_FAKES_DIR) / "fake_workbench_sidecar", entrypoint);
    // The copy must be executable for the spawn; owner_all sets read, write and execute for the
    // owner and clears the other permission bits.
    fs::permissions(entrypoint, fs::perms::owner_all);
    write_text(dir / "fake_sidecar_mode", "report=" + report.string() + "\n" + mode);
    manifest.schema_version = 1;
    manifest.entrypoint = "bin/server";
    manifest.host_env = "ZORVEK_SIDECAR_HOST";
    manifest.port_env = "ZORVEK_SIDECAR_PORT";
    manifest.health_path = "/health";
    manifest.version_path = "/version";
    manifest.startup_timeout_seconds = 5;
  }

  // Launches the child directly, without the health probes and registration of the full start, so
  // a sidecar that does not listen can still be used to test stops. The caller must stop it
  // through the returned handle or a record.
  running::WorkbenchProcessHandle spawn(std::map<std::string, std::string> inherited = {},
                                        std::optional<std::string> device_session = std::nullopt) {
    util::SpawnOptions command;
    // The canonical path has no symlinks in it, the same form that Starter::run passes as its
    // entrypoint.
    command.argv = {fs::canonical(entrypoint).string()};
    launch::SidecarStartContext context{"acct", "secret-token", "digest", device_session};
    auto port = launch::allocate_port();
    EXPECT_TRUE(port) << port.error();
    // The inherited map stands for the parent's environment, so a test can plant values there and
    // look in the report for what reached the child.
    launch::configure_workbench_sidecar_command(
        command, manifest, *port,
        {dir, root, tmp.path / "home", tmp.path / "home/avatar", tmp.path / "res"}, context, "",
        std::move(inherited));
    auto child = util::spawn(command);
    EXPECT_TRUE(child) << child.error();
    const auto pid = static_cast<std::uint32_t>(child->pid);
    // Noted before the wait below, so that the check at the end of the suite covers this child
    // even if its report never appears.
    started().insert(pid);
    // A report file shows that the fake is running and has read its mode, so a signal sent
    // afterwards meets the behaviour the test asked for.
    EXPECT_TRUE(wait_until("the fake's report", [&] { return fs::exists(report); }));
    return running::WorkbenchProcessHandle(
        pid, "1.0.0", "http://127.0.0.1:" + std::to_string(*port), "acct", "digest");
  }

  // For modes with a descendant: the pid comes from a second file beside the main report, since
  // the handle knows the direct child alone. It joins started() so that a leftover descendant is
  // also caught.
  std::uint32_t descendant() {
    EXPECT_TRUE(wait_until("the descendant's report",
                           [&] { return fs::exists(report.string() + ".descendant"); }));
    std::ifstream in(report.string() + ".descendant");
    std::uint32_t pid = 0;
    in >> pid;
    started().insert(pid);
    return pid;
  }
};

// A "v2" run record of a sidecar at 127.0.0.1:<port>, without a process identity.
workbench::run_record::WorkbenchRunRecord run_record_of(const std::string& id, std::uint32_t pid,
                                                        std::uint16_t port,
                                                        const fs::path& package_dir) {
  // The port need not be the one the sidecar was given: callers pass 8080 or 1, and the stops find
  // the process through its pid. Tests then add an identity or turn the record into a "v1" one.
  workbench::run_record::WorkbenchRunRecord record;
  record.record_version = "v2";
  record.workbench_id = record.workbench_code = id;
  record.version = "1.0.0";
  record.pid = pid;
  record.host = "127.0.0.1";
  record.port = port;
  record.base_url = "http://127.0.0.1:" + std::to_string(port);
  record.package_dir = package_dir.string();
  record.entrypoint = "bin/server";
  record.started_at = record.updated_at = "t";
  return record;
}

// Plants values in the inherited environment and checks three outcomes: unrelated ones pass
// through, launch settings replace old ones, and stale credentials are removed.
TEST(SidecarProcess, EnvironmentFollowsTheOrderedStepsAndHealthyStop) {
  Package pkg("listen=0\n");
  auto handle = pkg.spawn({{"ZORVEK_SIDECAR_API_TOKEN", "leak"},
                           {"ZORVEK_SIDECAR_AUTH_STORE_PATH", "leak"},
                           {"ZORVEK_SIDECAR_DEVICE_SESSION_ID", "leak"},
                           {"KEPT", "yes"},
                           {"MEMORY_API_BASE_URL", "old"}});
  auto report = read_report(pkg.report);
  // A process group id equal to the pid makes the sidecar its group's leader, so a signal to that
  // group reaches it and the children that stayed in the group, but not the test process.
  EXPECT_EQ(report["pgid"], std::to_string(handle.pid())) << "the sidecar leads its own group";
  EXPECT_EQ(report["cwd"], fs::canonical(pkg.dir).string());
  EXPECT_EQ(report["ZORVEK_SIDECAR_HOST"], "127.0.0.1");
  EXPECT_EQ(report["ZORVEK_SIDECAR_PORT"],
            handle.base_url.substr(std::string("http://127.0.0.1:").size()));
  EXPECT_EQ(report["ZORVEK_SIDECAR_ACCOUNT_ID"], "acct");
  EXPECT_EQ(report["ZORVEK_SIDECAR_USER_TOKEN"], "secret-token");
  EXPECT_EQ(report["MEMORY_API_BASE_URL"], "");
  EXPECT_EQ(report["MEMORY_IMPORT_GATEWAY_BASE_URL"], "");
  EXPECT_EQ(report["ZORVEK_HOME"], pkg.root.string());
  EXPECT_EQ(report["ZORVEK_AVATAR_SERVER_ENVIRONMENT"], "prod");
  EXPECT_EQ(report["ZORVEK_AVATAR_SERVER_HOME"], (pkg.tmp.path / "home").string());
  EXPECT_EQ(report["ZORVEK_AVATAR_LOG_DIR"], (pkg.tmp.path / "home/avatar").string());
  EXPECT_EQ(report["ZORVEK_CONNECTOR_RESOURCE_DIR"], (pkg.tmp.path / "res").string());
  EXPECT_EQ(report["KEPT"], "yes");
  // No device session was given, so the session id and the auth store path must be absent too, and
  // not merely lack the planted value.
  for (const char* absent : {"ZORVEK_SIDECAR_API_TOKEN", "ZORVEK_SIDECAR_AUTH_STORE_PATH",
                             "ZORVEK_SIDECAR_DEVICE_SESSION_ID"})
    EXPECT_FALSE(report.contains(absent)) << absent;

  ASSERT_TRUE(running::stop_workbench_process(handle, "by user request", kFast));
  EXPECT_FALSE(*handle.is_running());
  // A second stop of an exited child signals nothing and succeeds.
  EXPECT_TRUE(running::stop_workbench_process(handle, "again", kFast));
}

// With a device session the child gets the session id and the path of auth.json under the data
// home, where the test above expects neither. The inherited API token is dropped in both cases.
TEST(SidecarProcess, DeviceSessionSelectsTheAuthStore) {
  Package pkg("listen=0\n");
  auto handle = pkg.spawn({{"ZORVEK_SIDECAR_API_TOKEN", "leak"}}, "device-1");
  auto report = read_report(pkg.report);
  EXPECT_EQ(report["ZORVEK_SIDECAR_DEVICE_SESSION_ID"], "device-1");
  EXPECT_EQ(report["ZORVEK_SIDECAR_AUTH_STORE_PATH"], (pkg.tmp.path / "home/auth.json").string());
  EXPECT_FALSE(report.contains("ZORVEK_SIDECAR_API_TOKEN"));
  ASSERT_TRUE(running::stop_workbench_process(handle, "by user request", kFast));
}

TEST(SidecarProcess, AChildThatIgnoresTermIsKilledAfterTheGrace) {
  Package pkg("listen=0\nignore_term=1\n");
  auto handle = pkg.spawn();
  // Started after spawn has returned, so the launch time does not count towards the grace measured
  // below.
  const auto begin = std::chrono::steady_clock::now();
  auto stopped = running::stop_workbench_process(handle, "by user request", kFast);
  ASSERT_TRUE(stopped) << stopped.error();
  // The lower bound shows that the child was given its whole grace before the kill; a stop that
  // killed at once would return too early.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, kFast.term_wait);
  EXPECT_FALSE(*handle.is_running());
}

TEST(SidecarProcess, DescendantsAreStoppedEvenOutsideTheGroup) {
  // In "group" mode a signal to the sidecar's group reaches the descendant as well. In "leave"
  // mode it does not, so the stop has to find that process by other means.
  for (const char* how : {"group", "leave"}) {
    SCOPED_TRACE(how);
    Package pkg(std::string("listen=0\ndescendant=") + how + "\n");
    auto handle = pkg.spawn();
    const std::uint32_t descendant = pkg.descendant();
    // Checked before the stop, since otherwise a descendant that had died by itself would look
    // like one that was stopped.
    ASSERT_TRUE(stop::process_exists(descendant));
    auto stopped = running::stop_workbench_process(handle, "by user request", kFast);
    ASSERT_TRUE(stopped) << stopped.error();
    // The descendant is the sidecar's child and not ours, so its exit is waited for by pid, and it
    // may come slightly after the stop returns.
    EXPECT_TRUE(test_support::wait_for_exit(static_cast<pid_t>(descendant), "the descendant"));
  }
}

// Takes one live sidecar through three records in turn: a mismatched identity, a legacy record
// without one, and a record of a process that has ended. Each must leave no record behind.
TEST(SidecarProcess, RecordedStopsCheckTheIdentityFirst) {
  Package pkg("listen=0\n");
  auto handle = pkg.spawn();
  auto identity = server::processes::capture_process_identity(handle.pid());
  ASSERT_TRUE(identity && *identity);

  auto record = run_record_of("demo", handle.pid(), 8080, pkg.dir);

  // The pid is now held by a process with another start marker: never signalled.
  record.process_identity = **identity;
  // The pid stays right and the start marker is made wrong, which is how a reused pid looks. The
  // stop succeeds and clears the record, yet the sidecar must still run.
  record.process_identity->start_marker = "1.000000";
  ASSERT_TRUE(workbench::run_record::write_run_record(pkg.root, record));
  ASSERT_TRUE(stop::stop_recorded_workbench(pkg.root, "demo", "from manager stop", kFast));
  EXPECT_FALSE(fs::exists(workbench::run_record::run_record_path(pkg.root, "demo")));
  EXPECT_TRUE(*handle.is_running());

  // A legacy record whose pid still runs the package entrypoint is stopped through its group.
  record.record_version = "v1";
  // A legacy record has no identity to compare, so the process is recognised by its command line,
  // which must run the entrypoint under the recorded package directory.
  record.process_identity.reset();
  ASSERT_TRUE(workbench::run_record::write_run_record(pkg.root, record));
  auto stopped = stop::stop_recorded_workbench(pkg.root, "demo", "from manager stop", kFast);
  ASSERT_TRUE(stopped) << stopped.error();
  // This stop works from the record and not from the handle, so the handle is polled until it
  // notices that its child has ended.
  EXPECT_TRUE(wait_until("the legacy sidecar's end", [&] { return !*handle.is_running(); }));
  EXPECT_FALSE(fs::exists(workbench::run_record::run_record_path(pkg.root, "demo")));

  // A stale legacy record (its process gone) is only cleared.
  ASSERT_TRUE(workbench::run_record::write_run_record(pkg.root, record));
  // The same record is written again after the process has ended, so there is nothing to signal
  // and the stop still counts as a success.
  EXPECT_TRUE(stop::stop_recorded_workbench(pkg.root, "demo", "from manager stop", kFast));
  EXPECT_FALSE(fs::exists(workbench::run_record::run_record_path(pkg.root, "demo")));
}

// Mixes a handle that cannot be stopped, one that can, and a sidecar known from disk, to show that
// one failure does not end the round.
TEST(SidecarProcess, StopAllTriesEverySidecarAndKeepsWhatFailed) {
  Package a("listen=0\n");
  Package b("listen=0\n");
  Package c("listen=0\n");
  running::WorkbenchSidecarState state;
  // A handle whose child was reaped behind its back cannot be inspected: that stop fails.
  auto broken = a.spawn();
  ASSERT_TRUE(util::send_signal(static_cast<pid_t>(broken.pid()), SIGKILL));
  // Reaping the child here takes its exit status away, so a later wait through the handle has no
  // child to ask about.
  ASSERT_TRUE(util::wait_child(static_cast<pid_t>(broken.pid())));
  state.running.emplace("a-broken", std::move(broken));
  auto live = b.spawn();
  const auto live_pid = live.pid();
  state.running.emplace("b-live", std::move(live));
  // A sidecar known only from its run record.
  auto recorded = c.spawn();
  // The record goes into a's store although the package belongs to c: the stop of all is given a
  // single store root and finds recorded sidecars there.
  auto record = run_record_of("c-recorded", recorded.pid(), 1, c.dir);
  record.process_identity = **server::processes::capture_process_identity(recorded.pid());
  ASSERT_TRUE(workbench::run_record::write_run_record(a.root, record));
  // The same process is recorded a second time under the broken handle's id. That record must
  // survive, because the stop for its id fails.
  record.workbench_id = "a-broken";
  ASSERT_TRUE(workbench::run_record::write_run_record(a.root, record));

  auto all = running::stop_all_sidecars(state, a.root, kFast);
  ASSERT_FALSE(all);
  // The call reports the failure even though the other sidecars were stopped, and the text comes
  // from the handle that could not be inspected.
  EXPECT_TRUE(all.error().starts_with("failed to inspect Workbench child: ")) << all.error();
  // Fails when the pid exists and try_wait_child has no exit to report. An exited child that still
  // waits to be reaped is therefore accepted as stopped.
  EXPECT_FALSE(stop::process_exists(live_pid) &&
               util::try_wait_child(static_cast<pid_t>(live_pid)) == std::nullopt);
  EXPECT_TRUE(wait_until("the recorded sidecar's end", [&] { return !*recorded.is_running(); }));
  EXPECT_FALSE(fs::exists(workbench::run_record::run_record_path(a.root, "c-recorded")));
  EXPECT_TRUE(fs::exists(workbench::run_record::run_record_path(a.root, "a-broken")))
      << "kept for a retry";
  // The stopped handle is gone from the state and the failed one stays, so a later call can try it
  // again.
  ASSERT_EQ(state.running.size(), 1u);
  EXPECT_TRUE(state.running.contains("a-broken"));
}

// A start of the same workbench may have recorded its own sidecar since the handle's: that
// record stays, and its sidecar is stopped through it.
TEST(SidecarProcess, StopAllRemovesARecordOnlyWithTheProcessItNames) {
  Package a("listen=0\n");
  Package b("listen=0\n");
  running::WorkbenchSidecarState state;
  // The handle and the record below share the id "demo" but name different processes: a's sidecar
  // in memory, b's newer one on disk.
  state.running.emplace("demo", a.spawn());
  auto newer = b.spawn();
  auto record = run_record_of("demo", newer.pid(), 1, b.dir);
  // The identity must match the live process; with a mismatch the record would be cleared and the
  // newer sidecar left running.
  record.process_identity = **server::processes::capture_process_identity(newer.pid());
  ASSERT_TRUE(workbench::run_record::write_run_record(a.root, record));

  auto all = running::stop_all_sidecars(state, a.root, kFast);
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(wait_until("the recorded sidecar's end", [&] { return !*newer.is_running(); }));
  EXPECT_FALSE(fs::exists(workbench::run_record::run_record_path(a.root, "demo")));
}

// The store lock held elsewhere, with no start of ours in flight: the stop of all waits the
// usual time only, then stops what it owns without the lock (an exit never hangs on it).
TEST(SidecarProcess, StopAllWaitsForAForeignLockOnlyTheUsualTime) {
  Package pkg("listen=0\n");
  running::WorkbenchSidecarState state;
  auto handle = pkg.spawn();
  const auto pid = handle.pid();
  state.running.emplace("demo", std::move(handle));
  // The held lock lives until the end of the test, so the stop below cannot get it at any point
  // and has to run into its wait limit.
  auto held = server::RuntimeControlStore::with_root(pkg.root).lock_with_timeout(1s, "Tevaro");
  ASSERT_TRUE(held) << held.error();
  const auto begin = std::chrono::steady_clock::now();
  auto all = running::stop_all_sidecars(state, pkg.root, kFast);
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(all) << all.error();
  // The lower bound shows that the stop did wait for the lock. The upper one, half of the longer
  // limit, shows that it did not use that limit, with room for a slow machine.
  EXPECT_GE(took, running::kStopAllIdleLockWait);
  EXPECT_LT(took, running::kStopAllLockWait / 2);
  EXPECT_FALSE(stop::process_exists(pid));
}

TEST(SidecarProcess, ThePoisonedStateRefusesEveryOperation) {
  running::WorkbenchSidecarState state;
  // Poisoning marks the shared state as unusable. Stop all, stop by id and inspect must then
  // answer with the same error, even though there is no sidecar to act on.
  state.lock.poison();
  TempDir tmp;
  EXPECT_EQ(running::stop_all_sidecars(state, tmp.path, kFast).error(), running::kPoisonedState);
  EXPECT_EQ(running::stop_workbench_sidecar_by_id(state, tmp.path, "a", "r", kFast).error(),
            running::kPoisonedState);
  EXPECT_EQ(running::inspect_sidecar_status(state, "a", kFast).error(), running::kPoisonedState);
}

TEST(SidecarProcess, ReuseOnlyWithTheSameVersionAndCredentials) {
  Package pkg("listen=0\n");
  running::WorkbenchSidecarState state;
  state.running.emplace("demo", pkg.spawn());
  // The handle from spawn was made with the token "secret-token" and the digest "digest". Here the
  // token is "t" and the digest is equal, and the sidecar is still reused: credentials are
  // compared by digest, not by token.
  const launch::SidecarStartContext same{"acct", "t", "digest", std::nullopt};
  auto reused = running::stop_sidecar_before_restart(state, pkg.root, "demo", "1.0.0", same, kFast);
  // Two layers are checked: the call succeeded, and it holds a sidecar to reuse. After a
  // replacement the call also succeeds but the inner value is empty.
  ASSERT_TRUE(reused && *reused);
  EXPECT_EQ(state.running.size(), 1u);

  auto inspected = running::inspect_sidecar_status(state, "demo", kFast);
  ASSERT_TRUE(inspected && *inspected);
  EXPECT_TRUE((*inspected)->running);

  // The account and the version stay the same, so the new digest is what forces the stop. The old
  // entry must leave the state to make room for the next start.
  const launch::SidecarStartContext changed{"acct", "t2", "other-digest", std::nullopt};
  auto replaced =
      running::stop_sidecar_before_restart(state, pkg.root, "demo", "1.0.0", changed, kFast);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_FALSE(*replaced);
  EXPECT_TRUE(state.running.empty());
}

TEST(SidecarLaunch, PortsUrlsAndConnectorCandidates) {
  auto port = launch::allocate_port();
  ASSERT_TRUE(port) << port.error();
  EXPECT_GT(*port, 0);
  // Slashes at the joint collapse into one, whichever side brings them: "5///" with "health" and
  // "5" with "/v1/..." each get a single slash. An empty path leaves the base with its one
  // trailing slash.
  EXPECT_EQ(launch::join_url_path("http://127.0.0.1:5///", "health"), "http://127.0.0.1:5/health");
  EXPECT_EQ(launch::join_url_path("http://127.0.0.1:5", "/v1/skills/refresh"),
            "http://127.0.0.1:5/v1/skills/refresh");
  EXPECT_EQ(launch::join_url_path("http://h/", ""), "http://h/");

  TempDir tmp;
  const fs::path runtime = tmp.path / "runtime";
  fs::create_directories(runtime);
  // Neither candidate exists, so the choice falls back to the runtime directory. Once
  // a/zorvek-server has been created below, it wins over that directory, though both exist.
  auto chosen =
      launch::resolve_connector_resource_dir(runtime, {tmp.path / "a", tmp.path / "a/"}, "Tevaro");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, runtime);
  fs::create_directories(tmp.path / "a/zorvek-server");
  EXPECT_EQ(*launch::resolve_connector_resource_dir(runtime, {tmp.path / "a"}, "Tevaro"),
            tmp.path / "a/zorvek-server");
  EXPECT_EQ(
      launch::resolve_connector_resource_dir(std::nullopt, {tmp.path / "none"}, "Tevaro").error(),
      "ZORVEK_CONNECTOR_RESOURCE_DIR cannot be resolved from bundled Tevaro resources");
  // This function lists places in order of preference without looking at the disk, so "/r" need
  // not exist. The target triple becomes part of the two middle paths.
  auto candidates =
      launch::connector_resource_candidates(std::nullopt, {"/r"}, "x86_64-unknown-linux-gnu");
  EXPECT_EQ(
      candidates,
      (std::vector<fs::path>{
          "/r/zorvek-server",
          "/r/binaries/sidecars/zorvek-runtime-runtime-x86_64-unknown-linux-gnu/resources",
          "/r/binaries/sidecars/zorvek-runtime-runtime-x86_64-unknown-linux-gnu", "/r/resources"}));
  // From a store without an endpoint record: the framework's resource directory first.
  const auto store = server::RuntimeControlStore::with_root(tmp.path / "store");
  auto from_store = launch::resolve_connector_resource_dir(store, tmp.path / "a", "Tevaro");
  ASSERT_TRUE(from_store) << from_store.error();
  EXPECT_EQ(*from_store, tmp.path / "a/zorvek-server");

  std::vector<fs::path> unique;
  launch::push_unique_path(unique, "/a/b");
  // A doubled or trailing slash does not make a new path: "/a//b/" counts as "/a/b", so the list
  // keeps one entry.
  launch::push_unique_path(unique, "/a//b/");
  EXPECT_EQ(unique.size(), 1u);
}

TEST(SidecarStop, PidRulesAndTheCommandLineRule) {
  // To kill(), pid 0 means the caller's own group, and 1 is init. The two large values do not fit
  // a signed 32-bit pid_t: 4294967295 would turn into -1, which addresses every process the caller
  // may signal.
  for (std::uint32_t pid : {0u, 1u, 2147483648u, 4294967295u})
    EXPECT_FALSE(stop::send_signal(pid, stop::Signal::Term, false));
  EXPECT_FALSE(stop::process_exists(0));
  // The command line must begin with the entrypoint, followed by its end or a space.
  // "/p/bin/server2" shares the prefix but is another program, and an interpreter given the path
  // as an argument does not match.
  EXPECT_TRUE(stop::command_runs("/p/bin/server", "/p/bin/server"));
  EXPECT_TRUE(stop::command_runs("/p/bin/server --port 1", "/p/bin/server"));
  EXPECT_FALSE(stop::command_runs("/p/bin/server2", "/p/bin/server"));
  EXPECT_FALSE(stop::command_runs("/usr/bin/python /p/bin/server", "/p/bin/server"));
}

namespace start = workbench::sidecar_start;

// Takes the place of the memory lookup in these starts; the account name "no-memory" selects the
// failure. The account is passed by value so that the coroutine keeps its own copy.
framework::Task<util::Result<std::string>> fixed_origin(std::string account) {
  if (account == "no-memory") co_return util::fail(std::string("memory_configuration_unavailable"));
  co_return std::string("https://memory.example.com");
}

// Owns the runtime that drives the start coroutine. The destructor shuts it down in its body,
// before the member itself is destroyed.
struct Starter {
  framework::Runtime runtime{2, 2};
  ~Starter() { runtime.shutdown(); }

  // Drives the full start, from launch through probing to registration, and blocks until it has an
  // answer. Each run uses the id "demo", so a second run on the same state replaces the first
  // sidecar.
  util::Result<start::StartResult> run(Package& pkg, running::WorkbenchSidecarState& state,
                                       std::string account = "acct",
                                       std::chrono::milliseconds timeout = 3000ms) {
    start::StartInputs in;
    in.workbench_id = "demo";
    in.version = "1.0.0";
    in.package_dir = pkg.dir;
    in.entrypoint = fs::canonical(pkg.entrypoint);
    in.store_root = pkg.root;
    in.data_home = pkg.tmp.path / "home";
    in.connector_resource_dir = pkg.tmp.path / "res";
    in.manifest = pkg.manifest;
    in.context = {std::move(account), "secret-token", "digest", std::nullopt};
    in.inherited_env = {{"ZORVEK_SIDECAR_API_TOKEN", "leak"}};
    in.startup_timeout = timeout;
    in.probe_interval = 20ms;
    in.stop_timings = kFast;
    auto result = runtime.block_on(
        start::start_workbench_sidecar_process(runtime, state, std::move(in), fixed_origin));
    // Done for failed starts as well, since a child that should have been stopped is the one worth
    // checking at the end. A child may end before it writes a report, hence the test for the file.
    if (fs::exists(pkg.report))
      started().insert(static_cast<std::uint32_t>(std::stoul(read_report(pkg.report)["pid"])));
    return result;
  }
};

// A failed start returns an error and no pid, so the pid is taken from the report. The report must
// exist by then.
std::uint32_t reported_pid(Package& pkg) {
  return static_cast<std::uint32_t>(std::stoul(read_report(pkg.report)["pid"]));
}

TEST(SidecarStart, AHealthySidecarIsRegisteredAndAReplacedOneStopped) {
  Starter s;
  running::WorkbenchSidecarState state;
  Package first("");
  auto started_first = s.run(first, state);
  ASSERT_TRUE(started_first) << started_first.error();
  EXPECT_TRUE(started_first->base_url.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(start::workbench_health_client(started_first->base_url, first.manifest));
  auto report = read_report(first.report);
  EXPECT_EQ(report["MEMORY_API_BASE_URL"], "https://memory.example.com");
  EXPECT_FALSE(report.contains("ZORVEK_SIDECAR_API_TOKEN"));

  // The replacement answers both probes with 204 and no body, which must count as healthy just as
  // the default answers do.
  Package second("health=204\nversion=204\n");
  auto started_second = s.run(second, state);
  ASSERT_TRUE(started_second) << started_second.error();
  EXPECT_FALSE(stop::process_exists(started_first->pid)) << "the replaced sidecar is stopped";
  ASSERT_EQ(state.running.size(), 1u);
  // The id now leads to the new process, so later stops act on that one and not on the replaced
  // sidecar.
  EXPECT_EQ(state.running.at("demo").pid(), started_second->pid);
  EXPECT_TRUE(running::stop_all_sidecars(state, std::nullopt, kFast));
}

TEST(SidecarStart, FailuresStopTheChildBeforeAnswering) {
  struct Case {
    const char* mode;
    const char* error;
    // The exit is seen at once; a long limit keeps a slow start on a loaded machine from
    // reading as a time-out.
    std::chrono::milliseconds timeout = std::chrono::milliseconds(400);
  };
  // The last case answers the health probe with 200 and the version probe with 404: both must
  // succeed, so it ends in the same time-out as a child that does not listen.
  const Case cases[] = {
      {"exit=3\n", "Workbench Sidecar exited before becoming healthy", std::chrono::seconds(10)},
      {"listen=0\n", "Workbench Sidecar did not become healthy before timeout"},
      {"health=200\nversion=404\n", "Workbench Sidecar did not become healthy before timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Starter s;
    running::WorkbenchSidecarState state;
    Package pkg(c.mode);
    auto r = s.run(pkg, state, "acct", c.timeout);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(state.running.empty());
    // Checked straight away without a wait: the start must have stopped and reaped its child
    // before it returned the error.
    EXPECT_FALSE(stop::process_exists(reported_pid(pkg)));
  }
}

TEST(SidecarStart, WithoutMemoryItStartsAndAPoisonedStateStopsTheChild) {
  Starter s;
  {
    running::WorkbenchSidecarState state;
    Package pkg("");
    // A failed memory lookup does not stop the launch; the sidecar starts with both memory
    // addresses empty.
    auto r = s.run(pkg, state, "no-memory");
    ASSERT_TRUE(r) << r.error();
    auto report = read_report(pkg.report);
    EXPECT_EQ(report["MEMORY_API_BASE_URL"], "");
    EXPECT_EQ(report["MEMORY_IMPORT_GATEWAY_BASE_URL"], "");
    EXPECT_TRUE(running::stop_all_sidecars(state, std::nullopt, kFast));
  }
  running::WorkbenchSidecarState poisoned;
  // The launch and the probes do not need the state, so the child gets as far as being healthy and
  // the refusal comes when it is to be registered.
  poisoned.lock.poison();
  Package pkg("");
  auto r = s.run(pkg, poisoned);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), running::kPoisonedState);
  EXPECT_FALSE(stop::process_exists(reported_pid(pkg)))
      << "a healthy child that cannot be registered is stopped";
}

}  // namespace
