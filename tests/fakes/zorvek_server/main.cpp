// A stand-in for the packaged local server. Installed by tests at
// "<resources>/zorvek-server/bin/zorvek-server".
//
// `bootstrap ... --account A --home H --directory D` starts (or reuses) a long-running server
// for the account in its own session with its standard streams closed, writes connection.json
// and owner-capabilities.json into the account's profile root, prints the connection record
// and exits 0. The server answers on 127.0.0.1:
//   GET  /zorvek-server/v1/connection            the current record
//   POST /zorvek-server/v1/engine/restart        200 with a ready record (or the control file)
//   POST|DELETE /zorvek-server/v1/identity       204 (or the control file's identityStatus)
//   GET  /zorvek-server/v1/service-config        {"status":"ready","memory_base_url":...}
//   POST /zorvek-server/v1/shutdown              202, then it exits
//   POST /_host/v1/service-credential[/reject]   credentials, with the host token
//   GET  /api/session/active                     the kernel's {"data":{}}
// Every request must carry the matching authorization header.
//
// The bootstrap child's behaviour comes from the environment:
//   FAKE_ZORVEK_MODE       ok (default) | exit | signal | hang | print | hold-pipe
//   FAKE_ZORVEK_EXIT_CODE  exit status for exit/print (3 / 0)
//   FAKE_ZORVEK_SIGNAL     signal for signal mode (9)
//   FAKE_ZORVEK_OUTPUT     text printed by exit/print modes
//   FAKE_ZORVEK_READINESS  ready (default) | not-ready | no-kernel | <error code>
//   FAKE_ZORVEK_PAD_TO     pad what is printed with spaces to this many bytes
//   FAKE_ZORVEK_DELAY_MS   wait this long before printing the record
//   FAKE_ZORVEK_ACCOUNT    print a record for this account instead of --account
//   FAKE_ZORVEK_CALLS      append one JSON line per bootstrap call: argv, env, open fds,
//                          start time (startMs, Unix milliseconds)
//   FAKE_ZORVEK_IDLE_MS    the server exits after this long without requests (120000)
// The server reads "<profile>/fake-control.json" on each request: identityStatus for the
// identity requests; restartStatus and restartBody to answer the engine restart instead of
// restarting; serviceConfigStatus and serviceConfigBody to answer service-config instead, or
// memoryBaseUrl for the memory URL it names; delayMs to hold those answers back.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/zorvek_server/connection.h"
#include "server/zorvek_server/zorvek_server.h"
#include "util/atomic_file.h"
#include "util/crypto.h"
#include "util/hex.h"
#include "util/random.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using server::zorvek_server::BootstrapConnection;

namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

std::string random_hex(std::size_t bytes) {
  return util::hex_encode_lower(util::random_bytes_checked(bytes).value());
}

std::string sha256_hex(const std::string& text) {
  return util::hex_encode_lower(util::sha256(text));
}

struct Args {
  std::map<std::string, std::string> options;  // "--account" -> value
  std::vector<std::string> argv;
};

Args parse_args(int argc, char** argv) {
  Args args;
  for (int i = 0; i < argc; ++i) args.argv.push_back(argv[i]);
  for (int i = 2; i + 1 < argc; ++i) {
    std::string key = argv[i];
    if (key.starts_with("--") && key != "--json") args.options[key] = argv[++i];
  }
  return args;
}

std::vector<int> open_fds() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

