// The install of a zipped fake sidecar from the fake HTTPS package server, its failures and what
// each leaves on disk; the batch restart of installed sidecars with its credential rules.
#include "workbench/sidecar_install.h"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/host_target.h"
#include "support/package_server.h"
#include "support/zip_builder.h"
#include "util/crypto.h"
#include "util/hex.h"
#include "workbench/batch_restart.h"
#include "workbench/checks.h"
#include "workbench/pending_start.h"
#include "workbench/registry.h"
#include "workbench/run_record.h"
#include "workbench/sidecar_stop.h"
#include "workbench_test_support.h"

namespace {
namespace fs = std::filesystem;
namespace running = workbench::running_sidecars;
namespace reports = workbench::sidecar_reports;
namespace inst = workbench::sidecar_install;
namespace stop = workbench::sidecar_stop;
using workbench_test::TempDir;
using workbench_test::write_text;
using namespace std::chrono_literals;

constexpr const char* kHost = "packages.example.test";
// Shared by env() and the Store destructor, so teardown stops sidecars under the same short limits
// as the commands being tested.
const stop::StopTimings kFast{400ms, 2000ms, 20ms, {400ms, 2000ms, 20ms}};

// A package of the fake sidecar: bin/server (executable) and its mode file.
std::string sidecar_zip(const fs::path& unhealthy_flag) {
  const std::string server =
      test_support::read_text(fs::path(TEVARO_FAKES_DIR) / "fake_workbench_sidecar");
  // The package carries the flag's path, not its state. Its bytes, and so its SHA-256, stay the
  // same for the whole suite while a test switches health by creating the file.
  const std::string mode = "unhealthy_when=" + unhealthy_flag.string() + "\n";
  // The modes are full Unix file modes: 0100755 is a regular file with the execute bits set,
  // 0100644 one without them. The server entry has to be startable once unpacked.
  const auto bytes = test_support::build_zip(
      {{"bin/server", server, false, test_support::unix_attributes(0100755)},
       {"fake_sidecar_mode", mode, false, test_support::unix_attributes(0100644)}});
  return std::string(bytes.begin(), bytes.end());
}

// Wraps a ready value as a task. The argument is taken by value so that the coroutine frame owns
// it, and the lambda that calls this can stay an ordinary function whose captures need not outlive
// the call.
framework::Task<util::Result<util::OrderedJson>> answer(
    util::Result<util::OrderedJson> credential) {
  co_return credential;
}

// Stands for one shell: its own runtime, its own in-memory sidecar state and a store on disk. Two
// of them on one root model a shell that is started again after another. The order of the members
// matters, because root is initialised from tmp.
struct Store {
  TempDir tmp;
  fs::path root = tmp.path / "store";
  framework::Runtime runtime{2, 4};
  running::WorkbenchSidecarState state;
  // Guards events, since emit may run on a runtime thread while the test thread takes the list.
  std::mutex events_lock;
  std::vector<std::string> events;
  bool suspended = false;
  // Left empty, the resolver in env() fails with zorvek_connection_lost; otherwise this value is
  // its answer.
  std::optional<util::OrderedJson> credential;
  int credential_calls = 0;
  // Where a start is cut short, as by a kill of the shell.
  std::optional<workbench::sidecar_start::StartStep> abandon_at;

  Store() { fs::create_directories(tmp.path / "resources/zorvek-server"); }
  // Sidecars are real processes, so they are stopped here while the runtime still runs and before
  // the members, tmp among them, are destroyed. The result is dropped because a destructor has
  // nobody to hand it to.
  ~Store() {
    (void)running::stop_all_sidecars(state, root, kFast);
    runtime.shutdown();
  }

