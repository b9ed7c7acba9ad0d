/*
 * Tests the update check and the package download, along with the pure helpers beneath them.
 * Tables cover endpoint building, URLs for diagnostics, the choice of cache directory and the
 * pacing of progress reports. The UpdaterFlow fixture then runs both commands against a fake HTTP
 * service. A check leaves the update it found in `state.pending`, and a download works from that,
 * so flow tests call them in this order. Results are read from the answers, the recorded events,
 * the requests the service saw and the files in the cache directory.
 */
#include "update/desktop_updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "../util/minisign_test_signer.h"
#include "fake_update_service.h"
#include "platform/update_target.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/base64.h"

namespace {

namespace fs = std::filesystem;
using desktop_updater::DesktopUpdater;
using desktop_updater::OrderedJson;
using desktop_updater::UpdateEnv;
using fake_update_service::FakeUpdateService;
using framework::Json;

// ---- pure tables ----------------------------------------------------------------------------

TEST(UpdateEndpoint, Table) {
  using platform::update_target::kArch;
  using platform::update_target::kOs;
  struct Case {
    std::string url, os, arch;
    std::optional<std::string> endpoint;  // nullopt with error: the error
    std::string error;
  } cases[] = {
      {"https://api.example.test", std::string(kOs), std::string(kArch),
       "https://api.example.test/api/v2/desktop/updates/linux/x86_64", ""},
      {"https://api.example.test/", "macos", "aarch64",
       "https://api.example.test/api/v2/desktop/updates/darwin/aarch64", ""},
      {"https://api.example.test/base///", "windows", "x86_64",
       "https://api.example.test/base/api/v2/desktop/updates/windows/x86_64", ""},
      {"https://api.example.test/base/", "linux", "x86_64",
       "https://api.example.test/base/api/v2/desktop/updates/linux/x86_64", ""},
      {"https://API.example.test:8443", "linux", "x86_64",
       "https://api.example.test:8443/api/v2/desktop/updates/linux/x86_64", ""},
      {"http://api.example.test", "linux", "x86_64", std::nullopt, "update_service_url_invalid"},
      {"https://user@api.example.test", "linux", "x86_64", std::nullopt,
       "update_service_url_invalid"},
      {"https://:pw@api.example.test", "linux", "x86_64", std::nullopt,
       "update_service_url_invalid"},
      {"https://api.example.test/?", "linux", "x86_64", std::nullopt, "update_service_url_invalid"},
      {"https://api.example.test/#", "linux", "x86_64", std::nullopt, "update_service_url_invalid"},
      {"not a url", "linux", "x86_64", std::nullopt, "update_service_url_invalid"},
  };
  for (const auto& c : cases) {
    auto got = desktop_updater::update_endpoint(c.url, c.os, c.arch);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.url << ": " << got.error();
      // The result holds an optional string, so this compares two optionals.
      EXPECT_EQ(*got, c.endpoint) << c.url;
    } else {
      EXPECT_EQ(got.error(), c.error) << c.url;
    }
  }
  // A pair without updates answers nothing, before the URL is looked at.
  auto none = desktop_updater::update_endpoint("not a url", "linux", "aarch64");
  // Two layers are told apart: the call succeeds, but the optional inside is empty. An unusable
  // URL next to an unsupported pair is therefore no error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(*desktop_updater::update_endpoint("https://a.test", "macos", "x86_64"));
}

TEST(DiagnosticUrl, DropsCredentialsQueryAndFragment) {
  EXPECT_EQ(desktop_updater::diagnostic_url(
                "https://u:p@cdn.example.test/a/pkg.tar.gz?token=s3cret#frag"),
            "https://cdn.example.test/a/pkg.tar.gz");
  // A URL without a path gets the root path.
  EXPECT_EQ(desktop_updater::diagnostic_url("https://cdn.example.test"),
            "https://cdn.example.test/");
  // Text that does not parse is replaced as a whole, so none of it reaches the diagnostics.
  EXPECT_EQ(desktop_updater::diagnostic_url("::"), "[invalid url]");
}

