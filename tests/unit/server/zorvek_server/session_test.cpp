/*
 * Runs the session commands (import, logout and engine retry) against a fake server installed in a
 * temporary directory. Each command goes through the runtime and comes back as one string or a
 * connection record. Tests steer the fake in two ways: environment variables in the context, set
 * before it starts, and a control file in the account's profile. The results are checked together
 * with the fake's call log and the diagnostics records, which show what a command did besides
 * answering.
 */
#include <gtest/gtest.h>

#include "../zorvek_server_test_support.h"
#include "server/zorvek_server/session.h"

using namespace server::zorvek_server;
using zorvek_test::FakeInstall;
using zorvek_test::Json;
namespace fs = std::filesystem;

namespace {

struct Session : zorvek_test::FakeServerTest {
  // Blocks until the task ends and folds the result into one string: "ok:" plus the JSON on
  // success, the bare error text otherwise. A command that succeeds with no data therefore reads
  // "ok:null".
  std::string answer(framework::Task<std::expected<framework::Json, std::string>> task) {
    auto r = runtime.block_on(std::move(task));
    return r ? "ok:" + r->dump() : r.error();
  }
  // Replaces the whole control file, so settings from an earlier call do not carry over. The
  // profile directory is created first because the server may not have started yet.
  void control(const Json& c, const std::string& account = "acct-1") const {
    fs::create_directories(install.profile(account));
    zorvek_test::write_text(fs::path(install.profile(account)) / "fake-control.json", c.dump());
  }
  // A session that passes the account and environment checks.
  Json session(const std::string& account = "acct-1") const {
    return {{"accountId", account}, {"environment", "prod"}, {"tokens", {{"opaque", true}}}};
  }
};

}  // namespace

TEST_F(Session, ImportChecksTheSessionBeforeAnyBootstrap) {
  // A numeric account id is treated as missing, and so is a session that is not an object at all.
  EXPECT_EQ(answer(import_session(runtime, ctx, {{"accountId", 42}, {"environment", "prod"}})),
            "Missing Tevaro account");
  EXPECT_EQ(answer(import_session(runtime, ctx, Json::array())), "Missing Tevaro account");
  EXPECT_EQ(answer(import_session(runtime, ctx, {{"accountId", "a"}, {"environment", "dev"}})),
            "Tevaro identity environment mismatch");
  // Leaving the environment out gives the same error as naming the wrong one.
  EXPECT_EQ(answer(import_session(runtime, ctx, {{"accountId", "a"}})),
            "Tevaro identity environment mismatch");
  // The count is the number of lines in the fake's call log, so zero means the packaged program
  // was not run for these sessions.
  EXPECT_EQ(install.bootstrap_calls(), 0u);
}

TEST_F(Session, ImportAndLogoutMapTheStatus) {
  EXPECT_EQ(answer(import_session(runtime, ctx, session())), "ok:null");
  EXPECT_EQ(answer(logout(runtime, ctx, "acct-1")), "ok:null");
  // The status changes while the account's profile stays the same; the caller sees a fixed message
  // for each command and not the number 422 or 404.
  control({{"identityStatus", 422}});
  EXPECT_EQ(answer(import_session(runtime, ctx, session())),
            "Tevaro could not validate and save this login");
  control({{"identityStatus", 404}});
  EXPECT_EQ(answer(logout(runtime, ctx, "acct-1")), "Tevaro could not clear this login");
  // The message about the account, not the one about clearing the login, shows that the id itself
  // was refused.
  EXPECT_EQ(answer(logout(runtime, ctx, "a/b")), "Invalid Tevaro account");
}

