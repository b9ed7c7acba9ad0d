// The test-only shell (updates on, a key made at build time) checks and downloads an update
// from the fake update service; the page's channels receive the diagnostics and progress.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "../unit/update/fake_update_service.h"
#include "../unit/update/package_fixture.h"
#include "../unit/util/minisign_test_signer.h"
#include "harness/shell_session.h"
#include "util/base64.h"

namespace {

using e2e::Json;

// The build-time key's secret half: key id, then the libsodium secret key.
minisign_test::Signer build_time_signer() {
  // keygen.cpp writes the file as 8 id bytes directly followed by the 64-byte secret key, 72 bytes
  // with no separator or text encoding. That is why it is read as binary and cut at offset 8. Both
  // sides must change together.
  minisign_test::Signer signer;
  std::ifstream f(TEVARO_UPDATE_TEST_KEY, std::ios::binary);
  const std::string secret(std::istreambuf_iterator<char>(f), {});
  EXPECT_EQ(secret.size(), 8 + signer.sk.size());
  std::copy_n(secret.begin(), 8, signer.key_id.begin());
  std::copy_n(secret.begin() + 8, signer.sk.size(), signer.sk.begin());
  return signer;
}

// The driver appends its completion callback as the last argument, and the script ends only when
// that is called. The download command gets neither a version nor a URL, so the check has to come
// first. A rejection may be a plain string or an Error, and both become one string under `error`.
// The wait for records polls every 10 ms without a limit of its own, so a record that never comes
// leaves the callback uncalled.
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
      // Channel records may arrive after the answers: wait for the last of each.
      const finish = () => checkDiag.length >= 2 && downloadDiag.length >= 4
          ? done({ ok: true, info, downloaded, checkDiag, downloadDiag, progress })
          : setTimeout(finish, 10);
      finish();
    } catch (e) {
      done({ ok: false, error: typeof e === 'string' ? e : String(e && e.message) });
    }
  })();
)JS";

TEST(UpdateE2e, CheckAndDownloadWithProgressOnThePagesChannels) {
  fake_update_service::FakeUpdateService service;
  // 3 * 1024 * 1024 + 17 is 3145745 bytes: large enough to arrive in pieces, and the odd 17 keeps
  // the end off a round block boundary. The bytes are no zip archive, so this test goes no further
  // than the download.
  const std::string package(3 * 1024 * 1024 + 17, 'u');
  service.set_package(package);
  // The signature covers exactly the bytes given to set_package above. Changing the package after
  // this point would leave the document with a signature for other bytes.
  const std::string doc =
      Json{{"version", "99.0.0"},
           {"url", service.url("/pkg")},
           {"signature", util::base64_encode(build_time_signer().sign(package))}}
          .dump();
  service.on_release([doc](const httplib::Request&, httplib::Response& res) {
    res.set_content(doc, "application/json");
  });

  e2e::ShellOptions options;
  options.shell_binary = TEVARO_UPDATE_TEST_SHELL;
  options.env["TEVARO_TEST_UPDATE_HOST"] =
      std::string(fake_update_service::kUpdateHost) + ":" + std::to_string(service.port());
  options.env["TEVARO_TEST_UPDATE_CA"] = service.ca_file();
  auto shell = e2e::ShellSession::start(std::move(options));
  ASSERT_TRUE(shell) << shell.error();

  // Two layers can fail here: the driver's call itself, tested through `outcome`, and the commands
  // in the page, which the script reports through `ok`.
  auto outcome = (*shell)->execute_async(kCheckAndDownload, Json::array({service.base_url()}));
  ASSERT_TRUE(outcome) << outcome.error().describe();
  ASSERT_EQ((*outcome)["ok"], true) << outcome->dump();
  EXPECT_EQ((*outcome)["info"]["version"], "99.0.0");
  EXPECT_EQ((*outcome)["info"]["ready"], false);
  EXPECT_TRUE((*outcome)["downloaded"].is_null());
  const Json& check = (*outcome)["checkDiag"];
  // The script goes on once there are at least 2 and 4 records; the exact sizes here also rule out
  // extra ones. They are fatal checks because indexing a const Json array past its end is
  // undefined.
  ASSERT_EQ(check.size(), 2u) << check.dump();
  EXPECT_EQ(check[1]["details"]["outcome"], "update_available");
  const Json& events = (*outcome)["downloadDiag"];
  ASSERT_EQ(events.size(), 4u) << events.dump();
  EXPECT_EQ(events[3]["event"], "cache_ready");
  const Json& progress = (*outcome)["progress"];
  ASSERT_FALSE(progress.empty());
  // The last record has to account for the whole package, 3145745 of 3145745 bytes, so a final
  // partial block that went unreported would show here.
  EXPECT_EQ(progress.back()["downloaded"], package.size());
  EXPECT_EQ(progress.back()["total"], package.size());
  const auto seen = service.requests();
  // One request for the release document, then one for the package. The access token belongs to
  // the first alone and must not travel on to the package's URL.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].get("Authorization"), "Bearer e2e-token");
  EXPECT_FALSE(seen[1].has("Authorization"));
}

