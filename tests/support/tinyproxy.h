// A real HTTP proxy on loopback for one test: tinyproxy (Debian's) in the foreground on a free
// port, logging every request it is asked for, ended with the object. Tests point the proxy
// variables at it and look for the requests that must have gone through it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <signal.h>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace test_support {

class TinyProxy {
 public:
  static constexpr const char* kProgram = "/usr/bin/tinyproxy";

  TinyProxy() {
    port_ = free_port();
    if (port_ <= 0) return;
    std::ofstream(dir_ / "tinyproxy.conf")
        << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n"
        << "Allow 127.0.0.1\nLogLevel Connect\nLogFile \"" << (dir_ / "tinyproxy.log").string()
        << "\"\n";
    child_.emplace(spawn({kProgram, "-d", "-c", (dir_ / "tinyproxy.conf").string()}));
    if (!child_->valid()) return;
    ready_ = wait_until("tinyproxy to listen on 127.0.0.1:" + std::to_string(port_),
                        [this] { return accepts(); });
  }
  ~TinyProxy() {
    if (child_) child_->stop();
  }
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  static bool installed() { return ::access(kProgram, X_OK) == 0; }
  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Its log so far: a "Request (file descriptor N): <request line>" per request.
  std::string log() const {
    std::ifstream in(dir_ / "tinyproxy.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  bool saw(const std::string& request_line_start) const {
    return log().find("): " + request_line_start) != std::string::npos;
  }

 private:
  static int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
  }
  bool accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  TempDir temp_{"tevaro-tinyproxy"};
  std::filesystem::path dir_ = temp_.path();
  int port_ = 0;
  std::optional<Child> child_;
  bool ready_ = false;
};

// Sets the proxy variables of this process for one scope (libcurl reads them per request) and
// restores what was there.
class ScopedProxyEnv {
 public:
  explicit ScopedProxyEnv(const std::string& proxy_url) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      saved_[index(name)] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(name);
    }
    ::setenv("http_proxy", proxy_url.c_str(), 1);
    ::setenv("https_proxy", proxy_url.c_str(), 1);
  }
  ~ScopedProxyEnv() {
    for (const char* name : kNames) {
      const auto& old = saved_[index(name)];
      if (old)
        ::setenv(name, old->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  ScopedProxyEnv(const ScopedProxyEnv&) = delete;
  ScopedProxyEnv& operator=(const ScopedProxyEnv&) = delete;

 private:
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  static std::size_t index(const char* name) {
    for (std::size_t i = 0; i < std::size(kNames); ++i)
      if (std::string_view(kNames[i]) == name) return i;
    return 0;
  }
  std::optional<std::string> saved_[std::size(kNames)];
};

}  // namespace test_support