  // Builds a fresh environment for a command. It holds pointers to this Store and lambdas that
  // capture it, so it must not outlive the Store. The lambdas read the members when called: a
  // later change to suspended, credential or abandon_at also reaches an environment built earlier.
  workbench::CommandEnv env() {
    workbench::CommandEnv e;
    e.runtime = &runtime;
    e.state = &state;
    e.store_root = [this]() -> util::Result<fs::path> { return root; };
    e.emit = [this](const reports::WorkbenchSidecarStatus& s) {
      std::lock_guard guard(events_lock);
      // An event is flattened to its state, plus a colon and the error if there is one, for
      // example "starting" or "error:" followed by the message, so that tests can compare whole
      // lists.
      events.push_back(s.state + (s.error ? ":" + *s.error : ""));
    };
    e.services_suspended = [this] { return suspended; };
    e.data_home = [this]() -> util::Result<fs::path> { return tmp.path / "home"; };
    e.framework_resource_dir = tmp.path / "resources";
    e.display_name = "Tevaro";
    e.lock_timeout = 300ms;
    e.stop_timings = kFast;
    e.startup_timeout = 1500ms;
    e.probe_interval = 20ms;
    e.probe_timeout = 1000ms;
    e.refresh_timeout = 2000ms;
    // An empty optional equals no step, so a start runs to its end unless a test sets abandon_at.
    e.abandon = [this](workbench::sidecar_start::StartStep step) { return abandon_at == step; };
    e.download.timeout = 10000ms;
    e.resolve_credential = [this](std::string) -> framework::Task<util::Result<util::OrderedJson>> {
      // Counted when the resolver is called, not when its task is awaited, and failing answers
      // count too.
      ++credential_calls;
      if (!credential) return answer(util::fail("zorvek_connection_lost"));
      return answer(*credential);
    };
    return e;
  }

  // Swaps the list out under the lock, so each check sees just the events since the previous take.
  // Tests also call it and ignore the result to clear events that a setup step left behind.
  std::vector<std::string> take_events() {
    std::lock_guard guard(events_lock);
    return std::exchange(events, {});
  }
  void share_root_of(const Store& other) { workbench_test::share_root(root, other.root); }
  // The id is fixed to "demo", so this does not give the directory of the avatar workbench.
  fs::path package_dir(const std::string& version) {
    return workbench::registry::installed_package_dir(root, "demo", version);
  }
  bool staging_empty() {
    // A staging directory that does not exist counts as empty; is_empty would throw on a missing
    // path.
    const fs::path staging = root / "workbenches/staging";
    return !fs::exists(staging) || fs::is_empty(staging);
  }
};

// The system's process table, except that one pid's start time cannot be read.
struct FailingStartTime : platform::ProcessInfo {
  std::uint32_t pid = 0;
  const platform::ProcessInfo& real = platform::system_process_info();
  std::expected<std::vector<platform::ProcessEntry>, std::string> list_processes() const override {
    return real.list_processes();
  }
  std::expected<std::optional<platform::ProcessStart>, std::string> start_time(
      std::uint32_t p) const override {
    // Returns the error side of expected, not an empty optional: the query itself failed, which is
    // different from a query that succeeded and found no value.
    if (p == pid) return std::unexpected("start time unreadable");
    return real.start_time(p);
  }
  std::expected<std::optional<std::string>, std::string> executable(
      std::uint32_t p) const override {
    return real.executable(p);
  }
  std::expected<std::optional<std::string>, std::string> command_line(
      std::uint32_t p) const override {
    return real.command_line(p);
  }
  bool send_signal(std::uint32_t p, platform::ProcessSignal signal) const override {
    // Signals go to the real process, so a stop that went ahead despite the unreadable start time
    // would really hit the sidecar.
    return real.send_signal(p, signal);
  }
};

// The digest and size are computed from the package argument, not from what the URL serves.
// Passing other bytes is how a test declares a digest that the download cannot match. Platform and
// arch are taken from the host so that the request fits the machine running the test.
util::Json install_input(const std::string& version, const std::string& url,
                         const std::string& package, const std::string& id = "demo",
                         const std::string& code = "demo-code") {
  auto manifest = workbench_test::manifest_json();
  manifest["startupTimeoutSeconds"] = 5;
  return util::Json{{"workbenchId", id},
                    {"workbenchCode", code},
                    {"version", version},
                    {"platform", std::string(platform::host_target::platform())},
                    {"arch", std::string(platform::host_target::arch())},
                    {"name", "Demo"},
                    {"packageUrl", url},
                    {"packageSha256", workbench::checks::sha256_hex(package)},
                    {"packageSizeBytes", package.size()},
                    {"manifest", manifest}};
}

// The package and its server are built once for the suite, while each test makes its own Store, so
// installs do not meet on disk. Only the flag file carries over between tests.
class SidecarInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order is fixed: the package embeds a path inside flag_dir_, and the server is given the
    // package. Teardown deletes them in reverse.
    flag_dir_ = new TempDir;
    package_ = new std::string(sidecar_zip(flag_dir_->path / "unhealthy"));
    server_ = new test_support::FakePackageServer(kHost, *package_, 5000ms);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete package_;
    delete flag_dir_;
  }
  // The flag is shared by the suite, so one left behind would make the sidecars of later tests
  // unhealthy. Removing a file that is not there is no error.
  void TearDown() override { fs::remove(flag_dir_->path / "unhealthy"); }
  static void set_unhealthy() { write_text(flag_dir_->path / "unhealthy", "1"); }

  // Runs one install from request JSON to answer, through the real decoder, and blocks until it is
  // done. Different versions get the same package bytes; the version exists only in the request.
  static util::Result<util::OrderedJson> install(Store& s, const std::string& version,
                                                 const std::string& path = "/package",
                                                 std::optional<std::string> package = std::nullopt,
                                                 const std::string& id = "demo",
                                                 const std::string& code = "demo-code") {
    auto request = workbench::requests::decode_install_request(
        install_input(version, server_->url(path), package.value_or(*package_), id, code));
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function has to return a Result.
    EXPECT_TRUE(request) << request.error();
    return s.runtime.block_on(
        inst::install_workbench_sidecar(s.env(), *request, {"acct", std::nullopt, "tok"}));
  }

  static TempDir* flag_dir_;
  static std::string* package_;
  static test_support::FakePackageServer* server_;
};
TempDir* SidecarInstall::flag_dir_ = nullptr;
std::string* SidecarInstall::package_ = nullptr;
test_support::FakePackageServer* SidecarInstall::server_ = nullptr;

