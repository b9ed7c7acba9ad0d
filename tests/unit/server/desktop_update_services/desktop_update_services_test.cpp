/*
 * Checks how UpdateServices finds the running servers of an install, stops them and brings them
 * back. The tests arrange state on disk or through a KernelInstall, then call prepare(), which
 * reads connection records and questions live servers, then stop() and recover(). The object
 * carries the state between those calls: `servers` is what prepare() accepted, and `stopped` is
 * what stop() has taken down and recover() must start again. Failures come back as short error
 * strings, which the tests compare exactly.
 */
#include "server/desktop_update_services/desktop_update_services.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fakes/zorvek_kernel/kernel_install.h"
#include "server/zorvek_server/connection.h"
#include "support/wait.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using kernel_test::Json;
using kernel_test::KernelInstall;
using server::desktop_update_services::UpdateLimits;
using server::desktop_update_services::UpdateServices;

// Limits short enough for failing cases to end quickly. They tie in with delays set in the tests:
// a 1500 ms answer overruns the 1000 ms request timeout, while a 200 ms shutdown fits well inside
// the 3000 ms exit wait.
UpdateLimits quick_limits() {
  UpdateLimits limits;
  limits.request_timeout = std::chrono::milliseconds(1000);
  limits.exit_wait = std::chrono::milliseconds(3000);
  limits.exit_poll = std::chrono::milliseconds(20);
  return limits;
}

bool alive(std::uint32_t pid) { return zorvek_test::FakeInstall::running(static_cast<pid_t>(pid)); }

// A record that validates for `account`, pointing at `base_url` with `pid`.
server::zorvek_server::BootstrapConnection record_for(
    const std::string& account, std::uint32_t pid,
    const std::string& base_url = "http://127.0.0.1:9/") {
  // Every field here has to be sound, because tests change one thing at a time and blame the
  // refusal on it. The kernel is left unset, with native readiness "failed".
  server::zorvek_server::BootstrapConnection record;
  record.protocol_version = 1;
  record.profile = {"p-" + account, "prod", account, "1"};
  record.server = {base_url, {{"authorization", "Bearer s"}}, "instance", pid, std::nullopt};
  record.readiness = {{"native", "failed"}};
  return record;
}

// Writes the text as it is, so tests can plant oversized or malformed records. Missing parent
// directories are created first.
void put_record(const fs::path& dir, const std::string& text) {
  fs::create_directories(dir);
  zorvek_test::write_text(dir / "connection.json", text);
}

std::string record_text(const std::string& account, std::uint32_t pid) {
  return server::zorvek_server::connection_to_json(record_for(account, pid)).dump();
}

class UpdateServicesTest : public ::testing::Test {
 protected:
  KernelInstall install;

  // The process table is a parameter so a test can swap in one without processes; by default the
  // real system is consulted.
  std::expected<UpdateServices, std::string> prepare(
      const UpdateLimits& limits = quick_limits(),
      const platform::ProcessInfo& info = platform::system_process_info()) {
    return UpdateServices::prepare(install.context(), limits, info);
  }
  server::zorvek_server::BootstrapConnection start(const std::string& account) {
    auto started = install.start(account);
    // A fatal assertion cannot be used in a function that returns a value. A failed start is
    // therefore recorded and the test goes on with a default record.
    EXPECT_TRUE(started) << started.error();
    return started.value_or(server::zorvek_server::BootstrapConnection{});
  }
};

TEST_F(UpdateServicesTest, NothingRunningMeansNothingToDo) {
  for (bool with_empty_profile : {false, true}) {
    // The second pass adds a profile directory without a connection.json, which must count as no
    // server, not as an error.
    if (with_empty_profile) fs::create_directories(install.profile("nobody"));
    auto services = prepare();
    ASSERT_TRUE(services) << services.error();
    EXPECT_TRUE(services->servers.empty());
    EXPECT_TRUE(services->stop());
    EXPECT_TRUE(services->recover());
    EXPECT_TRUE(services->stopped.empty());
  }
}