TEST(UpdateCacheDir, Sources) {
  UpdateEnv env;
  env.identifier = "app.id";
  // An absolute XDG directory comes first, then the home variable, then the home from the password
  // database. The XDG rules say that a relative path is to be ignored, hence the second row; an
  // empty home counts as unset in the third. An empty `dir` means that an error is expected.
  struct Case {
    std::optional<std::string> xdg, home, passwd;
    std::string dir;
  } cases[] = {
      {"/x/cache", "/home/u", "/pw", "/x/cache/app.id/desktop-updater-v1"},
      {"relative", "/home/u", "/pw", "/home/u/.cache/app.id/desktop-updater-v1"},
      {std::nullopt, "", "/pw", "/pw/.cache/app.id/desktop-updater-v1"},
      {"", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    env.xdg_cache_home = c.xdg, env.home = c.home, env.passwd_home = c.passwd;
    auto dir = desktop_updater::update_cache_dir(env);
    if (c.dir.empty()) {
      EXPECT_EQ(dir.error(), "update_cache_path_unavailable");
    } else
      EXPECT_EQ(dir.value(), c.dir);
  }
}

TEST(DownloadProgressThrottle, ReportsFirstEverySecondAndTheTotalOnce) {
  using std::chrono::milliseconds;
  // `chunk` is the size of one piece, while `total` and `reported` are counts for the whole
  // download.
  struct Step {
    std::uint64_t chunk;
    std::optional<std::uint64_t> total;
    int at_ms;
    std::optional<std::uint64_t> reported;  // downloaded in the report, if one
  };
  // In "known total", 10 bytes at 0 ms are reported as the first piece and 20 at 200 ms are not.
  // The 30 at 400 ms are, because the total is reached. The 35 at 600 ms are held back, as the
  // total is reported early only once, and 40 at 1400 ms is due exactly 1000 ms after the last
  // report.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"known total",
       {{10, 30, 0, 10},
        {10, 30, 200, {}},
        {10, 30, 400, 30},
        {5, 30, 600, {}},
        {5, 30, 1400, 40}}},
      {"no total", {{10, {}, 0, 10}, {10, {}, 500, {}}, {10, {}, 999, {}}, {10, {}, 1999, 40}}},
      {"zero total", {{10, 0, 0, 10}, {10, 0, 100, {}}}},
      {"clock before the last report", {{10, {}, 1000, 10}, {10, {}, 500, {}}, {10, {}, 2000, 30}}},
  };
  for (const auto& c : cases) {
    desktop_updater::DownloadProgressThrottle throttle;
    for (const auto& s : c.steps) {
      // Pieces that give no report still count: in "no total" the report at 1999 ms says 40, the
      // sum of four pieces of 10.
      auto report = throttle.record(s.chunk, s.total, milliseconds(s.at_ms));
      // An assertion, because the code below dereferences the expected value whenever there is a
      // report.
      ASSERT_EQ(report.has_value(), s.reported.has_value()) << c.name << " at " << s.at_ms;
      if (!report) continue;
      EXPECT_EQ(report->dump(), "{\"downloaded\":" + std::to_string(*s.reported) + ",\"total\":" +
                                    (s.total ? std::to_string(*s.total) : "null") + "}")
          << c.name;
    }
  }
  // The sum sticks at the largest value. Plain addition of 5 to UINT64_MAX - 1 would wrap round to
  // 3.
  desktop_updater::DownloadProgressThrottle saturating;
  saturating.record(UINT64_MAX - 1, {}, milliseconds(0));
  EXPECT_EQ(saturating.record(5, {}, milliseconds(2000))->at("downloaded"), UINT64_MAX);
}

// ---- check and download against the fake service --------------------------------------------