TEST_F(SidecarInstall, InstallsAZippedSidecarAndRecordsIt) {
  ASSERT_TRUE(server_->ok());
  Store s;
  auto result = install(s, "1.0.0", "/redirect/rel/2");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(s.take_events(), (std::vector<std::string>{"starting", "running"}));
  EXPECT_EQ((*result)["packageDir"], s.package_dir("1.0.0").string());
  EXPECT_TRUE((*result)["baseUrl"].get<std::string>().starts_with("http://127.0.0.1:"));
  // The key is expected to be absent, not present with a null value.
  EXPECT_FALSE(result->contains("skillCatalogRefresh"));
  EXPECT_TRUE(stop::process_exists((*result)["pid"].get<std::uint32_t>()));

  auto reg = workbench::registry::read_install_registry(s.root);
  ASSERT_TRUE(reg) << reg.error();
  ASSERT_EQ(reg->items.size(), 1u);
  const auto& record = reg->items[0];
  EXPECT_EQ(record.version, "1.0.0");
  EXPECT_EQ(record.package_sha256, workbench::checks::sha256_hex(*package_));
  EXPECT_EQ(record.package_size_bytes, package_->size());
  EXPECT_EQ(record.sync_state, "pending");
  EXPECT_EQ(record.name, "Demo");
  EXPECT_TRUE(fs::exists(s.package_dir("1.0.0") / "package_manifest.json"));
  EXPECT_TRUE(s.staging_empty());
  auto run = workbench::run_record::read_run_record(s.root, "demo");
  // Two checks in one: the read succeeded, and it found a record. The outer Result is the read,
  // the inner optional the record.
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->pid, (*result)["pid"].get<std::uint32_t>());
}

TEST_F(SidecarInstall, AFailedStartKeepsThePreviousVersionRegistered) {
  Store s;
  auto first = install(s, "1.0.0");
  ASSERT_TRUE(first) << first.error();
  // Copied now, because the next install stops this sidecar and the pid is needed afterwards to
  // show that it is gone.
  const auto old_pid = (*first)["pid"].get<std::uint32_t>();
  s.take_events();

  // Each installed copy names the same flag file, so from here on the reinstall of 1.0.0 further
  // down fails as well as the install of 2.0.0.
  set_unhealthy();
  // A new version that never becomes healthy: retired; the old sidecar was stopped first.
  auto second = install(s, "2.0.0");
  ASSERT_FALSE(second);
  auto events = s.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "starting");
  EXPECT_EQ(events[1], "error:" + second.error());
  EXPECT_FALSE(stop::process_exists(old_pid));
  EXPECT_FALSE(fs::exists(s.package_dir("2.0.0")));
  // The same version again: the recorded copy comes back whole.
  auto again = install(s, "1.0.0");
  ASSERT_FALSE(again);
  EXPECT_TRUE(fs::exists(s.package_dir("1.0.0") / "bin/server"));
  EXPECT_TRUE(fs::exists(s.package_dir("1.0.0") / "package_manifest.json"));

  auto reg = workbench::registry::read_install_registry(s.root);
  // One item, still 1.0.0: the failed 2.0.0 was neither added beside it nor put in its place.
  ASSERT_TRUE(reg && reg->items.size() == 1u);
  EXPECT_EQ(reg->items[0].version, "1.0.0");
  EXPECT_EQ(reg->items[0].package_dir, s.package_dir("1.0.0"));
  EXPECT_TRUE(s.staging_empty());
  auto run = workbench::run_record::read_run_record(s.root, "demo");
  ASSERT_TRUE(run);
  // The read must succeed and find nothing. Both sidecars failed to become healthy and the first
  // one was stopped, so a record here would name a process that is gone.
  EXPECT_FALSE(*run) << "no sidecar is left recorded as running";
}

