// The test-only shell (updates on, a key made at build time) checks and downloads an update
// from the fake update service; the page's channels receive the diagnostics and progress.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../unit/update/fake_update_service.h"
#include "../unit/util/minisign_test_signer.h"
#include "harness/shell_session.h"
#include "util/base64.h"

namespace {

using e2e::Json;

// The build-time key's secret half: key id, then the libsodium secret key.
minisign_test::Signer build_time_signer() {
  minisign_test::Signer signer;
  std::ifstream f(TEVARO_UPDATE_TEST_KEY, std::ios::binary);
  const std::string secret(std::istreambuf_iterator<char>(f), {});
  EXPECT_EQ(secret.size(), 8 + signer.sk.size());
  std::copy_n(secret.begin(), 8, signer.key_id.begin());
  std::copy_n(secret.begin() + 8, signer.sk.size(), signer.sk.begin());
  return signer;
}

constexpr const char* kCheckAndDownload = R"JS(
  const done = arguments[arguments.length - 1];
  const base = arguments[0];
  (async () => {
    const checkDiag = [], downloadDiag = [], progress = [];
    try {
      const info = await window.__shell.invoke('check_desktop_update', {
        serviceBaseUrl: base, accessToken: 'e2e-token',
        diagnostics: new window.__shell.Channel((r) => checkDiag.push(r)) });
      const downloaded = await window.__shell.invoke('download_desktop_update', {
        progress: new window.__shell.Channel((r) => progress.push(r)),
        diagnostics: new window.__shell.Channel((r) => downloadDiag.push(r)) });
      setTimeout(() => done({ ok: true, info, downloaded, checkDiag, downloadDiag, progress }), 300);
    } catch (e) {
      done({ ok: false, error: typeof e === 'string' ? e : String(e && e.message) });
    }
  })();
)JS";

TEST(UpdateE2e, CheckAndDownloadWithProgressOnThePagesChannels) {
  fake_update_service::FakeUpdateService service;
  const std::string package(3 * 1024 * 1024 + 17, 'u');
  service.set_package(package);
  const std::string doc = Json{{"version", "99.0.0"},
                               {"url", service.url("/pkg")},
                               {"signature", util::base64_encode(build_time_signer().sign(package))}}
                              .dump();
  service.on_release([doc](const httplib::Request&, httplib::Response& res) { res.set_content(doc, "application/json"); });

  e2e::ShellOptions options;
  options.shell_binary = TEVARO_UPDATE_TEST_SHELL;
  options.env["TEVARO_TEST_UPDATE_HOST"] =
      std::string(fake_update_service::kUpdateHost) + ":" + std::to_string(service.port());
  options.env["TEVARO_TEST_UPDATE_CA"] = service.ca_file();
  auto shell = e2e::ShellSession::start(std::move(options));
  ASSERT_TRUE(shell) << shell.error();

  auto outcome = (*shell)->execute_async(kCheckAndDownload, Json::array({service.base_url()}));
  ASSERT_TRUE(outcome) << outcome.error().describe();
  ASSERT_EQ((*outcome)["ok"], true) << outcome->dump();
  EXPECT_EQ((*outcome)["info"]["version"], "99.0.0");
  EXPECT_EQ((*outcome)["info"]["ready"], false);
  EXPECT_TRUE((*outcome)["downloaded"].is_null());
  const Json& check = (*outcome)["checkDiag"];
  ASSERT_EQ(check.size(), 2u) << check.dump();
  EXPECT_EQ(check[1]["details"]["outcome"], "update_available");
  const Json& events = (*outcome)["downloadDiag"];
  ASSERT_EQ(events.size(), 4u) << events.dump();
  EXPECT_EQ(events[3]["event"], "cache_ready");
  const Json& progress = (*outcome)["progress"];
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["downloaded"], package.size());
  EXPECT_EQ(progress.back()["total"], package.size());
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].get("Authorization"), "Bearer e2e-token");
  EXPECT_FALSE(seen[1].has("Authorization"));
}

}  // namespace