// The keys of a record's `details`, in the order the page receives them.
std::vector<std::string> detail_keys(const OrderedJson& record) {
  // OrderedJson keeps keys in the order they were written. A type that sorts them would make the
  // order check in Recorder::sink() pass for any input.
  std::vector<std::string> keys;
  // The text the page receives is this dump: parse it back keeping its order.
  const auto sent =
      OrderedJson::parse(record.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
  for (auto it = sent["details"].begin(); it != sent["details"].end(); ++it)
    keys.push_back(it.key());
  return keys;
}

// Collects what a command sends to a record sink. The fixture has one for diagnostics and one for
// progress, and tests reset them with `= {}` between steps.
struct Recorder {
  std::vector<OrderedJson> records;
  // Every diagnostics record of every kind arrives with "event" first and the keys of `details`
  // sorted.
  desktop_updater::RecordSink sink() {
    // Captures the recorder by pointer, so the recorder must outlive the sink; resetting its
    // contents does no harm.
    return [this](const OrderedJson& r) {
      // Progress reports have no `details` and skip these checks.
      if (r.contains("details")) {
        EXPECT_EQ(r.begin().key(), "event") << r.dump();
        const auto keys = detail_keys(r);
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << r.dump();
      }
      records.push_back(r);
    };
  }
  std::vector<std::string> events() const {
    // A record without an event name is listed as "?", so it stands out in a comparison instead of
    // being lost.
    std::vector<std::string> out;
    for (const auto& r : records)
      out.push_back(r.contains("event") ? r["event"].get<std::string>() : "?");
    return out;
  }
  // Gives the details of the first record with this event, or a null value if there is none. The
  // reference points into `records`, so it ends with the next reset or new record. Every record
  // must have an "event", since the const lookup requires the key to exist.
  const OrderedJson& find(const std::string& event) const {
    for (const auto& r : records)
      if (r["event"] == event) return r["details"];
    // Static, so the returned reference stays valid after the call.
    static const OrderedJson none;
    return none;
  }
};

// Pairs an updater at version 1.0.0 with a fake service that offers 2.0.0. SetUp() makes no check,
// so `state.pending` starts empty and a test has to call check() before download() can find
// anything.
class UpdaterFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    env.current_version = "1.0.0";
    env.identifier = "test.updates";
    env.xdg_cache_home = (root / "cache").string();
    // The public half of the key that serve_release() signs with, which lets a normal release
    // verify.
    env.plugins = Json{{"updater", {{"pubkey", util::base64_encode(signer.public_key_text())}}}};
    env.check_timeout = std::chrono::milliseconds(3000);
    env.download_timeout = std::chrono::milliseconds(5000);
    service.set_package(package);
    serve_release("2.0.0", "/pkg");
  }

  // The release document names `path` on the fake, signed for the current package.
  void serve_release(std::string version, std::string path, bool per_platform = false,
                     std::string signed_bytes = "") {
    // Passing other bytes in `signed_bytes` gives a well-formed signature that does not match the
    // package served, which makes verification fail after a complete download.
    const std::string sig =
        util::base64_encode(signer.sign(signed_bytes.empty() ? package : signed_bytes));
    // A value that starts with "http" is taken as a full URL, which lets a case point away from
    // the fake.
    Json download = {{"url", path.starts_with("http") ? path : service.url(path)},
                     {"signature", sig}};
    Json doc = {{"version", version}, {"notes", "fixes"}, {"pub_date", "2026-12-01T10:00:00Z"}};
    // The release document comes in two shapes: URL and signature under each platform, or both at
    // the top level.
    if (per_platform)
      doc["platforms"] = Json{{"linux-x86_64", download}, {"darwin-aarch64", download}};
    else
      doc.update(download);
    // The body is captured by value because the handler is used long after this function has
    // returned.
    service.on_release([body = doc.dump()](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
  }
  util::Result<Json> check(std::string token = "tok-123") {
    return desktop_updater::check_desktop_update_blocking(state, env, service.base_url(), token,
                                                          diag.sink());
  }
  util::Result<void> download() {
    return desktop_updater::download_desktop_update_blocking(state, env, progress.sink(),
                                                             diag.sink());
  }
  // Counts requests outside "/api/", which leaves out the update checks; each hop of a redirected
  // download counts as well.
  std::size_t package_requests() const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.path.starts_with("/api/") ? 0 : 1;
    return n;
  }

  minisign_test::Signer signer;
  FakeUpdateService service;
  test_support::TempDir temp{"desktop-updater"};
  fs::path root = temp.path();
  UpdateEnv env;
  DesktopUpdater state{true};
  Recorder diag, progress;
  // 20003 bytes: more than the 10000-byte cap and the 1000 free bytes that later tests set.
  std::string package = std::string(20000, 'p') + "end";
};

