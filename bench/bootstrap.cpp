// Bootstrap round trip against the fake local server, which reuses its running server: the
// median of run_bootstrap, the median of the same child run bare (spawn, read, reap), and the
// difference, which is the shell's own cost of a bootstrap.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "framework/log.h"
#include "server/zorvek_server/bootstrap.h"
#include "util/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Takes a copy, so sorting leaves the caller's samples in order. An even count gives the upper of
// the two middle values: 30 samples yield index 15, the 16th smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The child alone: the same program and arguments, its output drained, then reaped.
double bare_run(const std::vector<std::string>& argv,
                const server::zorvek_server::Environment& env) {
  // The clock starts before the spawn, so process creation counts here as it does in
  // run_bootstrap's time.
  auto started = Clock::now();
  util::SpawnOptions options;
  options.argv = argv;
  options.env = env;
  options.stdout_mode = util::Stdio::Pipe;
  auto child = util::spawn(options);
  if (!child) return -1;
  char buf[65536];
  // Reads until end of file before reaping. Waiting first could hang, because a child that fills
  // the pipe blocks until someone reads it.
  while (::read(child->stdout_fd, buf, sizeof buf) > 0) {
  }
  ::close(child->stdout_fd);
  (void)util::wait_child(child->pid);
  return ms_since(started);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so the lower bound of 3 also covers a bad
  // argument.
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  framework::log::set_stdout(false);

  // A named, mutable string is needed because mkdtemp replaces the X characters in place.
  std::string pattern = (fs::temp_directory_path() / "bench-bootstrap-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  const fs::path resources = root / "resources" / "zorvek-server";
  fs::create_directories(resources / "bin");
  // The temporary stream closes at the end of the statement, so the manifest is complete on disk
  // before the first bootstrap.
  std::ofstream(resources / "manifest.json") << "{}";
  // The link puts the fake server at the very path that run.program names below, without copying
  // it.
  fs::create_symlink(fs::path(TEVARO_FAKES_DIR) / "fake_zorvek_server",
                     resources / "bin" / "zorvek-server");

  server::zorvek_server::BrandValues brand;
  brand.display_name = "Tevaro";
  brand.foreign_home_env = {"ZORVEK_SERVER_HOME", "ZORVEK_HOME"};
  brand.endpoints = {"https://api.example.test", "https://gateway.example.test", std::nullopt};
  server::zorvek_server::Environment env{{"PATH", "/usr/bin:/bin"},
                                         {"FAKE_ZORVEK_IDLE_MS", "60000"}};
  // The home lies under root, so the final remove_all takes the server's data with it.
  server::zorvek_server::BootstrapRun run{(resources / "bin" / "zorvek-server").string(),
                                          resources.string(), (root / "home").string(),
                                          "bench-account", std::nullopt};

  auto first = server::zorvek_server::run_bootstrap(brand, env, run);  // starts the server once
  if (!first) {
    std::fprintf(stderr, "bootstrap failed: %s\n", first.error().c_str());
    return 1;
  }

  // Arguments and environment are built once, ahead of the loop, so preparing them is not part of
  // the bare time.
  const std::string profile = server::zorvek_server::profile_root(run.home, run.account_id);
  std::vector<std::string> child_argv{run.program};
  for (auto& a : server::zorvek_server::bootstrap_arguments(
           brand.endpoints, run.account_id, run.resources, run.home, profile + "/workspace"))
    child_argv.push_back(a);
  auto child_env =
      server::zorvek_server::bootstrap_environment(env, brand.foreign_home_env, run.home + "/logs");

  std::vector<double> shell_ms, bare_ms;
  // Each round times both variants back to back, so a slow spell of the machine weighs on both
  // medians alike.
  for (int i = 0; i < rounds; ++i) {
    auto started = Clock::now();
    auto record = server::zorvek_server::run_bootstrap(brand, env, run);
    shell_ms.push_back(ms_since(started));
    // A different instance id means another server answered than the first one. Its start would be
    // in the sample, so the benchmark stops instead of reporting a mixed figure.
    if (!record || record->server.instance_id != first->server.instance_id) {
      std::fprintf(stderr, "round %d did not reuse the server\n", i);
      return 1;
    }
    bare_ms.push_back(bare_run(child_argv, child_env));
  }

  // The overhead is the difference of two medians, not the median of the differences: 42 ms and 30
  // ms give 12 ms. With noisy samples it can come out negative.
  const double shell = median(shell_ms), bare = median(bare_ms);
  std::printf("bootstrap round trip (reused server), %d rounds\n", rounds);
  std::printf("  run_bootstrap median      %8.2f ms\n", shell);
  std::printf("  child alone median        %8.2f ms\n", bare);
  std::printf("  shell's own overhead      %8.2f ms (target < 50 ms)\n", shell - bare);

  // Stop the server this benchmark started.
  httplib::Client client(
      "127.0.0.1", std::stoi(first->server.base_url.substr(first->server.base_url.rfind(':') + 1)));
  client.Post("/zorvek-server/v1/shutdown",
              {{"authorization", first->server.headers.at("authorization")}}, "",
              "application/json");
  // Removal follows the shutdown request, and its errors are ignored so that leftovers do not fail
  // a finished measurement.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
