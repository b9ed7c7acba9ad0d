/*
 * Drives the server bootstrap from its parts up to the locked entry, against a fake install. Plain
 * tests hand values straight to the argument, environment and exit-error helpers. Fixture tests
 * start the fake program, steer it through FAKE_ZORVEK_ variables, and read back the calls it
 * logged and the diagnostics left behind. The last group goes through the entry that takes the
 * lifecycle lock, where the suspend check and the connection cache join in. Limits and variables
 * have to be set before a run starts, because they are handed over with the call.
 */
#include <gtest/gtest.h>

#include <future>

#include "../zorvek_server_test_support.h"
#include "server/zorvek_server/bootstrap.h"

using namespace server::zorvek_server;
using zorvek_test::FakeInstall;
using zorvek_test::Json;
using zorvek_test::test_brand;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Calls run_bootstrap directly, without passing the lifecycle, so these tests see one run without
// lock or cache.
struct Bootstrap : zorvek_test::FakeServerTest {
  // The last field is the directory. Left empty, the run falls back to the "workspace" folder of
  // the account's profile, which the command line test below relies on.
  BootstrapRun run(const std::string& account = "acct-1") const {
    return {(install.resources / "zorvek-server/bin/zorvek-server").string(),
            (install.resources / "zorvek-server").string(), install.home.string(), account,
            std::nullopt};
  }
  // Works on a copy of the environment, so the extra variables last for this one run and a second
  // call in the same test starts from the fixture's own set again.
  std::expected<BootstrapConnection, std::string> bootstrap(const Environment& extra = {},
                                                            const std::string& account = "acct-1") {
    Environment env = ctx.environment;
    for (const auto& [k, v] : extra) env[k] = v;
    return run_bootstrap(ctx.brand, env, run(account), ctx.limits);
  }
};

}  // namespace

TEST(BootstrapArguments, OrderGatewayAndMcp) {
  ServiceEndpoints endpoints{"https://api.example.test", "https://gw.example.test//", std::nullopt};
  auto args = bootstrap_arguments(endpoints, "acct", "/r", "/h", "/w");
  EXPECT_EQ(args, (std::vector<std::string>{
                      "bootstrap", "--json", "--environment", "prod", "--service-url",
                      "https://api.example.test", "--gateway-url", "https://gw.example.test/v1",
                      "--account", "acct", "--roundtable-avatar-mode", "real", "--resources", "/r",
                      "--home", "/h", "--directory", "/w"}));
  // With an MCP endpoint the list grows from 18 to 20 entries; the pair lands at places 12 and 13,
  // between the avatar mode and --resources.
  endpoints.mcp = "https://mcp.example.test/mcp";
  args = bootstrap_arguments(endpoints, "acct", "/r", "/h", "/w");
  // Fatal on purpose, since the checks below index up to place 14.
  ASSERT_EQ(args.size(), 20u);
  EXPECT_EQ(args[12], "--mcp-url");
  EXPECT_EQ(args[13], "https://mcp.example.test/mcp");
  EXPECT_EQ(args[14], "--resources");
}

// The names to drop come from the brand, not from a fixed list in the function: with an empty list
// and no log directory, as in the last check, nothing is set for diagnostics.
TEST(BootstrapEnvironment, ForeignHomesRemovedAndDiagnosticsSet) {
  Environment base{{"ZORVEK_HOME", "x"}, {"ZORVEK_SERVER_HOME", "y"}, {"KEEP", "1"}};
  auto env = bootstrap_environment(base, test_brand().foreign_home_env, "/h/logs");
  EXPECT_EQ(env, (Environment{{"KEEP", "1"}, {"ZORVEK_DIAGNOSTICS_DIR", "/h/logs"}}));
  EXPECT_FALSE(bootstrap_environment(base, {}, std::nullopt).contains("ZORVEK_DIAGNOSTICS_DIR"));
}