TEST_F(SidecarInstall, RefusalsBeforeAnythingIsWritten) {
  Store s;
  // A signed query never reaches an answer or an event.
  auto missing = install(s, "1.0.0", "/missing?X-Signature=secret-value");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "failed to download Workbench package: status 404 Not Found");
  for (const auto& event : s.take_events())
    EXPECT_EQ(event.find("secret-value"), std::string::npos) << event;

  std::string other = *package_;
  // Flipping one bit of the last byte keeps the size equal, so the declared size still fits and
  // the digest alone is wrong. The server goes on serving the original package.
  other.back() ^= 1;
  auto digest = install(s, "1.0.0", "/package", other);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), "Workbench package SHA-256 mismatch");

  auto to_private = install(s, "1.0.0", "/redirect/private");
  ASSERT_FALSE(to_private);
  EXPECT_EQ(to_private.error(),
            "Workbench package URL must not target local or private network addresses");
  // Covers the three failures above together: a 404, a wrong digest and a refused redirect each
  // end before the packages directory is created.
  EXPECT_FALSE(fs::exists(s.root / "workbenches/packages"));

  s.suspended = true;
  // The server's request log is compared before and after, which shows that the refusal comes
  // before any network access and not just before unpacking.
  const std::string before = server_->requests();
  auto suspended = install(s, "1.0.0");
  ASSERT_FALSE(suspended);
  EXPECT_EQ(suspended.error(), "update_installing");
  EXPECT_EQ(server_->requests(), before) << "nothing is downloaded while an update runs";
  // Clears what the suspended install may have emitted, so that the final check sees the events of
  // the last call alone.
  s.take_events();

  // An invalid auth context emits nothing.
  auto request = workbench::requests::decode_install_request(
      install_input("1.0.0", server_->url("/package"), *package_));
  ASSERT_TRUE(request);
  // Called directly because install() passes a fixed valid token. A token of one blank is treated
  // as missing.
  auto no_token = s.runtime.block_on(
      inst::install_workbench_sidecar(s.env(), *request, {"acct", std::nullopt, " "}));
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error(), "authContext.userToken is required");
  EXPECT_TRUE(s.take_events().empty());
}

// An upgrade cut short at each step of its start, as a kill -9 of the shell leaves it: the next
// shell's start-up recovery stops the new version's sidecar and retires the half-installed
// version, and the recorded one runs again.
TEST_F(SidecarInstall, AnInterruptedUpgradeLeavesNothingOfTheNewVersion) {
  using Step = workbench::sidecar_start::StartStep;
  for (Step step : {Step::Recorded, Step::Spawned, Step::Waiting, Step::Healthy}) {
    SCOPED_TRACE(static_cast<int>(step));
    // A fresh store for each step, so that what one interruption leaves cannot affect the next
    // round.
    Store s;
    ASSERT_TRUE(install(s, "1.0.0"));
    // Set after 1.0.0 is installed, otherwise that first start would be cut short too.
    s.abandon_at = step;
    auto cut = install(s, "1.1.0");
    ASSERT_FALSE(cut);
    // The exact error matters: an ordinary start failure would retire the new version by itself
    // and leave recovery nothing to do.
    ASSERT_EQ(cut.error(), workbench::sidecar_start::kAbandoned);
    ASSERT_TRUE(fs::exists(s.package_dir("1.1.0")));
    auto left = stop::find_package_processes(s.package_dir("1.1.0") / "bin/server");
    ASSERT_TRUE(left) << left.error();
    // At Recorded the start is written down but no process exists yet; from Spawned on, one
    // sidecar of the new version is still running.
    EXPECT_EQ(left->size(), step == Step::Recorded ? 0u : 1u);

    // Starts with empty in-memory state and no abandon step, so it can learn of the interrupted
    // upgrade only from the shared store and the running processes.
    Store next;
    next.share_root_of(s);
    auto recovered =
        next.runtime.block_on(workbench::batch_restart::restart_installed_workbench_sidecars(
            next.env(), {"acct", std::nullopt, "tok"}));
    ASSERT_TRUE(recovered) << recovered.error();
    // These pids were collected before recovery, so the check follows the very processes that the
    // cut start left behind.
    for (std::uint32_t pid : *left) EXPECT_FALSE(stop::process_exists(pid)) << pid;
    EXPECT_FALSE(fs::exists(s.package_dir("1.1.0")));
    EXPECT_FALSE(fs::exists(workbench::pending_start::pending_start_path(s.root, "demo")));
    ASSERT_EQ((*recovered)["items"].size(), 1u) << recovered->dump();
    EXPECT_EQ((*recovered)["items"][0]["version"], "1.0.0");
    auto run = workbench::run_record::read_run_record(s.root, "demo");
    ASSERT_TRUE(run && *run);
    // The run record must name the process that recovery started, not the one from the first
    // install.
    EXPECT_EQ((*run)->pid, (*recovered)["items"][0]["pid"].get<std::uint32_t>());
  }
}