void log_call(const Args& args) {
  std::string path = env_or("FAKE_ZORVEK_CALLS", "");
  if (path.empty()) return;
  Json env = Json::object();
  for (const char* name :
       {"ZORVEK_DIAGNOSTICS_DIR", "ZORVEK_HOME", "ZORVEK_SERVER_HOME", "TEVARO_SERVER_HOME"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  Json line = {{"argv", args.argv}, {"env", env}, {"fds", open_fds()}, {"startMs", now_ms}};
  std::ofstream(path, std::ios::app) << line.dump() << "\n";
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// ---- the long-running server ----------------------------------------------------------------

server::zorvek_server::TextMap readiness_for(const std::string& mode) {
  if (mode == "ready" || mode == "no-kernel")
    return {{"native", "ready"}, {"location", "ready"}, {"plugin", "active"}};
  if (mode == "not-ready")
    return {{"native", "ready"}, {"location", "ready"}, {"plugin", "starting"}};
  return {{"native", "ready"}, {"location", "ready"}, {"plugin", "failed"}, {"error", mode}};
}

class FakeServer {
 public:
  FakeServer(std::string profile, std::string account, std::string directory, std::string readiness)
      : profile_(std::move(profile)),
        account_(std::move(account)),
        directory_(std::move(directory)),
        readiness_mode_(std::move(readiness)) {}

  // Binds, writes the profile files and answers the record to print.
  std::optional<std::string> start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return std::nullopt;
    server_token_ = random_hex(24);
    kernel_token_ = random_hex(24);
    host_token_ = random_hex(24);
    instance_id_ = "srv-" + random_hex(8);
    access_token_ = "at-" + random_hex(16);
    record_ = make_record(readiness_for(readiness_mode_));
    routes();
    if (!write_files()) return std::nullopt;
    return server::zorvek_server::connection_to_json(record_).dump();
  }

  void run() {
    std::thread([this] { watchdog(); }).detach();
    server_.listen_after_bind();
  }

 private:
  BootstrapConnection make_record(server::zorvek_server::TextMap readiness) {
    BootstrapConnection r;
    r.protocol_version = 1;
    r.profile = {"profile-" + random_hex(4), "prod", account_, "1"};
    r.location = {{"directory", directory_}};
    // No trailing "/": clients append their paths to the base as it stands.
    std::string base = "http://127.0.0.1:" + std::to_string(port_);
    r.server = {base,
                {{"authorization", "Bearer " + server_token_}},
                instance_id_,
                static_cast<std::uint32_t>(::getpid()),
                "fake"};
    if (readiness_mode_ != "no-kernel") r.kernel = make_kernel();
    r.readiness = std::move(readiness);
    return r;
  }

  server::zorvek_server::LocalConnection make_kernel() {
    return {"http://127.0.0.1:" + std::to_string(port_),
            {{"authorization", "Bearer " + kernel_token_}},
            "kernel-" + random_hex(6),
            static_cast<std::uint32_t>(::getpid()),
            "2.2.7"};
  }

  bool write_files() {
    std::lock_guard lock(mutex_);
    Json caps = {{"protocolVersion", 1}, {"instanceId", instance_id_}, {"hostToken", host_token_}};
    return util::atomic_write((fs::path(profile_) / "owner-capabilities.json").string(),
                              caps.dump()) &&
           util::atomic_write((fs::path(profile_) / "connection.json").string(),
                              server::zorvek_server::connection_to_json(record_).dump());
  }

  // The test's control file; its delayMs holds the identity and restart answers back.
  Json control() {
    auto text = util::read_file((fs::path(profile_) / "fake-control.json").string());
    if (!text) return Json::object();
    Json value = Json::parse(*text, nullptr, false);
    if (!value.is_object()) return Json::object();
    // A slow server: the delay itself is what the tests that set it are about.
    if (int delay = value.value("delayMs", 0); delay > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return value;
  }

  bool authorized(const httplib::Request& req, httplib::Response& res, const std::string& token) {
    last_request_ = std::chrono::steady_clock::now().time_since_epoch().count();
    if (req.get_header_value("authorization") == "Bearer " + token) return true;
    res.status = 401;
    res.set_content(R"({"error":{"code":"UNAUTHORIZED"}})", "application/json");
    return false;
  }

  Json credential() {
    return {{"accessToken", access_token_}, {"deviceSessionId", "device-" + instance_id_}};
  }

  void routes() {
    server_.Get("/zorvek-server/v1/connection", [this](const auto& req, auto& res) {
      if (!authorized(req, res, server_token_)) return;
      std::lock_guard lock(mutex_);
      res.set_content(server::zorvek_server::connection_to_json(record_).dump(),
                      "application/json");
    });
    server_.Post("/zorvek-server/v1/engine/restart", [this](const auto& req, auto& res) {
      if (!authorized(req, res, server_token_)) return;
      Json c = control();
      if (c.contains("restartStatus") || c.contains("restartBody")) {
        res.status = c.value("restartStatus", 200);
        res.set_content(c.value("restartBody", std::string()), "application/json");
        return;
      }
      {
        std::lock_guard lock(mutex_);
        record_.readiness = readiness_for("ready");
        if (!record_.kernel) record_.kernel = make_kernel();
      }
      write_files();
      std::lock_guard lock(mutex_);
      res.set_content(server::zorvek_server::connection_to_json(record_).dump(),
                      "application/json");
    });
    auto identity = [this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req, res, server_token_)) return;
      if (req.method == "POST") {
        Json session = Json::parse(req.body, nullptr, false);
        if (!session.is_object() || session.value("accountId", std::string()) != account_) {
          res.status = 400;
          return;
        }
      }
      res.status = control().value("identityStatus", 204);
    };
    server_.Post("/zorvek-server/v1/identity", identity);
    server_.Delete("/zorvek-server/v1/identity", identity);
    server_.Get("/zorvek-server/v1/service-config", [this](const auto& req, auto& res) {
      if (!authorized(req, res, server_token_)) return;
      Json c = control();
      if (c.contains("serviceConfigStatus") || c.contains("serviceConfigBody")) {
        res.status = c.value("serviceConfigStatus", 200);
        res.set_content(c.value("serviceConfigBody", std::string()), "application/json");
        return;
      }
      Json config = {{"status", "ready"},
                     {"memory_base_url",
                      c.value("memoryBaseUrl", "http://127.0.0.1:" + std::to_string(port_) + "/")}};
      res.set_content(config.dump(), "application/json");
    });
    server_.Post("/zorvek-server/v1/shutdown", [this](const auto& req, auto& res) {
      if (!authorized(req, res, server_token_)) return;
      res.status = 202;
      std::error_code ec;
      fs::remove(fs::path(profile_) / "connection.json", ec);
      fs::remove(fs::path(profile_) / "owner-capabilities.json", ec);
      std::thread([this] {
        // Exits shortly after answering, as the real server does: the 202 goes out first.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        server_.stop();
      }).detach();
    });
    server_.Post("/_host/v1/service-credential", [this](const auto& req, auto& res) {
      if (!authorized(req, res, host_token_)) return;
      std::lock_guard lock(mutex_);
      res.set_content(credential().dump(), "application/json");
    });
    server_.Post("/_host/v1/service-credential/reject", [this](const auto& req, auto& res) {
      if (!authorized(req, res, host_token_)) return;
      Json body = Json::parse(req.body, nullptr, false);
      std::lock_guard lock(mutex_);
      if (!body.is_object() ||
          body.value("tokenHash", std::string()) != sha256_hex(access_token_)) {
        res.status = 409;
        res.set_content(R"({"error":{"code":"TOKEN_NOT_CURRENT"}})", "application/json");
        return;
      }
      access_token_ = "at-" + random_hex(16);
      res.set_content(credential().dump(), "application/json");
    });
    server_.Get("/api/session/active", [this](const auto& req, auto& res) {
      if (!authorized(req, res, kernel_token_)) return;
      res.set_content(R"({"data":{}})", "application/json");
    });
  }

  void watchdog() {
    const auto idle =
        std::chrono::milliseconds(std::atoll(env_or("FAKE_ZORVEK_IDLE_MS", "120000").c_str()));
    last_request_ = std::chrono::steady_clock::now().time_since_epoch().count();
    for (;;) {
      // The idle time-out is a matter of time: looked at ten times a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto last = std::chrono::steady_clock::time_point(
          std::chrono::steady_clock::duration(last_request_.load()));
      if (std::chrono::steady_clock::now() - last > idle) {
        server_.stop();
        return;
      }
    }
  }

  httplib::Server server_;
  std::mutex mutex_;
  std::string profile_, account_, directory_, readiness_mode_;
  int port_ = 0;
  std::string server_token_, kernel_token_, host_token_, instance_id_, access_token_;
  BootstrapConnection record_;
  std::atomic<std::chrono::steady_clock::rep> last_request_{0};
};

