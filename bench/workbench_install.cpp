// Install of a 100 MiB workbench package from the fake HTTPS package server over loopback, split
// into download, digest, extraction and start (each phase on its own, then the phases of one
// whole install), beside `unzip -q` plus `sha256sum` of the same archive in the same run. Target: extraction and digest together within 2x of the tools.
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "bench_support.h"
#include "platform/host_target.h"
#include "support/package_server.h"
#include "support/temp_dir.h"
#include "util/process.h"
#include "workbench/checks.h"
#include "workbench/package_archive.h"
#include "workbench/package_download.h"
#include "workbench/requests.h"
#include "workbench/sidecar_install.h"

namespace fs = std::filesystem;
namespace running = workbench::running_sidecars;
namespace reports = workbench::sidecar_reports;
using namespace std::chrono_literals;

namespace {

// Builds a zip package, serves it locally and measures its install twice: first as separate
// download, digest and extraction calls, then as one install on a coroutine runtime, where two
// path callbacks double as phase markers. The command-line tools then process the same archive.
// All durations are steady clock differences in milliseconds. The exit status rests on the
// separately timed extraction and digest against the tools; the phases of the whole install are
// only reported.
double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The fake sidecar plus about 130 MiB of data drawn from 64 symbols (deflates to about 100 MiB).
bool write_package(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return false;
  const std::string server =
      test_support::read_text(fs::path(TEVARO_FAKES_DIR) / "fake_workbench_sidecar");
  // Eight blobs of 17 MiB make 136 MiB. Each character carries 6 random bits out of 8, so deflate
  // can get no lower than about 136 * 6 / 8 = 102 MiB.
  std::vector<std::string> blobs(8, std::string(17u * 1024 * 1024, '\0'));
  std::mt19937_64 rng(7);
  for (auto& blob : blobs)
    for (std::size_t i = 0; i < blob.size(); i += 8) {
      std::uint64_t v = rng();
      // One draw supplies eight characters, each from the low 6 bits of one of its bytes, giving
      // codes 32 to 95. A byte of 0xC1 masks to 1 and becomes '!', code 33.
      for (int k = 0; k < 8 && i + k < blob.size(); ++k, v >>= 8)
        blob[i + k] = static_cast<char>(' ' + (v & 63));
    }
  const auto add = [&](const std::string& name, const std::string& data, std::uint32_t perms) {
    // The final 0 leaves ownership with the caller: libzip neither copies nor frees the data. It
    // reads the buffer when the archive is closed, so server and blobs must stay alive and
    // unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    const auto index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    // Zip entries made on Unix keep the file mode in the upper 16 bits. For 0755 the mode is
    // 0100755, or 0x81ED, stored as 0x81ED0000; the 0100000 bit marks a regular file.
    zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, (0100000u | perms) << 16);
  };
  add("bin/server", server, 0755);
  for (std::size_t i = 0; i < blobs.size(); ++i)
    add("data/blob-" + std::to_string(i), blobs[i], 0644);
  // Compression and writing happen here, so an entry that cannot be written shows up as a failed
  // close.
  return zip_close(archive) == 0;
}

// Environment and request are taken by value so that the coroutine frame owns them; references
// could dangle once it suspends.
framework::Task<util::Result<reports::WorkbenchSidecarStartResult>> install(
    workbench::CommandEnv env, workbench::requests::WorkbenchSidecarInstallRequest request) {
  auto auth = workbench::requests::validate_sidecar_auth_context({"bench", std::nullopt, "token"});
  co_return co_await workbench::sidecar_install::install_workbench_package(
      std::move(env), std::move(request), *auth);
}

}  // namespace

