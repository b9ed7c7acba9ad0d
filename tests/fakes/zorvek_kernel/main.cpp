// A stand-in for the packaged local server and its kernel, for the stop, recovery and proxy
// tests. Installed as <resources>/bin/zorvek-server (a link to this program will do).
//
//   fake_zorvek_kernel bootstrap --json ... --account A ... --home H --directory D
//       makes sure the long-running server of account A runs (reusing one that answers its
//       connection endpoint), prints its connection record and exits 0.
//   fake_zorvek_kernel serve --home H --account A --directory D       (started by bootstrap)
//       the server: 127.0.0.1, GET /zorvek-server/v1/connection, POST /zorvek-server/v1/shutdown;
//       starts a kernel child, keeps "connection.json" in the profile root while it runs.
//   fake_zorvek_kernel kernel --profile P                             (started by serve)
//       the kernel: GET /api/session/active.
//
// Behaviour comes from "fake-kernel.json" in the profile root, read at every use:
//   "kernel" (true), "readiness" ({"native":"ready","location":"ready","plugin":"active"}),
//   "activeStatus" (200), "activeSession" ({"data":{}}), "activeRaw" (a raw body instead),
//   "connectionDelayMs" (0), "connectionPatch" (merged into the answered record),
//   "shutdownStatus" (202), "shutdownDelayMs" (0), "exitOnShutdown" (true),
//   "bootstrapExit" + "bootstrapError" (fail every bootstrap), "failWhenProxyMode" (fail the
//   bootstrap with "network_proxy_invalid" while desktop/network-proxy.json has that mode).
// Each bootstrap appends {"pid","outcome","proxy"} to "fake-kernel-bootstraps.log" and each
// server start {"pid","proxy"} to "fake-kernel-starts.log", "proxy" being the settings file's
// JSON (or null) as the process found it. Servers and kernels end by themselves after
// FAKE_KERNEL_IDLE_MS (120000) without requests, and on SIGTERM.
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/zorvek_server/zorvek_server.h"
#include "util/atomic_file.h"
#include "util/crypto.h"
#include "util/hex.h"
#include "util/process.h"
#include "util/random.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "fake_zorvek_kernel: %s\n", message.c_str());
  std::exit(2);
}

std::map<std::string, std::string> options(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 2; i < argc; ++i) {
    std::string key = argv[i];
    if (!key.starts_with("--")) die("unexpected argument " + key);
    if (key == "--json") continue;
    if (i + 1 >= argc) die("missing value after " + key);
    out[key.substr(2)] = argv[++i];
  }
  return out;
}

std::string need(const std::map<std::string, std::string>& opts, const std::string& key) {
  const auto it = opts.find(key);
  if (it == opts.end()) die("missing --" + key);
  return it->second;
}

std::string self_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) die("cannot find own executable");
  return path.string();
}

std::string token() { return util::random_hex(16).value(); }

Json read_json_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return nullptr;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = Json::parse(text, nullptr, false);
  return value.is_discarded() ? Json(nullptr) : value;
}

Json control(const fs::path& profile) {
  auto value = read_json_file(profile / "fake-kernel.json");
  return value.is_object() ? value : Json::object();
}

Json proxy_setting(const std::string& home) {
  return read_json_file(fs::path(home) / "desktop" / "network-proxy.json");
}

void append_line(const fs::path& path, const Json& record) {
  std::ofstream out(path, std::ios::app);
  out << record.dump() << "\n";
}