// The install: an installed tree of the test shell, an update of it as version 99.0.0.
// With arguments[1] true the install is to be refused: its answer is awaited and returned.
constexpr const char* kCheckDownloadInstall = R"JS(
  const done = arguments[arguments.length - 1];
  const base = arguments[0];
  const refusal = arguments[1];
  (async () => {
    try {
      await window.__shell.invoke('check_desktop_update', {
        serviceBaseUrl: base, accessToken: 'e2e-token', diagnostics: new window.__shell.Channel(() => {}) });
      await window.__shell.invoke('download_desktop_update', {
        progress: new window.__shell.Channel(() => {}), diagnostics: new window.__shell.Channel(() => {}) });
      // Success never answers: the process restarts.
      window.__shell.invoke('install_desktop_update').then(
          () => done({ ok: false, error: 'install answered success' }),
          (e) => done({ ok: false, error: typeof e === 'string' ? e : String(e && e.message) }));
      // A refusal answers at once; an install that goes on ends the page instead, which the
      // test sees from outside (the process's executable), so this only ends the script.
      if (!refusal) setTimeout(() => done({ ok: true }), 500);
    } catch (e) {
      done({ ok: false, error: typeof e === 'string' ? e : String(e && e.message) });
    }
  })();
)JS";

// A signed package of the test shell as `version`, its program under `executable`.
std::string shell_package(const std::string& version, const std::string& executable) {
  // The packaged program is the test shell itself, so after an install the new version really
  // starts and runs with the same test settings. The zip entry carries the mode of a regular file
  // with 0755, since the unpacked program has to be executable. The record and the entry use the
  // same `executable` name, so a refusal of that name is not caused by a missing file.
  std::ifstream binary(TEVARO_UPDATE_TEST_SHELL, std::ios::binary);
  const std::string program((std::istreambuf_iterator<char>(binary)), {});
  const auto bytes = package_fixture::zip_bytes(
      {{"release.json", package_fixture::release_record(version, "linux-x86_64", executable)},
       {executable, program, S_IFREG | 0755}});
  return std::string(bytes.begin(), bytes.end());
}

// Replaces both the package and the release answer, so a test can call it again to publish the
// next version to a shell already running. Each package gets a valid signature, which leaves its
// contents as the only reason for a refusal.
void serve_package(fake_update_service::FakeUpdateService& service, const std::string& version,
                   const std::string& package) {
  service.set_package(package);
  const std::string doc =
      Json{{"version", version},
           {"url", service.url("/pkg")},
           {"signature", util::base64_encode(build_time_signer().sign(package))}}
          .dump();
  // `doc` is captured by copy because the service calls the handler after this function has
  // returned.
  service.on_release([doc](const httplib::Request&, httplib::Response& res) {
    res.set_content(doc, "application/json");
  });
}