// The arguments are signalled, signal, exited, exit code and output. A signal wins over the rest,
// then a known code in the output, then the exit code.
TEST(BootstrapExitError, SignalKnownCodeOrExitCode) {
  EXPECT_EQ(bootstrap_exit_error(true, 9, false, 0, ""), "ZORVEK_SERVER_PROCESS_TERMINATED:9");
  EXPECT_EQ(bootstrap_exit_error(false, 0, true, 3, R"({"error":{"code":"PROFILE_BUSY"}})"),
            "PROFILE_BUSY");
  EXPECT_EQ(bootstrap_exit_error(false, 0, true, 3, R"({"error":{"code":"OTHER"}})"),
            "ZORVEK_SERVER_BOOTSTRAP_EXITED:3");
  // Neither signalled nor exited: the 0 passed as exit code does not count, and -1 is reported in
  // its place.
  EXPECT_EQ(bootstrap_exit_error(false, 0, false, 0, ""), "ZORVEK_SERVER_BOOTSTRAP_EXITED:-1");
}

TEST_F(Bootstrap, ChildGetsItsCommandLineEnvironmentAndNoStrayDescriptors) {
  // Opened without O_CLOEXEC, so a plain fork and exec would hand it down. It is closed before the
  // first fatal check, so a failed run does not leak it into later tests.
  int stray = ::open("/dev/null", O_RDONLY);  // inherited by nothing we start
  auto record = bootstrap();
  ::close(stray);
  ASSERT_TRUE(record) << record.error();
  auto calls = zorvek_test::read_lines(install.calls);
  ASSERT_EQ(calls.size(), 1u);
  Json call = Json::parse(calls[0]);
  std::string profile = install.profile("acct-1");
  // The child sees the full program path as its first argument, followed by what
  // bootstrap_arguments builds for the same inputs.
  std::vector<std::string> expected{run().program};
  for (auto& a : bootstrap_arguments(ctx.brand.endpoints, "acct-1", run().resources,
                                     install.home.string(), profile + "/workspace"))
    expected.push_back(a);
  EXPECT_EQ(call["argv"].get<std::vector<std::string>>(), expected);
  // Compares the whole recorded object, so one additional variable reaching the child fails the
  // test, not just a wrong value.
  EXPECT_EQ(call["env"], (Json{{"TEVARO_SERVER_HOME", install.home.string()},
                               {"ZORVEK_DIAGNOSTICS_DIR", (install.home / "logs").string()}}));
  EXPECT_EQ(call["fds"], Json::array({0, 1, 2}));
  // No directory was asked for, yet the default workspace must exist after the run.
  EXPECT_TRUE(fs::is_directory(profile + "/workspace"));
  EXPECT_EQ(record->roundtable_workspace_roots,
            (std::vector<std::string>{profile + "/roundtable-workspaces"}));
  EXPECT_TRUE(diagnostics().empty()) << "a ready record leaves no diagnostics";
}

// The second run must come back with the process the first one started. A pid can be handed out
// again by the system, so the instance id is compared as well.
TEST_F(Bootstrap, ReusesTheRunningServer) {
  auto first = bootstrap();
  auto second = bootstrap();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->server.instance_id, second->server.instance_id);
  EXPECT_EQ(first->server.pid, second->server.pid);
}

// The two expectations are independent: a run can succeed and still leave a record. The case
// "not_ready_known" has an empty error but expects KERNEL_EXITED in the diagnostics.
struct FailureCase {
  const char* name;
  Environment env;
  std::string error;             // empty: the run succeeds
  std::string diagnostics_code;  // empty: no record
  // Only the hanging case waits for it; the others end long before, even on a loaded machine.
  milliseconds deadline = milliseconds(4000);
};