TEST_F(UpdaterFlow, CheckFindsTheReleaseAndRecordsIt) {
  // Both document shapes must lead to the same pending update; only the recorded summary differs.
  for (bool per_platform : {false, true}) {
    serve_release("2.0.0", "/pkg", per_platform);
    diag = {};
    auto info = check();
    ASSERT_TRUE(info) << info.error();
    ASSERT_TRUE(info->is_object());
    EXPECT_EQ((*info)["version"], "2.0.0");
    EXPECT_EQ((*info)["currentVersion"], "1.0.0");
    // Nothing has been downloaded yet, so no cached package matches this update.
    EXPECT_EQ((*info)["ready"], false);
    ASSERT_TRUE(state.pending);
    EXPECT_EQ((*info)["artifactId"], state.pending->identity.id());
    EXPECT_EQ(state.pending->identity.os, "linux");
    EXPECT_EQ(state.pending->identity.target, "linux-x86_64");
    // The update carries no headers, so the token used for the check is not handed on to the
    // download.
    EXPECT_TRUE(state.pending->update.headers.empty());
    EXPECT_FALSE(state.busy);

    EXPECT_EQ(diag.events(), (std::vector<std::string>{"request", "response"}));
    // Compares the whole text, which also fixes the order of the keys.
    EXPECT_EQ(diag.records[0].dump(),
              "{\"event\":\"request\",\"details\":{\"method\":\"GET\",\"url\":\"" +
                  service.url("/api/v2/desktop/updates/linux/x86_64") + "\"}}");
    EXPECT_EQ(detail_keys(diag.records[1]),
              (std::vector<std::string>{"body", "bodyKind", "elapsedMs", "outcome", "status"}));
    const auto& response = diag.find("response");
    if (!per_platform) {
      // The signature is masked in the record while the other fields are passed on as served.
      EXPECT_EQ(
          response["body"].dump(),
          R"({"notes":"fixes","pub_date":"2026-12-01T10:00:00Z","signature":"[redacted]","url":")" +
              service.url("/pkg") + R"(","version":"2.0.0"})");
    }
    EXPECT_EQ(response["status"], 200);
    EXPECT_EQ(response["outcome"], "update_available");
    EXPECT_EQ(response["bodyKind"], "parsed_release_summary");
    // The summary reads the top level of the document only. In the per-platform shape there is no
    // signature or URL there, so a placeholder and null appear instead.
    EXPECT_EQ(response["body"]["signature"],
              per_platform ? "[missing or non-dynamic response]" : "[redacted]");
    EXPECT_EQ(response["body"]["url"],
              per_platform ? OrderedJson(nullptr) : OrderedJson(service.url("/pkg")));
    EXPECT_EQ(response["body"]["pub_date"], "2026-12-01T10:00:00Z");
    // The access token must not turn up in any record, whatever its kind.
    for (const auto& r : diag.records) EXPECT_EQ(r.dump().find("tok-123"), std::string::npos);
  }
  const auto seen = service.requests().back();
  EXPECT_EQ(seen.get("Authorization"), "Bearer tok-123");
  EXPECT_EQ(seen.get("Accept"), "application/json");
  EXPECT_FALSE(seen.get("User-Agent").empty());
}

TEST_F(UpdaterFlow, ACacheThatCannotBeProbedIsReportedAndTheCheckStillAnswers) {
  // A leftover that cannot be removed as a file makes the probe fail.
  const fs::path cache_dir = *desktop_updater::update_cache_dir(env);
  // The inner directory matters: an empty directory could still be removed by a plain remove, and
  // the probe would then succeed.
  fs::create_directories(cache_dir / "package.partial" / "inside");
  auto info = check();
  ASSERT_TRUE(info) << info.error();
  // The cache problem costs only the `ready` answer; the update itself is still reported.
  EXPECT_EQ((*info)["ready"], false);
  // The cache is looked at after the response has been recorded, so its record comes last.
  EXPECT_EQ(diag.events(), (std::vector<std::string>{"request", "response", "cache_rejected"}));
  EXPECT_EQ(
      diag.records.back().dump(),
      R"({"event":"cache_rejected","details":{"error":"update_cache_remove_failed","version":"2.0.0"}})");
}