TEST_F(UpdateServicesTest, ConnectionRecordsAreCheckedBeforeAnythingIsAsked) {
  // No process exists in this table, so every sound record is merely stale.
  platform::FakeProcessInfo no_processes;
  const std::string sound = record_text("alice", 4242);
  // JSON allows trailing blanks, so padding changes only the length. The text is exactly 131072
  // bytes and accepted; one more blank makes 131073 and is refused.
  std::string padded = sound + std::string(131072 - sound.size(), ' ');
  struct Case {
    const char* name;
    std::function<void(const KernelInstall&)> arrange;
    // Without an error, prepare() must succeed and list no servers.
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"exactly the size limit", [&](auto& i) { put_record(i.profile("alice"), padded); }, {}},
      {"one byte over", [&](auto& i) { put_record(i.profile("alice"), padded + " "); },
       "update_server_identity_unverified"},
      {"a link to a sound record",
       [&](auto& i) {
         // The link's target is a sound record, so the refusal can only come from the link itself.
         put_record(i.dir.path() / "elsewhere", sound);
         fs::create_directories(i.profile("alice"));
         fs::create_symlink(i.dir.path() / "elsewhere" / "connection.json",
                            i.profile("alice") / "connection.json");
       },
       "update_server_identity_unverified"},
      {"in another account's directory", [&](auto& i) { put_record(i.profile("bob"), sound); },
       "update_server_identity_unverified"},
      {"not a record", [&](auto& i) { put_record(i.profile("alice"), "{\"protocolVersion\":1}"); },
       "update_server_identity_unverified"},
      {"fails validation",
       [&](auto& i) {
         auto record = record_for("alice", 4242);
         record.server.base_url = "http://localhost:9/";
         put_record(i.profile("alice"), server::zorvek_server::connection_to_json(record).dump());
       },
       "update_server_identity_unverified"},
      {"a linked profile directory is skipped",
       [&](auto& i) {
         // The target is not even JSON, so success with no servers shows that the linked
         // directory's record did not count. The parent directory is made next because creating a
         // symlink does not create it.
         put_record(i.dir.path() / "linked", "not json");
         fs::create_directories(i.profile("x").parent_path());
         fs::create_directory_symlink(i.dir.path() / "linked", i.profile("alice"));
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the records of the previous case, which would otherwise decide the result of this
    // one.
    fs::remove_all(install.home, ec);
    c.arrange(install);
    auto services = prepare(quick_limits(), no_processes);
    if (c.error) {
      ASSERT_FALSE(services);
      EXPECT_EQ(services.error(), *c.error);
    } else {
      ASSERT_TRUE(services) << services.error();
      EXPECT_TRUE(services->servers.empty());
    }
  }
}

TEST_F(UpdateServicesTest, RecordsOfOtherOrVanishedProcessesAreSkippedWithoutRequests) {
  std::atomic<int> requests{0};
  httplib::Server listener;
  // Runs before routing, so a request to any path is counted, and Handled ends it there with a
  // 500.
  listener.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.status = 500;
    return httplib::Server::HandlerResponse::Handled;
  });
  // Binding before the thread starts makes the port known for the records. Waiting until the
  // listener runs ensures that the later stop() has a running loop to end, so join() can return.
  const int port = listener.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { listener.listen_after_bind(); });
  test_support::wait_until("the listener to run", [&] { return listener.is_running(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";

  // This test program is not the packaged server; a reaped child is no process at all.
  util::SpawnOptions options;
  options.argv = {"/bin/true"};
  auto gone = util::spawn(options);
  ASSERT_TRUE(gone);
  // Waiting for the child reaps it; until then its pid would still belong to a zombie.
  ASSERT_TRUE(util::wait_child(gone->pid));
  for (const auto& [account, pid] : {std::pair{"alice", static_cast<std::uint32_t>(::getpid())},
                                     std::pair{"bob", static_cast<std::uint32_t>(gone->pid)}}) {
    put_record(install.profile(account),
               server::zorvek_server::connection_to_json(record_for(account, pid, base)).dump());
  }
  auto services = prepare();
  // Stop and join come before the assertions: a fatal one returns from the test, and destroying a
  // joinable std::thread terminates the program.
  listener.stop();
  serving.join();
  ASSERT_TRUE(services) << services.error();
  EXPECT_TRUE(services->servers.empty());
  EXPECT_EQ(requests.load(), 0);
}

TEST_F(UpdateServicesTest, AnIdleServerIsStoppedAndStartedAgain) {
  const auto first = start("alice");
  ASSERT_TRUE(first.kernel);
  auto services = prepare();
  ASSERT_TRUE(services) << services.error();
  ASSERT_EQ(services->servers.size(), 1u);
  const auto& tracked = services->servers[0].processes;
  // The server's process comes first and its kernel second; both must be gone after stop().
  ASSERT_EQ(tracked.size(), 2u);
  EXPECT_EQ(tracked[0].pid, first.server.pid);
  EXPECT_EQ(tracked[1].pid, first.kernel->pid);

  // The delayed exit makes stop() wait for the processes, not just for the answer to its request.
  // The checks that both are dead follow at once, without waiting themselves.
  install.control("alice", {{"shutdownDelayMs", 200}});
  ASSERT_TRUE(services->stop());
  ASSERT_EQ(services->stopped.size(), 1u);
  EXPECT_EQ(services->stopped[0].server.instance_id, first.server.instance_id);
  EXPECT_FALSE(alive(first.server.pid));
  EXPECT_FALSE(alive(first.kernel->pid));

  ASSERT_TRUE(services->recover());
  // One entry is kept per start, so index 0 is the original server and index 1 the one recover()
  // launched.
  const auto starts = install.starts("alice");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[1]["pid"], first.server.pid);
  EXPECT_TRUE(alive(starts[1]["pid"].get<std::uint32_t>()));
}

TEST_F(UpdateServicesTest, WhatTheServerAnswersDecidesWhetherItMayBeStopped) {
  start("alice");
  struct Case {
    Json control;
    std::optional<std::string> error;
  };
  // An empty `data` object means idle and one with an id means busy. A null or missing `data`
  // proves neither, so it is refused as unavailable. Well-formed answers naming another instance
  // or account fail as an identity mismatch instead.
  const std::vector<Case> cases = {
      {{{"activeSession", {{"data", Json::object()}}}}, {}},
      {{{"activeSession", {{"data", {{"id", "x"}}}}}}, "update_server_busy"},
      {{{"activeSession", {{"data", nullptr}}}}, "update_server_unavailable"},
      {{{"activeSession", Json::object()}}, "update_server_unavailable"},
      {{{"activeRaw", "not json"}}, "update_server_unavailable"},
      // Answers nested deeper than 128 levels are invalid, whatever they would say.
      {{{"activeRaw", zorvek_test::padded_record(R"({"data":{}})", 128)}},
       "update_server_unavailable"},
      {{{"activeRaw", R"({"data":{"x":)" + zorvek_test::nested_arrays(200) + "}}"}},
       "update_server_unavailable"},
      {{{"connectionPatch", {{"pad", Json::parse(zorvek_test::nested_arrays(200))}}}},
       "update_server_unavailable"},
      {{{"activeStatus", 503}}, "update_server_unavailable"},
      {{{"connectionPatch", {{"server", {{"instanceId", "someone-else"}}}}}},
       "update_server_identity_unverified"},
      {{{"connectionPatch", {{"profile", {{"accountId", "mallory"}}}}}},
       "update_server_identity_unverified"},
      {{{"connectionDelayMs", 1500}}, "update_server_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control.dump());
    // One server lives through all cases; only its answers change, and each prepare() asks afresh.
    install.control("alice", c.control);
    auto services = prepare();
    if (c.error) {
      ASSERT_FALSE(services);
      EXPECT_EQ(services.error(), *c.error);
    } else {
      ASSERT_TRUE(services) << services.error();
      EXPECT_EQ(services->servers.size(), 1u);
    }
  }
}

TEST_F(UpdateServicesTest, WithoutKernelOnlyAFailedEngineCountsAsIdle) {
  // Neither server has a kernel, so engine readiness decides: "failed" passes as idle, "ready" is
  // refused. The settings are in place before the servers start.
  install.control("alice", {{"kernel", false}, {"readiness", {{"native", "failed"}}}});
  install.control("bob", {{"kernel", false}, {"readiness", {{"native", "ready"}}}});
  const auto alice = start("alice");
  auto services = prepare();
  ASSERT_TRUE(services) << services.error();
  ASSERT_EQ(services->servers.size(), 1u);
  // Without a kernel, only the server's own process is tracked.
  EXPECT_EQ(services->servers[0].processes.size(), 1u);
  // Alice is stopped before bob starts, so the later refusal can only be about bob.
  ASSERT_TRUE(services->stop());
  EXPECT_FALSE(alive(alice.server.pid));

  start("bob");
  auto refused = prepare();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "update_server_unavailable");
}

TEST_F(UpdateServicesTest, AFailedShutdownStillCountsTheServerAsStopped) {
  // Two ways to fail: a shutdown request answered with 204, and a server that keeps running after
  // being asked to exit.
  for (const Json& control : {Json{{"shutdownStatus", 204}}, Json{{"exitOnShutdown", false}}}) {
    SCOPED_TRACE(control.dump());
    install.stop_all();
    start("alice");
    install.control("alice", control);
    auto limits = quick_limits();
    // The server that never exits uses up this whole wait, so it is cut from 3000 ms to 300 ms.
    limits.exit_wait = std::chrono::milliseconds(300);
    auto services = prepare(limits);
    ASSERT_TRUE(services) << services.error();
    auto stopped = services->stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "update_server_stop_failed");
    // The server is listed although stop() failed, since it may already be going down and
    // recover() needs to know about it.
    EXPECT_EQ(services->stopped.size(), 1u);
    install.control("alice", Json::object());
  }
}