TEST_F(Session, RetryOfAReadyServerSendsNothing) {
  control({{"restartStatus", 500}, {"restartBody", "{}"}});  // would fail if it were asked
  auto r = runtime.block_on(retry_engine(runtime, ctx, "acct-1"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["readiness"]["plugin"], "active");
  EXPECT_TRUE(diagnostics().empty());
}

TEST_F(Session, RetryRestartsAndKeepsTheWorkspaceRoots) {
  // Without this the server would report itself ready and retry would return at once, with no
  // restart.
  ctx.environment["FAKE_ZORVEK_READINESS"] = "not-ready";
  auto r = runtime.block_on(retry_engine(runtime, ctx, "acct-1"));
  ASSERT_TRUE(r) << r.error();
  // The record returned is the one from after the restart, since the fake began as not ready.
  EXPECT_EQ((*r)["readiness"]["plugin"], "active");
  EXPECT_EQ((*r)["roundtableWorkspaceRoots"],
            Json::array({install.profile("acct-1") + "/roundtable-workspaces"}));
}

TEST_F(Session, RetryFailures) {
  ctx.environment["FAKE_ZORVEK_READINESS"] = "not-ready";
  // A record the fake would print, for another account or still not ready.
  auto record_with = [&](auto change) {
    Json j = Json::parse(
        zorvek_test::read_text(fs::path(install.profile("acct-1")) / "connection.json"));
    change(j);
    return j.dump();
  };
  ASSERT_TRUE(runtime.block_on(logout(runtime, ctx, "acct-1")));  // starts the server
  struct Case {
    const char* name;
    Json control;
    std::string answer;
    std::string recorded;  // empty: no diagnostics record
  };
  // Building this table already reads connection.json through record_with, so it has to come after
  // the logout that starts the server. An error body that parses but has no known code becomes
  // KERNEL_START_FAILED, while one that cannot be read gives "Invalid Tevaro retry response".
  // Padding by 128 gives 129 levels, one above the limit of 128.
  const Case cases[] = {
      {"known code",
       {{"restartStatus", 500}, {"restartBody", R"({"error":{"code":"KERNEL_EXITED"}})"}},
       "KERNEL_EXITED",
       "KERNEL_EXITED"},
      {"unknown code",
       {{"restartStatus", 500}, {"restartBody", R"({"error":{"code":"NOPE"}})"}},
       "KERNEL_START_FAILED",
       "KERNEL_START_FAILED"},
      {"no code",
       {{"restartStatus", 503}, {"restartBody", "{}"}},
       "KERNEL_START_FAILED",
       "KERNEL_START_FAILED"},
      {"html",
       {{"restartStatus", 502}, {"restartBody", "<html>bad gateway</html>"}},
       "Invalid Tevaro retry response",
       ""},
      {"not a record",
       {{"restartStatus", 200}, {"restartBody", "{}"}},
       "Invalid Tevaro retry connection",
       ""},
      {"error nested 100000 deep",
       {{"restartStatus", 500},
        {"restartBody",
         zorvek_test::padded_record(R"({"error":{"code":"KERNEL_EXITED"}})", 100000)}},
       "Invalid Tevaro retry response",
       ""},
      {"error one level too deep",
       {{"restartStatus", 500},
        {"restartBody", zorvek_test::padded_record(R"({"error":{"code":"KERNEL_EXITED"}})", 128)}},
       "Invalid Tevaro retry response",
       ""},
      {"record nested 100000 deep",
       {{"restartStatus", 200}, {"restartBody", zorvek_test::nested_arrays(100000)}},
       "Invalid Tevaro retry connection",
       ""},
      {"other account",
       {{"restartStatus", 200},
        {"restartBody", record_with([](Json& j) { j["profile"]["accountId"] = "someone"; })}},
       "Tevaro Server returned an incompatible connection",
       ""},
      {"still not ready",
       {{"restartStatus", 200},
        {"restartBody", record_with([](Json& j) { j["readiness"]["error"] = "KERNEL_STARTING"; })}},
       "KERNEL_STARTING",
       ""},
  };
  for (const auto& c : cases) {
    // The log is named after this process's pid, so all cases write to the same file. Removing it
    // first makes the count below belong to the current case alone.
    fs::remove(install.home / "logs" / startup_diagnostics::log_file_name(::getpid()));
    control(c.control);
    EXPECT_EQ(answer(retry_engine(runtime, ctx, "acct-1")), c.answer) << c.name;
    auto records = diagnostics();
    if (c.recorded.empty()) {
      EXPECT_TRUE(records.empty()) << c.name;
    } else {
      // Has to be an ASSERT: the lines below index the first record, which must exist.
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(records[0]["stage"], "engine-retry");
      EXPECT_EQ(records[0]["code"], c.recorded);
      EXPECT_EQ(records[0]["elapsedMs"], 0);
    }
  }
}

TEST_F(Session, NoAnswerWithinTheTimeOut) {
  // The fake waits 1500 ms and each limit is 200 ms, so the time-out comes first by a wide margin.
  SessionTimeouts quick{std::chrono::milliseconds(200), std::chrono::milliseconds(200),
                        std::chrono::milliseconds(200)};
  // Retry sends a request only to a server that is not ready; a ready one would answer without
  // meeting the delay.
  ctx.environment["FAKE_ZORVEK_READINESS"] = "not-ready";
  control({{"delayMs", 1500}});
  EXPECT_EQ(answer(import_session(runtime, ctx, session(), quick)),
            "Tevaro identity service is unavailable");
  EXPECT_EQ(answer(logout(runtime, ctx, "acct-1", quick)),
            "Tevaro identity service is unavailable");
  EXPECT_EQ(answer(retry_engine(runtime, ctx, "acct-1", quick)),
            "Tevaro engine retry is unavailable");
}

TEST_F(Session, UpdateBusyRefusesEachCommand) {
  // Reports services as suspended for the rest of the test, so each command must give up before it
  // starts the program, as the zero count at the end confirms.
  ctx.services_suspended = [] { return true; };
  EXPECT_EQ(answer(logout(runtime, ctx, "acct-1")), "update_busy");
  EXPECT_EQ(answer(import_session(runtime, ctx, session())), "update_busy");
  EXPECT_EQ(answer(retry_engine(runtime, ctx, "acct-1")), "update_busy");
  EXPECT_EQ(install.bootstrap_calls(), 0u);
}