// Uses WithParamInterface instead of TestWithParam because Bootstrap already brings in
// ::testing::Test, which must be a base just once.
class BootstrapFailure : public Bootstrap, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BootstrapFailure, MapsToItsCodeAndRecordsIt) {
  const auto& c = GetParam();
  // Has to come before the run, which receives the limits as an argument.
  ctx.limits.deadline = c.deadline;
  auto started = std::chrono::steady_clock::now();
  auto record = bootstrap(c.env);
  // A wide ceiling: the longest deadline in the table is 4 seconds, so reaching 10 means the
  // deadline did not end the run.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // A success has no error to read, so the comparison puts the word "succeeded" in its place and a
  // surprise success shows up as a readable mismatch.
  if (c.error.empty())
    EXPECT_TRUE(record) << record.error();
  else
    EXPECT_EQ(record ? std::string("succeeded") : record.error(), c.error);
  auto records = diagnostics();
  if (c.diagnostics_code.empty()) {
    EXPECT_TRUE(records.empty());
  } else {
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["code"], c.diagnostics_code);
    EXPECT_EQ(records[0]["stage"], "bootstrap");
    EXPECT_LT(records[0]["elapsedMs"].get<std::uint64_t>(), 10000u);
  }
}

// Counts as an answer just when it is the entire output of a failed exit. After a log line, or
// printed with a successful exit, the same text yields a different error.
const std::string kBusy = R"({"error":{"code":"PROFILE_BUSY"}})";