TEST_F(UpdaterFlow, CheckStatusTable) {
  // In `error`, "*" accepts any text. `status`, `outcome` and `body_kind` are compared with the
  // "response" record, which is written for failures too.
  struct Case {
    const char* name;
    std::function<void(const httplib::Request&, httplib::Response&)> handler;
    std::string error;  // empty: answers null
    OrderedJson status;
    std::string outcome, body_kind;
  } cases[] = {
      {"204", [](auto&, auto& res) { res.status = 204; }, "", 204, "no_release", "empty"},
      {"500", [](auto&, auto& res) { res.status = 500; }, "update_check_http_500", 500, "failed",
       "not_exposed_by_updater"},
      {"302 is not followed",
       [this](auto&, auto& res) {
         // The target is another path on the same fake, so following the redirect would show up as
         // a second request.
         res.set_redirect(service.url("/api/v2/desktop/updates/elsewhere"), 302);
       },
       "update_check_http_302", 302, "failed", "not_exposed_by_updater"},
      {"same version",
       [](auto&, auto& res) {
         res.set_content(R"({"version":"1.0.0","url":"https://x.test/p","signature":"c2ln"})",
                         "application/json");
       },
       "", 200, "up_to_date", "parsed_release_summary"},
      {"older version",
       [](auto&, auto& res) {
         res.set_content(R"({"version":"0.9.0","url":"https://x.test/p","signature":"c2ln"})",
                         "application/json");
       },
       "", 200, "up_to_date", "parsed_release_summary"},
      {"garbage document", [](auto&, auto& res) { res.set_content("{", "application/json"); }, "*",
       200, "failed", "not_exposed_by_updater"},
      {"document over 1 MiB",
       [](auto&, auto& res) {
         // One byte over the limit: 1048577 bytes.
         res.set_content(std::string(1024 * 1024 + 1, ' '), "application/json");
       },
       "*", 200, "failed", "not_exposed_by_updater"},
      {"platform missing",
       [](auto&, auto& res) {
         // The version is newer, but there is no entry for linux-x86_64, so the check fails
         // instead of answering that there is no update.
         res.set_content(
             R"({"version":"3.0.0","platforms":{"darwin-aarch64":{"url":"https://x/p","signature":"c"}}})",
             "application/json");
       },
       "*", 200, "failed", "not_exposed_by_updater"},
  };
  for (auto& c : cases) {
    // A previous find and a cached package are dropped by a check that finds nothing.
    serve_release("2.0.0", "/pkg");
    // Every case starts with a pending update and a cached package; otherwise dropping them could
    // not be told from never having had them. A failed case leaves its package behind, and the
    // next download may then be served from the cache.
    ASSERT_TRUE(check());
    ASSERT_TRUE(download());
    service.on_release(c.handler);
    diag = {};
    const auto before = service.requests().size();
    auto got = check();
    // Exactly one request: no redirect is followed and nothing is tried again.
    EXPECT_EQ(service.requests().size(), before + 1) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      // "No update" is a success that holds null, not an error.
      EXPECT_TRUE(got->is_null()) << c.name;
      EXPECT_FALSE(state.pending) << c.name;
      // The cached package goes together with the pending update.
      EXPECT_FALSE(fs::exists(*desktop_updater::update_cache_dir(env) + "/package")) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      if (c.error != "*") {
        EXPECT_EQ(got.error(), c.error) << c.name;
      }
      EXPECT_TRUE(state.pending) << c.name;  // unchanged by a failed check
    }
    const auto& r = diag.find("response");
    EXPECT_EQ(r["status"], c.status) << c.name;
    EXPECT_EQ(r["outcome"], c.outcome) << c.name;
    EXPECT_EQ(r["bodyKind"], c.body_kind) << c.name;
    EXPECT_FALSE(state.busy);
  }
}

TEST_F(UpdaterFlow, CheckFailuresWithoutAResponse) {
  // Connection refused: no status, the client's text without the URL.
  env.check_timeout = std::chrono::milliseconds(300);
  auto refused = desktop_updater::check_desktop_update_blocking(
      state, env, "https://updates.example.test:1", "t", diag.sink());
  ASSERT_FALSE(refused);
  // The error text may not carry the request path, as the URL is kept out of messages.
  EXPECT_EQ(refused.error().find("/api/v2"), std::string::npos) << refused.error();
  EXPECT_TRUE(diag.find("response")["status"].is_null());
  EXPECT_EQ(diag.find("response")["outcome"], "failed");
  // A stalled service, held until the check has given up: the check's time-out.
  std::promise<void> gave_up;
  // The future is shared because the handler is stored in a copyable function, and a plain future
  // cannot be copied.
  service.on_release(
      [held = gave_up.get_future().share()](const httplib::Request&, httplib::Response& res) {
        // The limit lets the handler end even if the signal never comes.
        held.wait_for(std::chrono::seconds(30));
        res.status = 204;
      });
  auto stalled = check();
  // Given before the assertion, so a failing test does not leave the handler waiting out its
  // limit.
  gave_up.set_value();
  ASSERT_FALSE(stalled);
  EXPECT_FALSE(state.busy);
}