TEST_F(UpdateServicesTest, ABusySecondServerStopsTheRunAndOnlyTheFirstIsRecovered) {
  const auto alice = start("alice");
  const auto bob = start("bob");
  auto services = prepare();
  ASSERT_TRUE(services) << services.error();
  ASSERT_EQ(services->servers.size(), 2u);
  // The names are read from `servers` because the order in which the two accounts are found is not
  // assumed.
  const std::string busy_account = services->servers[1].connection.profile.account_id;
  const std::string first_account = services->servers[0].connection.profile.account_id;
  // Turns busy only after prepare() saw it idle, so stop() has to ask again before shutting a
  // server down. By then the first server is already stopped.
  install.control(busy_account, {{"activeSession", {{"data", {{"id", "s"}}}}}});

  auto stopped = services->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "update_server_busy");
  ASSERT_EQ(services->stopped.size(), 1u);
  EXPECT_EQ(services->stopped[0].profile.account_id, first_account);

  ASSERT_TRUE(services->recover());
  EXPECT_EQ(install.starts(first_account).size(), 2u);
  EXPECT_EQ(install.starts(busy_account).size(), 1u);
  // The busy server must still be the original process, not a restarted one.
  EXPECT_TRUE(alive((busy_account == "bob" ? bob : alice).server.pid));
}

TEST_F(UpdateServicesTest, RecoveryGoesOnPastAFailureAndRetriesOnlyWhatFailed) {
  start("alice");
  start("bob");
  auto services = prepare();
  ASSERT_TRUE(services) << services.error();
  ASSERT_TRUE(services->stop());
  ASSERT_EQ(services->stopped.size(), 2u);

  // Set after stop(), so just alice's restart fails. Her start count stays at 1 while bob's
  // reaches 2, whichever of them is tried first.
  install.control("alice", {{"bootstrapExit", 3}, {"bootstrapError", "PROFILE_BUSY"}});
  auto recovered = services->recover();
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error(), "update_server_recovery_failed");
  EXPECT_EQ(install.starts("alice").size(), 1u);
  EXPECT_EQ(install.starts("bob").size(), 2u);

  // The empty object lifts the failure. The second recover() on the same object then has only
  // alice left to restart.
  install.control("alice", Json::object());
  ASSERT_TRUE(services->recover());
  EXPECT_EQ(install.starts("alice").size(), 2u);
  EXPECT_EQ(install.bootstraps("bob").size(), 2u);  // bob was not bootstrapped a third time
}

}  // namespace