// The size limit is 131072 bytes, which is 128 * 1024: a reply of that length passes and 131073
// fails, even when the child also exits with an error. Known codes reach the diagnostics
// unchanged, while unknown ones are recorded as SERVER_START_FAILED. A record that is not ready
// still counts as a successful run; it leaves diagnostics if its readiness carries an error. The
// function at the end turns the case name into the test name, so names must be unique and hold
// just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, BootstrapFailure,
    ::testing::Values(
        FailureCase{"known_code",
                    {{"FAKE_ZORVEK_MODE", "exit"}, {"FAKE_ZORVEK_OUTPUT", kBusy}},
                    "PROFILE_BUSY",
                    "PROFILE_BUSY"},
        FailureCase{"silent_exit",
                    {{"FAKE_ZORVEK_MODE", "exit"}},
                    "ZORVEK_SERVER_BOOTSTRAP_EXITED:3",
                    "SERVER_START_FAILED"},
        FailureCase{
            "unknown_code",
            {{"FAKE_ZORVEK_MODE", "exit"}, {"FAKE_ZORVEK_OUTPUT", R"({"error":{"code":"NOPE"}})"}},
            "ZORVEK_SERVER_BOOTSTRAP_EXITED:3",
            "SERVER_START_FAILED"},
        FailureCase{"log_line_before_code",
                    {{"FAKE_ZORVEK_MODE", "exit"}, {"FAKE_ZORVEK_OUTPUT", "starting\n" + kBusy}},
                    "ZORVEK_SERVER_BOOTSTRAP_EXITED:3",
                    "SERVER_START_FAILED"},
        FailureCase{"signal",
                    {{"FAKE_ZORVEK_MODE", "signal"}, {"FAKE_ZORVEK_SIGNAL", "9"}},
                    "ZORVEK_SERVER_PROCESS_TERMINATED:9",
                    "SERVER_START_FAILED"},
        FailureCase{"hang",
                    {{"FAKE_ZORVEK_MODE", "hang"}},
                    "Tevaro Server bootstrap timed out or failed",
                    "SERVER_START_FAILED",
                    milliseconds(400)},
        FailureCase{"output_one_byte_too_large",
                    {{"FAKE_ZORVEK_PAD_TO", "131073"}},
                    "Tevaro Server connection response exceeded its size limit",
                    "SERVER_START_FAILED"},
        FailureCase{"too_large_beats_exit_code",
                    {{"FAKE_ZORVEK_MODE", "exit"},
                     {"FAKE_ZORVEK_OUTPUT", std::string(70000, ' ')},
                     {"FAKE_ZORVEK_PAD_TO", "131073"}},
                    "Tevaro Server connection response exceeded its size limit",
                    "SERVER_START_FAILED"},
        FailureCase{"output_at_the_limit", {{"FAKE_ZORVEK_PAD_TO", "131072"}}, "", ""},
        FailureCase{"error_body_on_success_exit",
                    {{"FAKE_ZORVEK_MODE", "print"}, {"FAKE_ZORVEK_OUTPUT", kBusy}},
                    "Tevaro Server returned an invalid connection response",
                    "SERVER_START_FAILED"},
        FailureCase{"other_account",
                    {{"FAKE_ZORVEK_ACCOUNT", "someone-else"}},
                    "Tevaro Server returned an incompatible connection",
                    "SERVER_START_FAILED"},
        FailureCase{
            "not_ready_known", {{"FAKE_ZORVEK_READINESS", "KERNEL_EXITED"}}, "", "KERNEL_EXITED"},
        FailureCase{"not_ready_unknown",
                    {{"FAKE_ZORVEK_READINESS", "KERNEL_WEIRD"}},
                    "",
                    "SERVER_START_FAILED"},
        FailureCase{"not_ready_without_error", {{"FAKE_ZORVEK_READINESS", "not-ready"}}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bootstrap, PackageAndDirectoryChecksComeBeforeAnySpawn) {
  auto r = run();
  // A relative path would depend on the current directory of the shell, so it is refused; the last
  // check makes sure nothing was created there.
  r.directory = "relative/workspace";
  EXPECT_EQ(run_bootstrap(ctx.brand, ctx.environment, r, ctx.limits).error(),
            "Tevaro directories must be absolute paths");
  // The program itself stays in place. Losing the manifest is enough for the package to count as
  // missing.
  fs::remove(install.resources / "zorvek-server" / "manifest.json");
  EXPECT_EQ(run_bootstrap(ctx.brand, ctx.environment, run(), ctx.limits).error(),
            "Tevaro Server resources are missing. Rebuild the complete desktop package.");
  EXPECT_EQ(install.bootstrap_calls(), 0u);
  EXPECT_FALSE(fs::exists("relative"));
}

// A descendant that keeps the output pipe open must not hold the run (and the lifecycle lock)
// once the child itself has exited.
TEST_F(Bootstrap, ServerHoldingThePipeDoesNotHangTheRun) {
  // Shortens the wait for a pipe that stays open after the exit, so the 3 second ceiling below
  // leaves ample room.
  ctx.limits.reader_grace = milliseconds(200);
  auto started = std::chrono::steady_clock::now();
  auto record = bootstrap({{"FAKE_ZORVEK_MODE", "hold-pipe"}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // What the child wrote before it exited must still be decoded, although the pipe never reached
  // its end.
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->profile.account_id, "acct-1");
}

// An ordinary home gives one workspace root, as the command line test shows. Through a link there
// are two: first the path as given, then the resolved one, so either spelling can be matched.
TEST_F(Bootstrap, SymlinkedDataHomeGivesTwoRoots) {
  fs::create_directories(install.dir.path() / "real-home");
  fs::create_directory_symlink(install.dir.path() / "real-home",
                               install.dir.path() / "linked-home");
  auto r = run();
  r.home = (install.dir.path() / "linked-home").string();
  auto record = run_bootstrap(ctx.brand, ctx.environment, r, ctx.limits);
  ASSERT_TRUE(record) << record.error();
  ASSERT_EQ(record->roundtable_workspace_roots.size(), 2u);
  EXPECT_TRUE(record->roundtable_workspace_roots[0].starts_with(r.home));
  EXPECT_NE(record->roundtable_workspace_roots[1].find("real-home"), std::string::npos);
  // The server lives under the real home; stop it there too.
  zorvek_test::FakeInstall::stop_servers_under(install.dir.path() / "real-home");
}

// ---- the entry with the lifecycle lock ------------------------------------------------------

struct BootstrapEntry : Bootstrap {
  // Takes the context as a parameter, so a test can change a copy while the lifecycle stays the
  // fixture's own. Blocks the calling thread until the task is done.
  std::expected<BootstrapConnection, std::string> entry(const std::string& account,
                                                        const ServerContext& c) {
    return runtime.block_on(bootstrap_server_for_account(runtime, c, account, std::nullopt));
  }
};

TEST_F(BootstrapEntry, RefusalsBeforeAndUnderTheLock) {
  EXPECT_EQ(entry("a/b", ctx).error(), "Invalid Tevaro account");
  // Each refusal uses a fresh copy of the context with one change, so the error can have just that
  // cause.
  ServerContext no_resources = ctx;
  no_resources.resource_dir.clear();
  EXPECT_EQ(entry("acct-1", no_resources).error(), "Cannot locate packaged Tevaro resources");
  ServerContext suspended = ctx;
  suspended.services_suspended = [] { return true; };
  EXPECT_EQ(entry("acct-1", suspended).error(), "update_busy");
  // The lock belongs to the fixture and would affect later calls here too, so it is poisoned last.
  // A poisoned lock is answered with an error and not taken over.
  lifecycle.lock.poison();
  EXPECT_EQ(entry("acct-1", ctx).error(), "update_server_unavailable");
  EXPECT_EQ(install.bootstrap_calls(), 0u);
}

TEST_F(BootstrapEntry, CacheKeepsTheLastSuccess) {
  ASSERT_TRUE(entry("acct-a", ctx));
  ServerContext failing = ctx;
  failing.environment["FAKE_ZORVEK_MODE"] = "exit";
  // A failed bootstrap for another account must not clear or replace the entry of acct-a.
  EXPECT_FALSE(entry("acct-b", failing));
  ASSERT_TRUE(lifecycle.cache);
  EXPECT_EQ(lifecycle.cache->connection.profile.account_id, "acct-a");
  EXPECT_EQ(lifecycle.cache->home, install.home.string());

  ServerContext not_ready = ctx;
  not_ready.environment["FAKE_ZORVEK_READINESS"] = "not-ready";
  ASSERT_TRUE(entry("acct-b", not_ready));
  EXPECT_EQ(lifecycle.cache->connection.profile.account_id, "acct-b")
      << "cached even when not ready";
  // A hit needs both the same home and the same account. The cache holds a single connection, so
  // storing acct-b has pushed out acct-a.
  EXPECT_TRUE(cached_connection_for(lifecycle, install.home.string(), "acct-b", "Tevaro"));
  EXPECT_FALSE(cached_connection_for(lifecycle, install.home.string(), "acct-a", "Tevaro"));
  EXPECT_FALSE(cached_connection_for(lifecycle, "/elsewhere", "acct-b", "Tevaro"));
}

// Two threads enter with different accounts at once. Under the lock the second child starts after
// the first run has ended, so the delay of 300 ms shows up between the two start times;
// overlapping runs would start almost together.
TEST_F(BootstrapEntry, ConcurrentBootstrapsRunOneAfterTheOther) {
  ServerContext slow = ctx;
  slow.environment["FAKE_ZORVEK_DELAY_MS"] = "300";
  // Capturing by reference is fine even if a fatal check returns early: the future of std::async
  // waits in its destructor, and "slow" was declared before both futures.
  auto a = std::async(std::launch::async, [&] { return entry("acct-a", slow); });
  auto b = std::async(std::launch::async, [&] { return entry("acct-b", slow); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  auto calls = zorvek_test::read_lines(install.calls);
  ASSERT_EQ(calls.size(), 2u);
  auto start0 = Json::parse(calls[0])["startMs"].get<std::int64_t>();
  auto start1 = Json::parse(calls[1])["startMs"].get<std::int64_t>();
  // Either thread may win the lock, so the absolute distance is compared.
  EXPECT_GE(std::abs(start1 - start0), 300);
}