TEST_F(UpdaterFlow, CheckGates) {
  // These inputs are turned down before the "request" record is written, so the expected event
  // lists are empty. The first token includes an ideographic space, so blank means more than ASCII
  // spaces. The second shows that a line feed makes a token invalid and is not trimmed away.
  struct Case {
    const char* name;
    std::string url, token;
    std::string error;  // empty: null
    std::vector<std::string> events;
  } cases[] = {
      {"spaces only", "https://x.test", " \t\u3000", "update_login_required", {}},
      {"trailing line feed", "https://updates.example.test:1", "tok\n", "update_token_invalid", {}},
      {"http url", "http://x.test", "tok", "update_service_url_invalid", {}},
      {"query", "https://x.test/?a", "tok", "update_service_url_invalid", {}},
  };
  for (auto& c : cases) {
    diag = {};
    auto got =
        desktop_updater::check_desktop_update_blocking(state, env, c.url, c.token, diag.sink());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
    EXPECT_EQ(diag.events(), c.events) << c.name;
    EXPECT_FALSE(state.busy);
  }
  // A trailing space passes (the fake's HTTP parser strips it from what it records).
  ASSERT_TRUE(check("tok "));
  EXPECT_EQ(service.requests().back().get("Authorization"), "Bearer tok");

  // Updates off: null for anything, no records.
  DesktopUpdater off(false);
  diag = {};
  // Both the URL and the token are unusable here, so a null answer shows that the switch is looked
  // at before either of them.
  EXPECT_TRUE(desktop_updater::check_desktop_update_blocking(off, env, "::", "", diag.sink())
                  .value()
                  .is_null());
  EXPECT_EQ(
      desktop_updater::download_desktop_update_blocking(off, env, progress.sink(), diag.sink())
          .error(),
      "update_disabled_for_brand");
  EXPECT_TRUE(diag.records.empty());

  // A platform without updates: "skipped", even for an invalid URL.
  UpdateEnv other = env;
  other.arch = "riscv64";
  // The URL would be refused on its own; the unsupported platform is found first and leaves a
  // "skipped" record.
  EXPECT_TRUE(desktop_updater::check_desktop_update_blocking(state, other, "::", "tok", diag.sink())
                  .value()
                  .is_null());
  EXPECT_EQ(
      diag.records.back().dump(),
      R"({"event":"skipped","details":{"arch":"riscv64","os":"linux","reason":"unsupported_platform"}})");

  // No key, no cache root, another command running.
  UpdateEnv no_key = env;
  no_key.plugins = Json::object();
  EXPECT_EQ(desktop_updater::check_desktop_update_blocking(state, no_key, service.base_url(), "t",
                                                           diag.sink())
                .error(),
            "update_signature_invalid_key");
  UpdateEnv no_root = env;
  // Clears all three sources at once, since any one of them would be enough to give a cache
  // directory.
  no_root.xdg_cache_home = no_root.home = no_root.passwd_home = std::nullopt;
  EXPECT_EQ(
      check_desktop_update_blocking(state, no_root, service.base_url(), "t", diag.sink()).error(),
      "update_cache_path_unavailable");
  state.busy = true;
  EXPECT_EQ(check().error(), "update_busy");
  EXPECT_EQ(download().error(), "update_busy");
  // A command that was refused must not clear a flag that another command holds.
  EXPECT_TRUE(state.busy);  // the refused commands never owned it
  state.busy = false;
  EXPECT_FALSE(state.busy);
}

TEST_F(UpdaterFlow, ChecksAndDownloadsAnswerWhileTheStartUpCleanUpRuns) {
  std::promise<void> release;
  std::atomic<bool> cleaning{false};
  // Keeps the clean-up inside its callback until both commands have answered.
  std::thread cleanup([&, held = release.get_future()] {
    desktop_updater::clean_up_installed_versions(state, [&] {
      cleaning = true;
      held.wait();
    });
  });
  // Not an assertion, because leaving the test before the join would terminate the program.
  EXPECT_TRUE(test_support::wait_until("the clean-up to start", [&] { return cleaning.load(); }));
  // Both calls run while the callback is still blocked. If either waited for the clean-up, as an
  // install does, the test would hang here.
  auto info = check();
  auto downloaded = download();
  release.set_value();
  cleanup.join();
  // The answers are asserted only after the join, so an early return cannot leave the thread
  // running.
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["version"], "2.0.0");
  EXPECT_TRUE(downloaded) << downloaded.error();
  EXPECT_FALSE(state.busy);
}