TEST(BatchRestart, AvatarCodesAreNormalised) {
  // Accepted forms show that case, outer blanks and the choice between hyphen and underscore do
  // not matter.
  for (const char* code : {"avatar", " Zorvek_Avatar ", "STAR_avatar", "star-avatar"})
    EXPECT_TRUE(workbench::batch_restart::is_avatar_workbench_code(code)) << code;
  // An inner blank is not taken as a separator, and "avatars" shows that a matching beginning is
  // not enough.
  for (const char* code : {"avatars", "zorvek avatar", "demo", ""})
    EXPECT_FALSE(workbench::batch_restart::is_avatar_workbench_code(code)) << code;
}

TEST(BatchRestart, AnEmptyStoreOnlyStops) {
  Store s;
  // A device session is given, which would normally lead to a credential request; with no
  // workbench to start, none is made.
  auto result = s.runtime.block_on(workbench::batch_restart::restart_installed_workbench_sidecars(
      s.env(), {"acct", "dev-1", "tok"}));
  ASSERT_TRUE(result) << result.error();
  // Comparing the dumped text also pins the order of the keys, and that both lists are present
  // when empty.
  EXPECT_EQ(result->dump(), R"({"items":[],"failures":[],"total":0})");
  EXPECT_EQ(s.credential_calls, 0);
}

