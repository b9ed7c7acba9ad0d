// Shared pieces of the local-server tests: a brand, a temporary install with the fake server
// as the packaged program, and clean-up of the servers the fake started.
#pragma once
#include "support/wait.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "diagnostics/startup_diagnostics.h"
#include "server/zorvek_server/zorvek_server.h"
#include "support/temp_dir.h"
#include "util/process.h"

namespace zorvek_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline server::zorvek_server::BrandValues test_brand() {
  server::zorvek_server::BrandValues brand;
  brand.display_name = "Tevaro";
  brand.server_home_override_env = {"TEVARO_SERVER_HOME"};
  brand.data_home_name = ".tevaro-server";
  brand.foreign_home_env = {"ZORVEK_SERVER_HOME", "ZORVEK_HOME"};
  brand.endpoints = {"https://api.example.test", "https://gateway.example.test", std::nullopt};
  return brand;
}

// `depth` arrays nested around `inner`: answers deeper than 128 levels are refused unread, and
// 100000 levels overflow the stack of anything that copies or serialises the value.
inline std::string nested_arrays(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}
// A JSON object that is `record` (an object's text) with a member "pad" of `depth` nested
// arrays: the whole text nests depth + 1 levels.
inline std::string padded_record(std::string_view record, std::size_t depth) {
  std::string text(record);
  text.pop_back();
  return text + (text.size() > 1 ? "," : "") + "\"pad\":" + nested_arrays(depth) + "}";
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

inline std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

using TempDir = test_support::TempDir;

// resources/zorvek-server/{manifest.json, bin/zorvek-server -> fake} and a data home.
struct FakeInstall {
  TempDir dir;
  fs::path resources = dir.path() / "resources";
  fs::path home = dir.path() / "data";
  fs::path calls = dir.path() / "calls.jsonl";

  FakeInstall() {
    fs::create_directories(resources / "zorvek-server" / "bin");
    write_text(resources / "zorvek-server" / "manifest.json", "{}");
    fs::create_symlink(fs::path(TEVARO_FAKES_DIR) / "fake_zorvek_server",
                       resources / "zorvek-server" / "bin" / "zorvek-server");
  }
  ~FakeInstall() { stop_servers_under(home); }

  server::zorvek_server::ServerContext context(server::zorvek_server::Lifecycle& lifecycle) const {
    server::zorvek_server::ServerContext ctx;
    ctx.brand = test_brand();
    ctx.environment = {{"PATH", "/usr/bin:/bin"},
                       {"TEVARO_SERVER_HOME", home.string()},
                       {"ZORVEK_HOME", "/must/not/reach/the/server"},
                       {"FAKE_ZORVEK_CALLS", calls.string()},
                       {"FAKE_ZORVEK_IDLE_MS", "30000"}};
    ctx.user_home = (dir.path() / "user").string();
    ctx.resource_dir = resources.string();
    ctx.limits.deadline = std::chrono::milliseconds(5000);
    ctx.limits.reader_grace = std::chrono::milliseconds(300);
    ctx.lifecycle = &lifecycle;
    return ctx;
  }

  std::string profile(const std::string& account) const {
    return server::zorvek_server::profile_root(home.string(), account);
  }
  std::size_t bootstrap_calls() const { return read_lines(calls).size(); }

  // Alive and not a zombie waiting for a parent that does not reap.
  static bool running(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

  // Waits through the process's pidfd, which turns readable at its end; false at the limit.
  static bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    return test_support::ends_within(pid, limit).value_or(false);
  }

  // Asks every server the fake started under this data home to shut down; one that does not
  // go within a second is ended by its recorded pid (a process of this test's own making).
  static void stop_servers_under(const fs::path& home) {
    std::error_code ec;
    fs::path profiles = home / "profiles" / "prod";
    if (!fs::is_directory(profiles, ec)) return;
    for (const auto& entry : fs::directory_iterator(profiles, ec)) {
      Json record = Json::parse(read_text(entry.path() / "connection.json"), nullptr, false);
      if (!record.is_object()) continue;
      std::string base = record["server"]["baseUrl"];
      pid_t pid = record["server"]["pid"];
      int port = std::stoi(base.substr(base.rfind(':') + 1));
      httplib::Client client("127.0.0.1", port);
      client.set_connection_timeout(1, 0);
      client.Post("/zorvek-server/v1/shutdown",
                  {{"authorization", record["server"]["headers"]["authorization"]}}, "",
                  "application/json");
      ends_within(pid, std::chrono::seconds(1));
      // Only the fake's own process: a record may name a pid that now belongs to another.
      std::error_code exe_error;
      auto exe =
          fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", exe_error).filename().string();
      bool ours = !exe_error && (exe == "fake_zorvek_server" || exe == "zorvek-server" ||
                                 exe.starts_with("fake_zorvek"));
      if (ours && pid != ::getpid() && running(pid)) util::send_signal(pid, SIGKILL);
    }
  }
};

// The start-up diagnostics records this process wrote under a data home.
inline std::vector<Json> diagnostics_records(const fs::path& home) {
  std::vector<Json> out;
  for (const auto& line :
       read_lines(home / "logs" / startup_diagnostics::log_file_name(::getpid())))
    out.push_back(Json::parse(line));
  return out;
}

// A fake install with its own lifecycle statics, a context over both, and a runtime.
struct FakeServerTest : ::testing::Test {
  FakeInstall install;
  server::zorvek_server::Lifecycle lifecycle;
  server::zorvek_server::ServerContext ctx = install.context(lifecycle);
  framework::Runtime runtime{2, 4};
  std::vector<Json> diagnostics() const { return diagnostics_records(install.home); }
};

}  // namespace zorvek_test