TEST_F(UpdaterFlow, DownloadStoresTheVerifiedPackageOnce) {
  // Without a check there is nothing pending; the command ends before it records or reports
  // anything.
  EXPECT_EQ(download().error(), "update_missing");
  EXPECT_TRUE(diag.records.empty());
  EXPECT_TRUE(progress.records.empty());

  ASSERT_TRUE(check());
  diag = {};
  ASSERT_TRUE(download());
  // Verification comes after the download and before storing, so "cache_ready" stands for a
  // package whose signature has been checked.
  EXPECT_EQ(diag.events(), (std::vector<std::string>{"download_started", "verification_started",
                                                     "download_verified", "cache_ready"}));
  EXPECT_EQ(diag.find("download_started")["url"], service.url("/pkg"));
  EXPECT_EQ(diag.find("cache_ready")["downloaded"], package.size());
  ASSERT_FALSE(progress.records.empty());
  EXPECT_EQ(progress.records.front()["total"], package.size());
  EXPECT_EQ(progress.records.back()["downloaded"],
            package.size());  // the total is reported once reached
  const auto seen = service.requests().back();
  EXPECT_EQ(seen.path, "/pkg");
  // The token is meant for the update service and is not sent along with the package request.
  EXPECT_FALSE(seen.has("Authorization"));
  EXPECT_EQ(seen.get("Accept"), "application/octet-stream");
  EXPECT_TRUE(state.pending);

  // Again: from the cache, without a request; a check now says ready.
  diag = {};
  const auto requests = package_requests();
  ASSERT_TRUE(download());
  EXPECT_EQ(diag.events(), std::vector<std::string>{"download_cached"});
  // The count is unchanged, so the second download was answered from the cache alone.
  EXPECT_EQ(package_requests(), requests);
  // A check compares the update it finds with the cached package, so `ready` turns true once the
  // download is stored.
  EXPECT_EQ(check().value()["ready"], true);

  // A cached package changed on disk: the verification code, no record, then a fresh download.
  std::ofstream(*desktop_updater::update_cache_dir(env) + "/package", std::ios::binary)
      << "tampered";
  diag = {};
  // The damaged copy is reported once and not silently replaced; the call after it fetches the
  // package anew.
  EXPECT_EQ(download().error(), "update_signature_verification_failed");
  EXPECT_TRUE(diag.records.empty());
  ASSERT_TRUE(download());
  EXPECT_EQ(diag.events().back(), "cache_ready");
}

