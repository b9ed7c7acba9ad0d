// A workbench sidecar stand-in. It reads its behaviour from "fake_sidecar_mode" in its working
// directory, one key=value per line:
//   report=<file>        write pid, process group, working directory and environment there
//   descendant=group     fork a child that sleeps in our process group
//   descendant=leave     fork a child that sleeps in a session (and group) of its own
//   ignore_term=1        ignore SIGTERM (the descendant too)
//   exit=<code>          exit at once with that status
//   listen=0             never listen; just sleep
//   health=<status>      status of GET /health (200); version=<status> of GET /version (200)
//   unhealthy_when=<file> GET /health answers 503 while that file exists
// Otherwise it serves /health and /version on 127.0.0.1 at $ZORVEK_SIDECAR_PORT.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <httplib.h>

extern char** environ;

namespace {
std::map<std::string, std::string> read_mode() {
  std::map<std::string, std::string> mode;
  std::ifstream in("fake_sidecar_mode");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) mode[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return mode;
}

void sleep_forever() {
  while (true) ::pause();
}
}  // namespace

int main() {
  auto mode = read_mode();
  if (mode["ignore_term"] == "1") ::signal(SIGTERM, SIG_IGN);
  if (!mode["report"].empty()) {
    std::ofstream out(mode["report"] + ".tmp");
    out << "pid=" << ::getpid() << "\n";
    out << "pgid=" << ::getpgrp() << "\n";
    out << "cwd=" << std::filesystem::current_path().string() << "\n";
    for (char** e = environ; *e != nullptr; ++e) out << "env:" << *e << "\n";
    out.close();
    std::filesystem::rename(mode["report"] + ".tmp", mode["report"]);
  }
  if (mode.contains("descendant")) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (mode["descendant"] == "leave") ::setsid();
      sleep_forever();
    }
    // Whole or not at all, like the report: a reader may look at any moment.
    if (!mode["report"].empty()) {
      const std::string path = mode["report"] + ".descendant";
      std::ofstream(path + ".tmp") << child << "\n";
      std::filesystem::rename(path + ".tmp", path);
    }
  }
  if (mode.contains("exit")) return std::atoi(mode["exit"].c_str());
  if (mode["listen"] == "0") sleep_forever();

  const char* port = std::getenv("ZORVEK_SIDECAR_PORT");
  if (port == nullptr) return 2;
  const int health = mode.contains("health") ? std::atoi(mode["health"].c_str()) : 200;
  const int version = mode.contains("version") ? std::atoi(mode["version"].c_str()) : 200;
  httplib::Server server;
  const std::string unhealthy_when = mode["unhealthy_when"];
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    res.status = !unhealthy_when.empty() && std::filesystem::exists(unhealthy_when) ? 503 : health;
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.Get("/version", [&](const httplib::Request&, httplib::Response& res) {
    res.status = version;
    res.set_content(R"({"version":"fake"})", "application/json");
  });
  server.listen("127.0.0.1", std::atoi(port));
  sleep_forever();
}