// The record of a server that is already running for this profile, if it still answers.
std::optional<std::string> running_record(const std::string& profile) {
  auto text = util::read_file((fs::path(profile) / "connection.json").string());
  if (!text) return std::nullopt;
  auto record = server::zorvek_server::decode_connection(*text);
  if (!record) return std::nullopt;
  auto url = record->server.base_url;  // http://127.0.0.1:<port>
  auto colon = url.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  int port = std::atoi(url.c_str() + colon + 1);
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(2, 0);
  auto res = client.Get("/zorvek-server/v1/connection",
                        {{"authorization", record->server.headers["authorization"]}});
  if (!res || res->status != 200) return std::nullopt;
  return res->body;
}

// Starts a server in its own session and answers its record, read from a pipe.
std::optional<std::string> start_server(const std::string& profile, const std::string& account,
                                        const std::string& directory, bool hold_stdout) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(ready[0]);
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    if (!hold_stdout) ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
    FakeServer server(profile, account, directory, env_or("FAKE_ZORVEK_READINESS", "ready"));
    auto record = server.start();
    write_all(ready[1], record.value_or(""));
    ::close(ready[1]);
    if (!record) ::_exit(1);
    server.run();
    ::_exit(0);
  }
  ::close(ready[1]);
  std::string record;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(ready[0], buf, sizeof buf)) > 0)
    record.append(buf, static_cast<std::size_t>(n));
  ::close(ready[0]);
  if (record.empty()) return std::nullopt;
  return record;
}