int main() {
  if (::access("/usr/bin/unzip", X_OK) != 0 || ::access("/usr/bin/sha256sum", X_OK) != 0) {
    std::printf("workbench_install: skipped (needs /usr/bin/unzip and /usr/bin/sha256sum)\n");
    return 0;
  }
  char tmpl[] = "/tmp/bench-workbench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path archive_path = dir / "package.zip";
  if (!write_package(archive_path)) {
    std::printf("workbench_install: could not build the package\n");
    return 1;
  }
  // The server sends these same bytes and the digest is taken from them, so the digest and size
  // declared in the request match what arrives.
  const std::string package = test_support::read_text(archive_path);
  const std::string digest = workbench::checks::sha256_hex(package);
  test_support::FakePackageServer server("packages.example.test", package, 0ms);
  if (!server.ok()) {
    std::printf("workbench_install: the fake package server did not start\n");
    return 1;
  }
  const std::string url = server.url("/package");
  // Refusing every redirect turns an unexpected one into an error, not extra time in the download
  // figure.
  const auto allow =
      [](const std::string&,
         const std::optional<std::string>&) -> std::expected<std::string, std::string> {
    return std::unexpected("no redirect expected");
  };

  // The phases one by one, through the same functions the install calls.
  auto t = std::chrono::steady_clock::now();
  auto bytes = workbench::package_download::download_package(url, package.size(), allow);
  const double download_ms = ms_since(t);
  if (!bytes) {
    std::printf("workbench_install: download failed: %s\n", bytes.error().c_str());
    return 1;
  }
  t = std::chrono::steady_clock::now();
  const bool digest_ok =
      workbench::checks::validate_package_sha256(
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), digest)
          .has_value();
  const double digest_ms = ms_since(t);
  t = std::chrono::steady_clock::now();
  auto extracted = workbench::package_archive::extract_zip_to(*bytes, dir / "extract");
  const double extract_ms = ms_since(t);
  // Both results are judged after the last timer has stopped, so reporting a failure never falls
  // inside a measured phase.
  if (!digest_ok || !extracted) {
    std::printf("workbench_install: digest or extraction failed\n");
    return 1;
  }

  // One whole install, its phases timed within it.
  framework::Runtime runtime(2, 4);
  running::WorkbenchSidecarState state;
  fs::create_directories(dir / "resources/zorvek-server");
  workbench::CommandEnv env;
  // The environment holds plain pointers to these two locals, which must outlive the install and
  // the stopping of its sidecar.
  env.runtime = &runtime;
  env.state = &state;
  // The install asks for the store's root once the package is downloaded and checked, and for
  // the data home once it is unpacked and in place: the phases of this one install.
  std::optional<std::chrono::steady_clock::time_point> checked_at, unpacked_at;
  // Only the first call sets the marker. Later calls return the same path and leave the time
  // alone, otherwise the phase boundary would move towards the end of the install.
  env.store_root = [&]() -> util::Result<fs::path> {
    if (!checked_at) checked_at = std::chrono::steady_clock::now();
    return dir / "store";
  };
  env.data_home = [&]() -> util::Result<fs::path> {
    if (!unpacked_at) unpacked_at = std::chrono::steady_clock::now();
    return dir / "home";
  };
  env.framework_resource_dir = dir / "resources";
  env.display_name = "Tevaro";
  env.probe_interval = 20ms;
  util::Json input{{"workbenchId", "bench"},
                   {"workbenchCode", "bench"},
                   {"version", "1.0.0"},
                   {"platform", std::string(platform::host_target::platform())},
                   {"arch", std::string(platform::host_target::arch())},
                   {"packageUrl", url},
                   {"packageSha256", digest},
                   {"packageSizeBytes", package.size()},
                   {"manifest",
                    {{"schemaVersion", 1},
                     {"entrypoint", "bin/server"},
                     {"hostEnv", "APP_HOST"},
                     {"portEnv", "APP_PORT"},
                     {"healthPath", "/health"},
                     {"versionPath", "/version"},
                     {"startupTimeoutSeconds", 30}}}};
  auto request = workbench::requests::decode_install_request(input);
  if (!request) {
    std::printf("workbench_install: bad request: %s\n", request.error().c_str());
    return 1;
  }
  // The clock starts after the request has been decoded, so building and checking the input is not
  // counted.
  t = std::chrono::steady_clock::now();
  auto installed = runtime.block_on(install(env, *request));
  // Taken before the sidecar is stopped and the runtime shut down, which keeps teardown out of the
  // install time.
  const auto finished = std::chrono::steady_clock::now();
  const double install_ms = std::chrono::duration<double, std::milli>(finished - t).count();
  (void)running::stop_all_sidecars(state, dir / "store");
  // Teardown precedes the result checks, so a failed install goes through it as well as a
  // successful one.
  runtime.shutdown();
  if (!installed) {
    std::printf("workbench_install: install failed: %s\n", installed.error().c_str());
    return 1;
  }
  // Both optionals are dereferenced below, which is undefined when they are empty, so an install
  // that skipped either callback ends here.
  if (!checked_at || !unpacked_at) {
    std::printf("workbench_install: the install did not pass through its phases\n");
    return 1;
  }
  const auto between = [](auto from, auto to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  // The three spans share their end points and add up to the whole. With marks at 400 and 1000 ms
  // and the end at 1200, they are 400, 600 and 200.
  const double fetched_ms = between(t, *checked_at);
  const double staged_ms = between(*checked_at, *unpacked_at);
  const double start_ms = between(*unpacked_at, finished);

  // The tools on the same archive.
  t = std::chrono::steady_clock::now();
  // The tools run one after the other, and their time includes starting both processes. unzip gets
  // a directory of its own, so it finds no existing files to ask about overwriting.
  const bool tools_ok =
      bench::run({"/usr/bin/unzip", "-q", archive_path.string(), "-d", (dir / "unzip").string()}) &&
      bench::run({"/usr/bin/sha256sum", archive_path.string()});
  const double tools_ms = ms_since(t);
  std::error_code ec;
  // The error_code form does not throw on a failed removal, so the figures are still printed.
  fs::remove_all(dir, ec);
  if (!tools_ok) {
    std::printf("workbench_install: unzip or sha256sum failed\n");
    return 1;
  }

  // With extraction at 900 ms, digest at 100 and the tools at 800, the ratio is 1.25 and passes.
  // Above 2.0 the line says OVER and the exit status is 1.
  const double ratio = (extract_ms + digest_ms) / tools_ms;
  std::printf(
      "workbench_install: package %.1f MiB; on their own: download %.0f ms, digest %.0f ms, "
      "extraction %.0f ms\n",
      package.size() / 1048576.0, download_ms, digest_ms, extract_ms);
  std::printf(
      "workbench_install: one whole install %.0f ms: download and digest %.0f ms, lock, "
      "extraction and move into place %.0f ms, start and records %.0f ms\n",
      install_ms, fetched_ms, staged_ms, start_ms);
  std::printf(
      "workbench_install: extraction + digest %.0f ms vs unzip -q + sha256sum %.0f ms: %.2fx "
      "(target <= 2x) %s\n",
      extract_ms + digest_ms, tools_ms, ratio, ratio <= 2.0 ? "ok" : "OVER");
  return ratio <= 2.0 ? 0 : 1;
}