// "demo" and an avatar workbench installed, then restarted under each credential rule.
TEST_F(SidecarInstall, BatchRestartChoosesCredentialsPerWorkbench) {
  Store s;
  ASSERT_TRUE(install(s, "1.0.0"));
  // The same package under another id and code. The code, normalised to an avatar one, is what
  // exempts this workbench from the credential request.
  ASSERT_TRUE(install(s, "1.0.0", "/package", std::nullopt, "avatar-wb", "Zorvek_Avatar"));
  s.take_events();
  const auto restart = [&](std::optional<std::string> device) {
    return s.runtime.block_on(workbench::batch_restart::restart_installed_workbench_sidecars(
        s.env(), {"acct", device, "tok"}));
  };
  // The state holds a digest of the token, so tests compare SHA-256 values. at() throws for a
  // workbench that is not running, so call this just for one that should be.
  const auto digest_of = [&](const std::string& id) { return s.state.running.at(id).token_digest; };

  // Without a device session the given token serves every workbench.
  auto plain = restart(std::nullopt);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ((*plain)["total"], 2);
  EXPECT_EQ((*plain)["items"].size(), 2u);
  EXPECT_EQ(s.credential_calls, 0);
  EXPECT_EQ(digest_of("demo"), workbench::checks::sha256_hex("tok"));

  struct Case {
    std::optional<util::OrderedJson> credential;
    std::string demo_failure;  // empty: restarted with the fresh token
  };
  // The cases run in order on one store. The first leaves "demo" running with the fresh token; the
  // second stops it and does not start it again, so the later ones begin with it stopped. It stays
  // registered and is tried each time. A credential without a deviceSessionId counts as a changed
  // session, just like "dev-2" against "dev-1".
  const std::vector<Case> cases = {
      {util::OrderedJson{{"accessToken", "fresh"}, {"deviceSessionId", "dev-1"}}, ""},
      {util::OrderedJson{{"accessToken", "fresh"}, {"deviceSessionId", "dev-2"}},
       "Tevaro device session changed before workbench recovery"},
      {util::OrderedJson{{"accessToken", "fresh"}},
       "Tevaro device session changed before workbench recovery"},
      {util::OrderedJson{{"deviceSessionId", "dev-1"}}, "authContext.userToken is required"},
      {std::nullopt, "zorvek_connection_lost"},
  };
  for (const auto& c : cases) {
    s.credential = c.credential;
    s.credential_calls = 0;
    s.take_events();
    auto result = restart("dev-1");
    // The batch succeeds as a whole even when a workbench fails; the failure is listed in the
    // answer, and total still counts it.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(s.credential_calls, 1) << "asked for the non-avatar workbench only";
    EXPECT_EQ((*result)["total"], 2);
    // The avatar workbench keeps the given context.
    EXPECT_EQ(digest_of("avatar-wb"), workbench::checks::sha256_hex("tok"));
    if (c.demo_failure.empty()) {
      EXPECT_EQ((*result)["items"].size(), 2u);
      EXPECT_EQ(digest_of("demo"), workbench::checks::sha256_hex("fresh"));
      continue;
    }
    ASSERT_EQ((*result)["failures"].size(), 1u) << c.demo_failure;
    const auto& failure = (*result)["failures"][0];
    EXPECT_EQ(failure["workbenchId"], "demo");
    EXPECT_EQ(failure["stage"], "start");
    EXPECT_EQ(failure["error"], c.demo_failure);
    EXPECT_FALSE(s.state.running.contains("demo")) << "stopped and not started again";
    // Only the avatar workbench's ensure emits events in the start phase.
    EXPECT_EQ(s.take_events(), (std::vector<std::string>{"starting", "running"}));
  }

  // A failed stop is listed once, with its event, and that workbench is not started.
  auto both = restart(std::nullopt);
  ASSERT_TRUE(both && (*both)["items"].size() == 2u);
  FailingStartTime failing;
  failing.pid = s.state.running.at("demo").pid();
  auto env = s.env();
  // Replaced in this one environment only; restart() builds a new one, so the later call uses the
  // normal process table again.
  env.process_info = &failing;
  s.take_events();
  auto stop_failed =
      s.runtime.block_on(workbench::batch_restart::restart_installed_workbench_sidecars(
          env, {"acct", std::nullopt, "tok"}));
  ASSERT_TRUE(stop_failed) << stop_failed.error();
  // One item and one failure: the avatar workbench is restarted although stopping "demo" failed.
  EXPECT_EQ((*stop_failed)["total"], 2);
  ASSERT_EQ((*stop_failed)["failures"].size(), 1u);
  EXPECT_EQ((*stop_failed)["failures"][0]["stage"], "stop");
  EXPECT_EQ((*stop_failed)["failures"][0]["workbenchId"], "demo");
  EXPECT_EQ((*stop_failed)["items"][0]["workbenchId"], "avatar-wb");
  const auto events = s.take_events();
  // The three are the stop error of "demo", then "starting" and "running" of the avatar workbench.
  // The error comes first because stopping comes before starting.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].starts_with("error:")) << events[0];
  // The sidecar that could not be stopped stays owned as it was; no second one is started.
  EXPECT_EQ(s.state.running.at("demo").pid(), failing.pid);

  // A record of another target is skipped: neither item nor failure.
  auto reg = workbench::registry::read_install_registry(s.root);
  ASSERT_TRUE(reg);
  for (auto& item : reg->items)
    if (item.workbench_id == "demo")
      item.platform = "win32";  // a target the registry knows, not this host
  ASSERT_TRUE(workbench::registry::write_install_registry(
      workbench::registry::install_registry_path(s.root), *reg));
  auto skipped = restart(std::nullopt);
  ASSERT_TRUE(skipped) << skipped.error();
  // The total drops from 2 to 1, since a skipped record is not counted.
  EXPECT_EQ((*skipped)["total"], 1);
  EXPECT_EQ((*skipped)["items"][0]["workbenchId"], "avatar-wb");
  // Skipping applies to the start alone: "demo" was still running before this restart, and it is
  // stopped and not started again.
  EXPECT_FALSE(s.state.running.contains("demo"));
}

}  // namespace