TEST(UpdateE2e, InstallRestartsTheShellInPlaceAsTheNewVersion) {
  namespace fs = std::filesystem;
  // mkdtemp writes the chosen name over the X's, so it needs a mutable string and not a
  // temporary's c_str().
  std::string pattern = (fs::temp_directory_path() / "tevaro-install-e2e-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  const fs::path old_dir = root / "versions" / "2.0.36";
  fs::create_directories(old_dir);
  fs::copy_file(TEVARO_UPDATE_TEST_SHELL, old_dir / "tevaro");
  std::ofstream(old_dir / "release.json") << package_fixture::release_record("2.0.36");
  // The link's target is relative to root, and read_symlink returns it as stored. The comparisons
  // further down therefore expect "versions/2.0.36" and not a full path.
  fs::create_directory_symlink("versions/2.0.36", root / "current");
  fs::create_directories(root / "server" / "zorvek-server" / "bin");
  std::ofstream(root / "server" / "zorvek-server" / "manifest.json") << "{}";
  fs::create_symlink(fs::path(TEVARO_FAKES_DIR) / "fake_zorvek_server",
                     root / "server" / "zorvek-server" / "bin" / "zorvek-server");

  fake_update_service::FakeUpdateService service;
  // First a release whose program the launcher (current/tevaro) could not start.
  serve_package(service, "98.0.0", shell_package("98.0.0", "tevaro-next"));

  e2e::ShellOptions options;
  // Started through the `current` link, as the launcher does it, so the running shell belongs to
  // the installed tree and not to the build directory.
  options.shell_binary = (root / "current" / "tevaro").string();
  options.env["TEVARO_TEST_UPDATE_HOST"] =
      std::string(fake_update_service::kUpdateHost) + ":" + std::to_string(service.port());
  options.env["TEVARO_TEST_UPDATE_CA"] = service.ca_file();
  options.env["TEVARO_RESOURCE_DIR"] = (root / "server").string();
  auto shell = e2e::ShellSession::start(std::move(options));
  ASSERT_TRUE(shell) << shell.error();
  // Pid and helpers are recorded before any install. They are the baseline that later tells a
  // restart within the same process from a new process, and new web helpers from old ones.
  const auto pid = (*shell)->shell_pid();
  ASSERT_TRUE(pid);
  std::set<pid_t> old_helpers;
  for (const auto& p : (*shell)->shell_descendants()) old_helpers.insert(p.pid);

  // Refused before anything is stopped; the shell runs on as it was.
  auto refused =
      (*shell)->execute_async(kCheckDownloadInstall, Json::array({service.base_url(), true}));
  ASSERT_TRUE(refused) << refused.error().describe();
  EXPECT_EQ((*refused)["error"],
            "update_package_invalid: the executable `tevaro-next` is not `tevaro`, the program "
            "the launcher starts")
      << refused->dump();
  // A refusal must leave no trace: the link still names the old version and no directory for
  // 98.0.0 exists. The endpoints call after it shows that the shell still answers the page.
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/2.0.36");
  EXPECT_FALSE(fs::exists(root / "versions" / "98.0.0"));
  auto endpoints = (*shell)->invoke("zorvek_server_service_endpoints");
  ASSERT_TRUE(endpoints);
  EXPECT_TRUE(endpoints->ok) << endpoints->value.dump();

  // The same shell now checks again and finds 99.0.0, so a refused update must not block a later
  // good one.
  serve_package(service, "99.0.0", shell_package("99.0.0", "tevaro"));
  // The driver may lose the page as the process restarts; only a rejection is a failure.
  auto outcome =
      (*shell)->execute_async(kCheckDownloadInstall, Json::array({service.base_url(), false}));
  // An error from the driver is accepted here, because the page can vanish before the script's 500
  // ms timer ends it. The proof of the install is the executable checked below.
  if (outcome) ASSERT_EQ((*outcome)["ok"], true) << outcome->dump();

  const fs::path new_exe = root / "versions" / "99.0.0" / "tevaro";
  // The kernel's /proc/<pid>/exe link names the program the process is running now, with symlinks
  // resolved. It therefore shows versions/99.0.0/tevaro and not current/tevaro.
  const std::string proc_exe = "/proc/" + std::to_string(*pid) + "/exe";
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        // With an error_code a failed read gives an empty path, which does not match and is tried
        // again, where the throwing form would end the test.
        std::error_code ec;
        return fs::read_symlink(proc_exe, ec) == new_exe;
      },
      std::chrono::seconds(60)))
      << (*shell)->output();
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/99.0.0");
  EXPECT_EQ(fs::read_symlink(root / "previous"), "versions/2.0.36");
  // Up again: the same process runs new web helpers of its own.
  EXPECT_TRUE(e2e::wait_until(
      [&] {
        // A web process counts only if its pid was not in the baseline, so a helper left over from
        // before the restart cannot satisfy the wait.
        for (const auto& p : (*shell)->shell_descendants())
          if (!old_helpers.contains(p.pid) && p.name.find("WebKitWebProcess") != std::string::npos)
            return true;
        return false;
      },
      std::chrono::seconds(60)))
      << (*shell)->output();
  // An unchanged pid means the shell replaced its program in place and did not start a second
  // process and exit.
  EXPECT_EQ((*shell)->shell_pid(), pid);
  EXPECT_TRUE((*shell)->output().find("restarting into " + new_exe.string()) != std::string::npos);
  (*shell)->stop();
  // The shell is stopped before its tree is deleted, and the error_code keeps a failed cleanup
  // from throwing.
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
