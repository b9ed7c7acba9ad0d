#include "framework/components/updater.h"

#include <gtest/gtest.h>

#include "components_fixture.h"
#include "support/tinyproxy.h"

namespace {

namespace upd = framework::components::updater;

TEST(SemVer, ParsesAndOrdersAsSemanticVersioning) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01",
                          "1.2.3+", "1.2.3-a..b", "1.2.3-a_b", "a.b.c", "1.2.3 "})
    EXPECT_FALSE(upd::parse_semver(bad)) << bad;
  auto v = upd::parse_semver("v1.2.3-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "build.5");
  // Ascending, as SemVer 2.0.0 lists them, then build metadata as the last tie-break.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",
                             "1.0.0+2",     "1.0.0+10",      "1.0.0+a",
                             "1.0.1",       "1.1.0",         "2.0.0",
                             "10.0.0"};
  for (std::size_t i = 0; i < std::size(ascending); ++i)
    for (std::size_t j = 0; j < std::size(ascending); ++j)
      EXPECT_EQ(
          upd::compare_semver(*upd::parse_semver(ascending[i]), *upd::parse_semver(ascending[j])),
          i <=> j)
          << ascending[i] << " vs " << ascending[j];
}

TEST(UpdaterComponent, PageCommandsNeedEndpoints) {
  std::vector<std::unique_ptr<framework::Component>> extra;
  extra.push_back(upd::component());
  components_test::ComponentApp app(std::move(extra));
  EXPECT_EQ(app.refused("main", "plugin:updater|check"),
            "plugin:updater|check is not available: no update endpoints are configured");
  // The access table keeps the other windows out before the component is asked.
  EXPECT_NE(app.refused("desktop-login", "plugin:updater|check").find("not allowed"),
            std::string::npos);
}

// The check and the download take the environment's proxy variables, as HTTP clients usually
// do: a real proxy on loopback is asked for both (the target port is closed, so both then fail).
TEST(UpdaterComponent, CheckAndDownloadGoThroughTheEnvironmentsProxy) {
  test_support::TinyProxy proxy;
  ASSERT_TRUE(proxy.ready()) << "tinyproxy (scripts/install-deps.sh test) did not start";
  test_support::ScopedProxyEnv env(proxy.url());
  const std::string origin = "https://localhost:1";
  upd::CheckOptions options;
  options.current_version = "1.0.0";
  options.target = "linux-x86_64";
  options.endpoints = {origin + "/latest.json"};
  options.timeout = std::chrono::seconds(10);
  EXPECT_FALSE(upd::check(options, "key"));
  upd::Update update;
  update.download_url = origin + "/package.tar.gz";
  update.timeout = std::chrono::seconds(10);
  EXPECT_FALSE(upd::download(update, {}));
  const std::string log = proxy.log();
  std::size_t connects = 0;
  for (auto at = log.find("): CONNECT localhost:1 "); at != std::string::npos;
       at = log.find("): CONNECT localhost:1 ", at + 1))
    ++connects;
  EXPECT_EQ(connects, 2u) << log;
}

}  // namespace
