// For tests: a temporary install whose packaged server is fake_zorvek_kernel, a data home, and
// the fake's control file and logs per account. Servers it started are ended on destruction.
#pragma once

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/zorvek_server/bootstrap.h"
#include "server/zorvek_server/zorvek_server.h"
#include "unit/server/zorvek_server_test_support.h"
#include "util/process.h"

namespace kernel_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct KernelInstall {
  zorvek_test::TempDir dir;
  fs::path resources = dir.path() / "resources";
  fs::path home = dir.path() / "data";
  server::zorvek_server::Lifecycle lifecycle;

  KernelInstall() {
    fs::create_directories(resources / "zorvek-server" / "bin");
    zorvek_test::write_text(resources / "zorvek-server" / "manifest.json", "{}");
    fs::create_symlink(fs::path(TEVARO_FAKES_DIR) / "fake_zorvek_kernel",
                       resources / "zorvek-server" / "bin" / "zorvek-server");
  }
  ~KernelInstall() { stop_all(); }
  KernelInstall(const KernelInstall&) = delete;
  KernelInstall& operator=(const KernelInstall&) = delete;

  server::zorvek_server::ServerContext context() {
    server::zorvek_server::ServerContext ctx;
    ctx.brand = zorvek_test::test_brand();
    ctx.environment = {{"PATH", "/usr/bin:/bin"},
                       {"TEVARO_SERVER_HOME", home.string()},
                       {"FAKE_KERNEL_IDLE_MS", "30000"}};
    ctx.user_home = (dir.path() / "user").string();
    ctx.resource_dir = resources.string();
    ctx.limits.deadline = std::chrono::milliseconds(10000);
    ctx.lifecycle = &lifecycle;
    return ctx;
  }

  // Ends every process named by a record under the data home that runs this fake, by its pid;
  // records of other programs, left by tests on purpose, are never acted on.
  void stop_all() const {
    std::error_code ec;
    const fs::path fake = fs::canonical(fs::path(TEVARO_FAKES_DIR) / "fake_zorvek_kernel", ec);
    for (const auto& entry : fs::directory_iterator(home / "profiles" / "prod", ec)) {
      const Json record =
          Json::parse(zorvek_test::read_text(entry.path() / "connection.json"), nullptr, false);
      if (!record.is_object()) continue;
      for (const char* endpoint : {"server", "kernel"}) {
        const auto it = record.find(endpoint);
        if (it == record.end() || !it->is_object() || !it->contains("pid")) continue;
        const auto pid = it->at("pid").get<pid_t>();
        std::error_code link_ec;
        const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", link_ec);
        if (!link_ec && exe == fake) util::send_signal(pid, SIGKILL);
      }
    }
  }

  fs::path profile(const std::string& account) const {
    return server::zorvek_server::profile_root(home.string(), account);
  }
  // The fake reads this at every request and bootstrap.
  void control(const std::string& account, const Json& settings) const {
    fs::create_directories(profile(account));
    zorvek_test::write_text(profile(account) / "fake-kernel.json", settings.dump());
  }
  std::expected<server::zorvek_server::BootstrapConnection, std::string> start(
      const std::string& account) {
    auto ctx = context();
    const server::zorvek_server::BootstrapRun run{
        (resources / "zorvek-server" / "bin" / "zorvek-server").string(),
        (resources / "zorvek-server").string(), home.string(), account, std::nullopt};
    return server::zorvek_server::run_bootstrap(ctx.brand, ctx.environment, run, ctx.limits);
  }
  // One entry per server start / bootstrap run, oldest first.
  std::vector<Json> log(const std::string& account, const char* name) const {
    std::vector<Json> out;
    for (const auto& line : zorvek_test::read_lines(profile(account) / name))
      out.push_back(Json::parse(line));
    return out;
  }
  std::vector<Json> starts(const std::string& account) const {
    return log(account, "fake-kernel-starts.log");
  }
  std::vector<Json> bootstraps(const std::string& account) const {
    return log(account, "fake-kernel-bootstraps.log");
  }
};

}  // namespace kernel_test