int bootstrap(const Args& args) {
  log_call(args);
  const std::string mode = env_or("FAKE_ZORVEK_MODE", "ok");
  const int exit_code =
      std::atoi(env_or("FAKE_ZORVEK_EXIT_CODE", mode == "exit" ? "3" : "0").c_str());
  const std::size_t pad_to = std::strtoull(env_or("FAKE_ZORVEK_PAD_TO", "0").c_str(), nullptr, 10);
  auto padded = [&](std::string text) {
    if (pad_to > text.size()) text.append(pad_to - text.size(), ' ');
    return text;
  };
  if (mode == "exit" || mode == "print") {
    write_all(1, padded(env_or("FAKE_ZORVEK_OUTPUT", "")));
    return exit_code;
  }
  if (mode == "signal") {
    ::raise(std::atoi(env_or("FAKE_ZORVEK_SIGNAL", "9").c_str()));
    return 1;
  }
  if (mode == "hang") {
    for (;;) ::pause();
  }

  auto option = [&](const char* key) {
    auto it = args.options.find(key);
    return it == args.options.end() ? std::string() : it->second;
  };
  const std::string account = option("--account"), home = option("--home");
  if (account.empty() || home.empty() || option("--directory").empty()) {
    write_all(1, R"({"error":{"code":"INVALID_BOOTSTRAP_ARGUMENTS"}})");
    return 2;
  }
  const std::string profile = server::zorvek_server::profile_root(home, account);
  std::error_code ec;
  fs::create_directories(profile, ec);
  ::chmod(profile.c_str(), 0700);

  auto record = running_record(profile);
  if (!record) record = start_server(profile, account, option("--directory"), mode == "hold-pipe");
  if (!record) {
    write_all(1, R"({"error":{"code":"SERVER_START_FAILED"}})");
    return 4;
  }
  std::string printed = *record;
  if (std::string other = env_or("FAKE_ZORVEK_ACCOUNT", ""); !other.empty()) {
    Json j = Json::parse(printed);
    j["profile"]["accountId"] = other;
    printed = j.dump();
  }
  // A slow bootstrap: the delay is what the tests that set it are about.
  if (auto delay = std::atoi(env_or("FAKE_ZORVEK_DELAY_MS", "0").c_str()); delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  write_all(1, padded(printed));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::string(argv[1]) == "bootstrap") return bootstrap(parse_args(argc, argv));
  std::cerr << "usage: zorvek-server bootstrap --json ... --account A --home H --directory D\n";
  return 64;
}