TEST_F(UpdaterFlow, DownloadFailures) {
  // Empty `stage` and `error` mark the case that must succeed. The number in a redirect path is
  // one less than the redirects in the case name: "/redirect/4" is followed to the end and
  // "/redirect/5" goes one step too far.
  struct Case {
    const char* name;
    std::string path;
    std::string signed_bytes;  // empty: the package
    std::string stage, error;  // error "*": any text
    bool progress_allowed;
  } cases[] = {
      {"404", "/status/404", "", "download", "Download request failed with status: 404 Not Found",
       false},
      {"503", "/status/503", "", "download",
       "Download request failed with status: 503 Service Unavailable", false},
      {"tampered", "/pkg", "another package", "verification",
       "update_signature_verification_failed", true},
      {"truncated", "/pkg-truncated", "", "download", "*", true},
      {"five redirects", "/redirect/4", "", "", "", true},
      {"six redirects", "/redirect/5", "", "download", "*", false},
      {"redirect to http", "/redirect-http", "", "download", "*", false},
      {"http download url", "http://updates.example.test:1/pkg", "", "download",
       "the update download URL must use https", false},
  };
  for (auto& c : cases) {
    serve_release("2.0.0", c.path, false, c.signed_bytes);
    ASSERT_TRUE(check()) << c.name;
    diag = {}, progress = {};
    auto got = download();
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error();
      // The successful case has stored a package. Without clearing it, the next cases, which offer
      // the same version, could be answered from the cache and would not fail.
      ASSERT_TRUE(
          desktop_updater::cache::UpdateCache(*desktop_updater::update_cache_dir(env), 1 << 30)
              .clear());
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    if (c.error != "*") {
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
    // The service may use a URL of its own, but error texts must not repeat an https address.
    EXPECT_EQ(got.error().find("https://"), std::string::npos) << c.name << ": " << got.error();
    const auto& failed = diag.find("download_failed");
    EXPECT_EQ(failed["stage"], c.stage) << c.name;
    EXPECT_EQ(failed["error"], got.error()) << c.name;
    EXPECT_EQ(diag.events().back(), "download_failed") << c.name;
    // "verification_started" is missing exactly when the failure happened while downloading.
    EXPECT_EQ(diag.find("verification_started").is_null(), c.stage == "download") << c.name;
    // When progress is allowed it is not required; only its absence is checked, for cases that
    // fail before any package data counts.
    if (!c.progress_allowed) {
      EXPECT_TRUE(progress.records.empty()) << c.name;
    }
    // A failed download keeps the update, so it can be tried again without a new check.
    EXPECT_TRUE(state.pending) << c.name;
    EXPECT_FALSE(state.busy) << c.name;
    EXPECT_FALSE(fs::exists(*desktop_updater::update_cache_dir(env) + "/package")) << c.name;
  }
}

TEST_F(UpdaterFlow, DownloadWithoutLengthAndOverTheCap) {
  serve_release("2.0.0", "/pkg-chunked");
  ASSERT_TRUE(check());
  ASSERT_TRUE(download());
  ASSERT_FALSE(progress.records.empty());
  // Without a Content-Length the size is unknown, and reports say null instead of guessing.
  for (const auto& r : progress.records) EXPECT_TRUE(r["total"].is_null());

  // Over the cap: refused from the Content-Length before any chunk, or stopped once passed.
  env.max_package_bytes = 10000;
  for (const char* path : {"/pkg", "/pkg-chunked"}) {
    // Removes the package left by the step before, so that each path really downloads.
    ASSERT_TRUE(
        desktop_updater::cache::UpdateCache(*desktop_updater::update_cache_dir(env), 1 << 30)
            .clear());
    serve_release("2.0.1", path);
    ASSERT_TRUE(check());
    diag = {}, progress = {};
    auto got = download();
    ASSERT_FALSE(got) << path;
    // Both ways of noticing the excess give the same text: 20003 bytes announced in advance, or
    // counted while they arrive.
    EXPECT_EQ(got.error(), "the update package exceeds 10000 bytes") << path;
    EXPECT_EQ(diag.find("download_failed")["stage"], "download");
    if (std::string(path) == "/pkg") {
      EXPECT_TRUE(progress.records.empty());
    }
    // The piece that passes the cap is not reported, so progress never shows more than the cap.
    for (const auto& r : progress.records)
      EXPECT_LE(r["downloaded"].get<std::uint64_t>(), 10000u) << path;
  }
}

TEST_F(UpdaterFlow, NoSpaceAndFailuresByExceptionKeepThePendingUpdate) {
  ASSERT_TRUE(check());
  env.free_space = [](const std::string&) -> std::expected<std::uint64_t, std::error_code> {
    // 1000 bytes cannot hold the 20003-byte package.
    return 1000;
  };
  auto got = download();
  EXPECT_EQ(got.error(), "update_cache_no_space");
  // The package arrived and verified, and only storing it failed. That is neither a
  // "download_failed" nor a "cache_ready", so the list ends here.
  EXPECT_EQ(diag.events().back(), "download_verified");
  EXPECT_TRUE(diag.find("download_failed").is_null());
  EXPECT_TRUE(diag.find("cache_ready").is_null());

  env.free_space = [](const std::string&) -> std::expected<std::uint64_t, std::error_code> {
    throw std::runtime_error("probe failed");
  };
  // The exception passes through to the caller, and the busy flag has to be released on that way
  // out as well.
  EXPECT_THROW(download(), std::runtime_error);
  EXPECT_FALSE(state.busy);
  EXPECT_TRUE(state.pending);
  // With the probe unset the download goes through, which shows that the earlier failures left
  // nothing behind that blocks it.
  env.free_space = nullptr;
  EXPECT_TRUE(download());
}

}  // namespace
