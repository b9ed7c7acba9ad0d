// The command bodies as the dispatch calls them: embedded brand, process environment and the
// application's paths.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "../zorvek_server_test_support.h"
#include "framework/headless.h"
#include "server/zorvek_server/credentials.h"
#include "server/zorvek_server/zorvek_server.h"
#include "support/headless_app.h"

namespace fw = framework;
namespace zs = server::zorvek_server;
using zorvek_test::FakeInstall;
using zorvek_test::Json;

namespace {

// Sets process variables for one test and puts them back afterwards.
struct ScopedEnv {
  // In order of setting. An empty optional means the variable did not exist and has to be removed
  // again, not set to an empty text.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // The old value is copied before setenv runs, since the pointer from getenv may no longer be
  // valid afterwards.
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Goes backwards so that a name set twice ends on its first value: set to "a" and then "b", it
  // returns to "a" and then to the original.
  ~ScopedEnv() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
};

// Members are destroyed in reverse order: the application goes first, then the variables are
// restored, then the install is removed.
struct Commands : ::testing::Test {
  FakeInstall install;
  ScopedEnv env;
  std::optional<fw::App> app;

  // The variables are set before the application is built. The build is checked with EXPECT
  // because the ASSERT macros return, which a constructor does not allow.
  Commands() {
    env.set("TEVARO_SERVER_HOME", install.home.string());
    env.set("FAKE_ZORVEK_IDLE_MS", "30000");
    fw::BuildOptions options = test_support::headless_options(2, 2);
    options.paths.resource_dir = install.resources.string();
    auto built = fw::Builder().options(options).build(
        test_support::headless_context("test.zorvek.commands"));
    EXPECT_TRUE(built) << built.error();
    app.emplace(std::move(*built));
  }
  // The probe is set through a free function and not on the fixture, so it would otherwise stay in
  // force for the next test.
  ~Commands() { server::zorvek_server::set_services_suspended_probe(nullptr); }

  // Folds success and failure into one string. Callers cut off the three characters of "ok:"
  // before they parse the record.
  std::string answer(fw::Task<std::expected<fw::Json, std::string>> task) {
    auto r = app->handle().runtime().block_on(std::move(task));
    return r ? "ok:" + r->dump() : r.error();
  }
};

}  // namespace

// Both commands meet the same record that is not ready. The first turns it into an error; the
// second returns it with its readiness, leaving the judgement to the caller.
TEST_F(Commands, BootstrapJudgesReadinessAndBusinessConnectionDoesNot) {
  env.set("FAKE_ZORVEK_READINESS", "not-ready");
  auto h = app->handle();
  EXPECT_EQ(answer(zs::bootstrap_ready_connection(h.runtime(), zs::server_context(h), "acct-1",
                                                  std::nullopt)),
            "KERNEL_START_FAILED");
  auto business =
      answer(zs::bootstrap_any_connection(h.runtime(), zs::server_context(h), "acct-1"));
  ASSERT_TRUE(business.starts_with("ok:")) << business;
  Json record = Json::parse(business.substr(3));
  EXPECT_EQ(record["readiness"]["plugin"], "starting");
  EXPECT_EQ(record["roundtableWorkspaceRoots"][0],
            install.profile("acct-1") + "/roundtable-workspaces");
}

TEST_F(Commands, BootstrapIntoAGivenDirectoryAndTheUpdateProbe) {
  auto h = app->handle();
  // The space shows that the path travels as one argument and is not split on the way.
  auto dir = (install.dir.path() / "chosen workspace").string();
  auto ready =
      answer(zs::bootstrap_ready_connection(h.runtime(), zs::server_context(h), "acct-1", dir));
  ASSERT_TRUE(ready.starts_with("ok:")) << ready;
  EXPECT_EQ(Json::parse(ready.substr(3))["location"]["directory"], dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  // From here on the application counts as suspended, which must stop the token command as well as
  // the bootstrap.
  server::zorvek_server::set_services_suspended_probe([](const fw::AppHandle&) { return true; });
  EXPECT_EQ(answer(zs::bootstrap_ready_connection(h.runtime(), zs::server_context(h), "acct-1",
                                                  std::nullopt)),
            "update_busy");
  EXPECT_EQ(
      answer(zs::resolve_access_token(h.runtime(), zs::server_context(h), "acct-1", std::nullopt)),
      "update_busy");
}

TEST_F(Commands, DesktopDataDir) {
  auto dir = zs::desktop_data_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, (install.home / "desktop").string());
}
