// The two update commands through the shell's dispatch in a headless application: arguments,
// the brand's flag in the managed state, and records arriving on the page's channels.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>

#include "../util/minisign_test_signer.h"
#include "app/app_lib_dispatch.h"
#include "fake_update_service.h"
#include "framework/headless.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"
#include "update/desktop_updater.h"
#include "util/base64.h"

namespace {

namespace fs = std::filesystem;
namespace fw = framework;
namespace hl = framework::headless;
using fw::Json;

// Runs one headless application around the updater and reads back what it sent to the page. The
// constructor fixes the environment, starts the app and takes its handle; the tests then invoke
// commands on that handle and read the channels through `texts`, on which the other two readers
// are built. XDG_CACHE_HOME is process-wide, so two of these must not be alive at once.
struct UpdateApp {
  std::optional<fw::App> app;
  fw::AppHandle h;
  test_support::TempDir temp;
  // Initialised from `temp`, so it has to stay declared after it.
  fs::path dir = temp.path();
  UpdateApp(bool enabled, const minisign_test::Signer& signer) {
    // The command table reads the cache root from the process environment.
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    fw::Context context = test_support::headless_context("test.update.commands");
    context.config.version = "1.0.0";
    // The key goes in as base64 of the whole public key text, the same wrapping the release
    // document uses for its signature.
    context.config.plugins =
        Json{{"updater", {{"pubkey", util::base64_encode(signer.public_key_text())}}}};
    // The default window config supplies the web view that the tests address as "main".
    context.config.windows.push_back(fw::WindowConfig{});
    app = test_support::start_headless(
        fw::Builder()
            .options(test_support::headless_options(2, 2))
            .manage(std::make_shared<desktop_updater::DesktopUpdater>(enabled))
            .invoke_handler(app_lib::app_invoke_handler),
        std::move(context));
    h = app->handle();
  }
  // The app is told to exit and is destroyed here in the body, before the members go. That way the
  // temporary directory holding the cache outlives the app, and the variable is cleared once the
  // app is gone.
  ~UpdateApp() {
    hl::exit(h);
    app.reset();
    ::unsetenv("XDG_CACHE_HOME");
  }
  // The text of each record delivered to channel `id` of the main web view, in order.
  std::vector<std::string> texts(std::uint64_t id) {
    // Pumping first lets deliveries still queued reach the window before its script list is read.
    hl::pump(h);
    std::vector<std::string> out;
    // The comma and space after the id belong to the match: without them channel 1 would also pick
    // up the scripts of channels 10 and 11.
    const std::string prefix =
        "globalThis.__shellBridge && __shellBridge._deliver(" + std::to_string(id) + ", ";
    // What is left after cutting the prefix and the last two characters, the call's closing, is
    // the bare record. The list is read without being cleared, so asking twice gives the same
    // records again, and a test needs a fresh id for each call it wants to look at separately.
    for (const auto& script : hl::window_state(h, "main").evaluated)
      if (script.starts_with(prefix))
        out.push_back(script.substr(prefix.size(), script.size() - prefix.size() - 2));
    return out;
  }
  std::vector<Json> channel(std::uint64_t id) {
    std::vector<Json> out;
    for (const auto& text : texts(id)) out.push_back(Json::parse(text));
    return out;
  }
  // The same with every elapsed time written as 0.
  std::vector<std::string> timeless_texts(std::uint64_t id) {
    // Just the digits after "elapsedMs" are replaced, so key order, spacing and the other values
    // can still be compared byte for byte.
    std::vector<std::string> out;
    for (const auto& text : texts(id))
      out.push_back(std::regex_replace(text, std::regex(R"("elapsedMs":\d+)"), R"("elapsedMs":0)"));
    return out;
  }
};

// Follows one update from check to download to cached download. The steps depend on each other:
// the download calls pass no version or URL, so they rely on what the check left in the managed
// updater, and the last call relies on the file stored by the one before.
TEST(UpdateCommands, CheckAndDownloadReportOnThePagesChannels) {
  minisign_test::Signer signer;
  fake_update_service::FakeUpdateService service;
  const std::string package(300000, 'z');
  service.set_package(package);
  // The signature covers the exact package bytes served at /pkg; changing one without the other
  // would make verification fail.
  const std::string doc = Json{{"version", "1.1.0"},
                               {"url", service.url("/pkg")},
                               {"signature", util::base64_encode(signer.sign(package))}}
                              .dump();
  service.on_release([doc](const httplib::Request&, httplib::Response& res) {
    res.set_content(doc, "application/json");
  });

  UpdateApp u(true, signer);
  // A channel travels as the string "__CHANNEL__:" plus an id, and the id is the number later
  // given to `channel` or `texts`. The longer timeout leaves room for real HTTP traffic with the
  // local service.
  auto checked = hl::invoke(u.h, "main", "check_desktop_update",
                            Json{{"serviceBaseUrl", service.base_url()},
                                 {"accessToken", "tok"},
                                 {"diagnostics", "__CHANNEL__:7"}},
                            {}, std::chrono::milliseconds(10000));
  ASSERT_TRUE(checked.answered);
  ASSERT_TRUE(checked.ok) << checked.value.dump();
  EXPECT_EQ(checked.value["version"], "1.1.0");
  // Nothing has been downloaded at this point, so the update is known but not ready.
  EXPECT_EQ(checked.value["ready"], false);
  auto diag = u.channel(7);
  ASSERT_EQ(diag.size(), 2u);
  EXPECT_EQ(diag[0]["event"], "request");
  EXPECT_EQ(diag[1]["details"]["outcome"], "update_available");
  // The page receives the keys of `details` sorted.
  const std::string pkg_url = service.url("/pkg");
  // Comparing whole strings also pins what must not leak: the signature appears as "[redacted]"
  // and the access token "tok" is absent. `notes` and `pub_date` are null because the served
  // document has neither.
  EXPECT_EQ(u.timeless_texts(7),
            (std::vector<std::string>{
                R"({"event":"request","details":{"method":"GET","url":")" +
                    service.url("/api/v2/desktop/updates/linux/x86_64") + R"("}})",
                R"({"event":"response","details":{"body":{"notes":null,"pub_date":null,)"
                R"("signature":"[redacted]","url":")" +
                    pkg_url +
                    R"(","version":"1.1.0"},"bodyKind":"parsed_release_summary",)"
                    R"("elapsedMs":0,"outcome":"update_available","status":200}})"}));

  auto downloaded =
      hl::invoke(u.h, "main", "download_desktop_update",
                 Json{{"progress", "__CHANNEL__:8"}, {"diagnostics", "__CHANNEL__:9"}}, {},
                 std::chrono::milliseconds(10000));
  ASSERT_TRUE(downloaded.answered);
  ASSERT_TRUE(downloaded.ok) << downloaded.value.dump();
  EXPECT_TRUE(downloaded.value.is_null());
  auto progress = u.channel(8);
  ASSERT_FALSE(progress.empty());
  // The last record must report the full size for both numbers, here 300000 of 300000. How many
  // records come before it is left open.
  EXPECT_EQ(progress.back(), (Json{{"downloaded", package.size()}, {"total", package.size()}}));
  auto events = u.channel(9);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back()["event"], "cache_ready");
  // "event" first, then `details` with its keys sorted.
  const std::string size = std::to_string(package.size());
  EXPECT_EQ(u.timeless_texts(9),
            (std::vector<std::string>{
                R"({"event":"download_started","details":{"url":")" + pkg_url +
                    R"(","version":"1.1.0"}})",
                R"({"event":"verification_started","details":{"elapsedMs":0,"version":"1.1.0"}})",
                R"({"event":"download_verified","details":{"downloaded":)" + size +
                    R"(,"elapsedMs":0,"version":"1.1.0"}})",
                R"({"event":"cache_ready","details":{"downloaded":)" + size +
                    R"(,"version":"1.1.0"}})"}));

  // Once more: from the cache.
  downloaded = hl::invoke(u.h, "main", "download_desktop_update",
                          Json{{"progress", "__CHANNEL__:10"}, {"diagnostics", "__CHANNEL__:11"}},
                          {}, std::chrono::milliseconds(10000));
  ASSERT_TRUE(downloaded.ok) << downloaded.value.dump();
  // A single record, with no download_started or verification events, shows that the stored
  // package was used instead of a second transfer.
  EXPECT_EQ(u.texts(11),
            std::vector<std::string>{R"({"event":"download_cached","details":{"downloaded":)" +
                                     size + R"(,"version":"1.1.0"}})"});
}

// The two commands answer a disabled updater differently: the check succeeds with null, as if
// there were no update, while the download fails with a fixed error text. "::" and the empty token
// could not lead to a real request, so the successful null also shows that the flag decides before
// they matter.
TEST(UpdateCommands, TheBrandsFlagGatesBothCommands) {
  minisign_test::Signer signer;
  UpdateApp u(false, signer);
  auto checked = hl::invoke(
      u.h, "main", "check_desktop_update",
      Json{{"serviceBaseUrl", "::"}, {"accessToken", ""}, {"diagnostics", "__CHANNEL__:1"}});
  ASSERT_TRUE(checked.ok);
  EXPECT_TRUE(checked.value.is_null());
  auto downloaded =
      hl::invoke(u.h, "main", "download_desktop_update",
                 Json{{"progress", "__CHANNEL__:2"}, {"diagnostics", "__CHANNEL__:3"}});
  EXPECT_FALSE(downloaded.ok);
  EXPECT_EQ(downloaded.value, "update_disabled_for_brand");
  EXPECT_TRUE(u.channel(1).empty());
}

}  // namespace