// One line from a child's pipe, waiting at most `timeout`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    const auto n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// Say the one line our parent waits for, then let go of the pipe.
void announce(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

long idle_limit_ms() {
  const char* text = std::getenv("FAKE_KERNEL_IDLE_MS");
  return text ? std::atol(text) : 120000;
}

bool authorized(const httplib::Request& req, const std::string& expected) {
  return req.get_header_value("authorization") == expected;
}

// ---- kernel ------------------------------------------------------------------------------

int run_kernel(const std::map<std::string, std::string>& opts) {
  const fs::path profile = need(opts, "profile");
  const char* auth_env = std::getenv("FAKE_KERNEL_AUTH");
  const std::string auth = auth_env ? auth_env : "";
  const pid_t parent = ::getppid();
  std::atomic<std::int64_t> last_request{
      std::chrono::steady_clock::now().time_since_epoch().count()};

  httplib::Server server;
  server.Get("/api/session/active", [&](const httplib::Request& req, httplib::Response& res) {
    last_request = std::chrono::steady_clock::now().time_since_epoch().count();
    if (!authorized(req, auth)) {
      res.status = 401;
      return;
    }
    const auto c = control(profile);
    res.status = c.value("activeStatus", 200);
    if (c.contains("activeRaw")) {
      res.set_content(c["activeRaw"].get<std::string>(), "application/json");
    } else {
      res.set_content(c.value("activeSession", Json{{"data", Json::object()}}).dump(),
                      "application/json");
    }
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) die("kernel cannot listen");
  std::thread watchdog([&] {
    const auto limit = std::chrono::milliseconds(idle_limit_ms());
    for (;;) {
      // The idle time-out is a matter of time: looked at ten times a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto since = std::chrono::steady_clock::now().time_since_epoch().count() - last_request;
      if (::getppid() != parent || std::chrono::steady_clock::duration(since) > limit)
        std::_Exit(0);
    }
  });
  watchdog.detach();
  announce(std::to_string(port));
  server.listen_after_bind();
  return 0;
}

// ---- server ------------------------------------------------------------------------------

int run_server(const std::map<std::string, std::string>& opts) {
  const std::string home = need(opts, "home");
  const std::string account = need(opts, "account");
  const std::string directory = need(opts, "directory");
  const fs::path profile = server::zorvek_server::profile_root(home, account);
  const fs::path record_path = profile / "connection.json";
  const auto settings = control(profile);

  httplib::Server server;
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) die("server cannot listen");

  Json kernel = nullptr;
  pid_t kernel_pid = -1;
  if (settings.value("kernel", true)) {
    const std::string kernel_auth = "Bearer " + token();
    auto env = util::current_environment();
    env["FAKE_KERNEL_AUTH"] = kernel_auth;
    util::SpawnOptions spawn;
    spawn.argv = {self_path(), "kernel", "--profile", profile.string()};
    spawn.env = env;
    spawn.stdout_mode = util::Stdio::Pipe;
    auto child = util::spawn(spawn);
    if (!child) die("cannot start kernel: " + child.error());
    kernel_pid = child->pid;
    auto kernel_port = read_line(child->stdout_fd, std::chrono::seconds(10));
    ::close(child->stdout_fd);
    if (!kernel_port) die("kernel did not start");
    kernel = {{"baseUrl", "http://127.0.0.1:" + *kernel_port},
              {"headers", {{"authorization", kernel_auth}}},
              {"instanceId", "kernel-" + token()},
              {"pid", kernel_pid},
              {"version", "2.2.7"}};
  }
  const std::string auth = "Bearer " + token();
  const Json record = {{"protocolVersion", 1},
                       {"profile",
                        {{"id", "profile-" + profile.filename().string()},
                         {"environment", "prod"},
                         {"accountId", account},
                         {"generation", "1"}}},
                       {"location", {{"directory", directory}}},
                       {"server",
                        {{"baseUrl", "http://127.0.0.1:" + std::to_string(port)},
                         {"headers", {{"authorization", auth}}},
                         {"instanceId", "server-" + token()},
                         {"pid", ::getpid()},
                         {"version", "1.0.0"}}},
                       {"kernel", kernel},
                       {"readiness", settings.value("readiness", Json{{"native", "ready"},
                                                                      {"location", "ready"},
                                                                      {"plugin", "active"}})}};

  const auto finish = [&] {
    std::error_code ec;
    fs::remove(record_path, ec);
    if (kernel_pid > 1) {
      util::send_signal(kernel_pid, SIGTERM);
      (void)util::wait_child(kernel_pid);
    }
  };
  std::atomic<std::int64_t> last_request{
      std::chrono::steady_clock::now().time_since_epoch().count()};
  const auto touch = [&] {
    last_request = std::chrono::steady_clock::now().time_since_epoch().count();
  };

  server.Get(
      "/zorvek-server/v1/connection", [&](const httplib::Request& req, httplib::Response& res) {
        touch();
        if (!authorized(req, auth)) {
          res.status = 401;
          return;
        }
        const auto c = control(profile);
        // A slow server: the delay is what the tests that set it are about.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.value("connectionDelayMs", 0)));
        Json answer = record;
        if (c.contains("connectionPatch")) answer.merge_patch(c["connectionPatch"]);
        res.set_content(answer.dump(), "application/json");
      });
  server.Post("/zorvek-server/v1/shutdown",
              [&](const httplib::Request& req, httplib::Response& res) {
                touch();
                if (!authorized(req, auth)) {
                  res.status = 401;
                  return;
                }
                const auto c = control(profile);
                res.status = c.value("shutdownStatus", 202);
                if (res.status != 202 || !c.value("exitOnShutdown", true)) return;
                const auto delay = std::chrono::milliseconds(c.value("shutdownDelayMs", 0));
                std::thread([&server, delay] {
                  // A server slow to exit: the delay is what the tests that set it are about.
                  std::this_thread::sleep_for(delay);
                  server.stop();
                }).detach();
              });

  if (auto written = util::atomic_write(record_path.string(), record.dump()); !written)
    die("cannot write connection.json: " + written.error());
  append_line(profile / "fake-kernel-starts.log",
              {{"pid", ::getpid()}, {"proxy", proxy_setting(home)}});

  std::thread watchdog([&] {
    const auto limit = std::chrono::milliseconds(idle_limit_ms());
    for (;;) {
      // The idle time-out is a matter of time: looked at ten times a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto since = std::chrono::steady_clock::now().time_since_epoch().count() - last_request;
      if (std::chrono::steady_clock::duration(since) > limit) {
        finish();
        std::_Exit(0);
      }
    }
  });
  watchdog.detach();
  announce(record.dump());
  server.listen_after_bind();
  finish();
  std::_Exit(0);
}

// ---- bootstrap ---------------------------------------------------------------------------

int bootstrap_failure(const fs::path& log, const Json& proxy, int code, const std::string& error) {
  append_line(log, {{"pid", ::getpid()}, {"outcome", "failed"}, {"proxy", proxy}});
  std::printf("%s\n", Json{{"error", {{"code", error}}}}.dump().c_str());
  return code;
}

int run_bootstrap(const std::map<std::string, std::string>& opts) {
  const std::string home = need(opts, "home");
  const std::string account = need(opts, "account");
  const std::string directory = need(opts, "directory");
  const fs::path profile = server::zorvek_server::profile_root(home, account);
  std::error_code ec;
  fs::create_directories(profile, ec);
  const fs::path log = profile / "fake-kernel-bootstraps.log";
  const auto c = control(profile);
  const auto proxy = proxy_setting(home);

  if (c.contains("bootstrapExit"))
    return bootstrap_failure(log, proxy, c["bootstrapExit"].get<int>(),
                             c.value("bootstrapError", "SERVER_START_FAILED"));
  if (c.contains("failWhenProxyMode") && proxy.is_object() &&
      proxy.value("mode", "") == c["failWhenProxyMode"].get<std::string>())
    return bootstrap_failure(log, proxy, 3, "network_proxy_invalid");

  // A server that still answers is reused, as the packaged server does.
  const auto existing = read_json_file(profile / "connection.json");
  if (existing.is_object()) {
    const auto& server = existing["server"];
    httplib::Client client(server["baseUrl"].get<std::string>());
    client.set_connection_timeout(1);
    client.set_read_timeout(5);
    auto res =
        client.Get("/zorvek-server/v1/connection",
                   {{"authorization", server["headers"]["authorization"].get<std::string>()}});
    if (res && res->status == 200) {
      append_line(log, {{"pid", ::getpid()}, {"outcome", "reused"}, {"proxy", proxy}});
      std::printf("%s\n", res->body.c_str());
      return 0;
    }
  }

  util::SpawnOptions spawn;
  spawn.argv = {self_path(), "serve", "--home",      home,
                "--account", account, "--directory", directory};
  spawn.stdout_mode = util::Stdio::Pipe;
  spawn.new_session = true;
  auto child = util::spawn(spawn);
  if (!child) die("cannot start server: " + child.error());
  auto line = read_line(child->stdout_fd, std::chrono::seconds(10));
  ::close(child->stdout_fd);
  if (!line) return bootstrap_failure(log, proxy, 4, "SERVER_START_FAILED");
  append_line(log, {{"pid", ::getpid()}, {"outcome", "started"}, {"proxy", proxy}});
  std::printf("%s\n", line->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: fake_zorvek_kernel bootstrap|serve|kernel --option value ...");
  const std::string mode = argv[1];
  const auto opts = options(argc, argv);
  if (mode == "bootstrap") return run_bootstrap(opts);
  if (mode == "serve") return run_server(opts);
  if (mode == "kernel") return run_kernel(opts);
  die("unknown mode " + mode);
}
