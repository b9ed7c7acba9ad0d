// Download and verification of a 100 MiB update package from the fake HTTPS update service
// over loopback: the shell's download command (download, verify, store in the cache) beside
// `curl -o /dev/null` of the same URL plus `minisign -V` of the same file, in the same run.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "../tests/unit/update/fake_update_service.h"
#include "bench_support.h"
#include "support/temp_dir.h"
#include "update/desktop_updater.h"
#include "util/base64.h"
#include "util/process.h"

namespace fs = std::filesystem;

// Makes a random package, signs it with a fresh minisign key and serves it from an in-process
// HTTPS service, then times the shell's download against curl plus minisign. Key and signature
// come first because the release document and the updater environment embed them. The update check
// must succeed before the timed part: the download call names no URL or version and gets just the
// state and environment that the check was given. A failed step gives exit status 1, while a
// missed target ratio is only printed.
int main() {
  const std::string curl = "/usr/bin/curl", minisign = "/usr/bin/minisign";
  if (::access(curl.c_str(), X_OK) != 0 || ::access(minisign.c_str(), X_OK) != 0) {
    std::printf("update_download: skipped (needs %s and %s)\n", curl.c_str(), minisign.c_str());
    return 0;
  }
  char tmpl[] = "/tmp/bench-update-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  constexpr std::size_t kSize = 100u * 1024 * 1024;
  std::string package(kSize, '\0');
  std::mt19937_64 rng(42);
  // The size, 104,857,600 bytes, is a multiple of 8, so 13,107,200 draws fill the buffer with no
  // tail left over. The fixed seed gives the same bytes on every run.
  for (std::size_t i = 0; i + 8 <= kSize; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(package.data() + i, &v, 8);
  }
  std::ofstream(dir / "package", std::ios::binary) << package;
  // -W makes a key without a password, so signing does not stop at a prompt. Signing writes
  // package.minisig beside the package, which is read back below.
  if (!bench::run({minisign, "-G", "-W", "-p", (dir / "key.pub").string(), "-s",
                   (dir / "key.sec").string()}) ||
      !bench::run(
          {minisign, "-S", "-s", (dir / "key.sec").string(), "-m", (dir / "package").string()})) {
    std::printf("update_download: minisign could not make a key and signature\n");
    return 1;
  }
  fake_update_service::FakeUpdateService service;
  service.set_package(package);
  const std::string doc =
      nlohmann::json{
          {"version", "2.0.0"},
          {"url", service.url("/pkg")},
          {"signature", util::base64_encode(test_support::read_text(dir / "package.minisig"))}}
          .dump();
  service.on_release([doc](const httplib::Request&, httplib::Response& res) {
    res.set_content(doc, "application/json");
  });

  desktop_updater::UpdateEnv env;
  env.current_version = "1.0.0";
  env.identifier = "bench.update";
  env.xdg_cache_home = (dir / "cache").string();
  env.plugins = nlohmann::json{
      {"updater", {{"pubkey", util::base64_encode(test_support::read_text(dir / "key.pub"))}}}};
  desktop_updater::DesktopUpdater state(true);
  auto checked = desktop_updater::check_desktop_update_blocking(state, env, service.base_url(),
                                                                "bench", nullptr);
  if (!checked || checked->is_null()) {
    std::printf("update_download: the check failed: %s\n",
                checked ? "no update" : checked.error().c_str());
    return 1;
  }
  const std::string cache_dir = *desktop_updater::update_cache_dir(env);
  bool ok = true;
  // The cache is emptied inside each timed run, so no run can be answered by the package the
  // previous one stored.
  const double ours = bench::median_us(3, [&] {
    (void)desktop_updater::cache::UpdateCache(cache_dir, UINT64_MAX).clear();
    ok =
        ok &&
        desktop_updater::download_desktop_update_blocking(state, env, nullptr, nullptr).has_value();
  });
  // curl's --resolve takes host:port:address. The host name is kept for the certificate check
  // while the connection goes to loopback.
  const std::string resolve = std::string(fake_update_service::kUpdateHost) + ":" +
                              std::to_string(service.port()) + ":127.0.0.1";
  const double tools = bench::median_us(3, [&] {
    ok = ok && bench::run({curl, "-s", "-f", "-o", "/dev/null", "--resolve", resolve, "--cacert",
                           service.ca_file(), service.url("/pkg")});
    ok = ok && bench::run({minisign, "-V", "-q", "-p", (dir / "key.pub").string(), "-m",
                           (dir / "package").string()});
  });
  const double mib = static_cast<double>(kSize) / (1024.0 * 1024.0);
  // Times are in microseconds: 200,000 for 100 MiB prints as 500 MiB/s and 200 ms. The ratio
  // divides times, so below 1 the shell is faster.
  std::printf(
      "update_download: %.0f MiB: shell %.1f MiB/s (%.0f ms), curl + minisign -V %.1f MiB/s (%.0f "
      "ms), "
      "ratio %.2f (target <= 1.5)%s\n",
      mib, mib / (ours / 1e6), ours / 1e3, mib / (tools / 1e6), tools / 1e3, ours / tools,
      ok ? "" : " [a run failed]");
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
