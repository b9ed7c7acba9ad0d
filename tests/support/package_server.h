// Runs fake_package_server over TLS for one test: a test CA for `host`, the package bytes in a
// temporary file, and the HTTP client's test-only settings mapping host:port to 127.0.0.1 and
// trusting the CA. The settings are cleared and the server ended with the object.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "util/http_client.h"
#include "util/process.h"

namespace test_support {

class FakePackageServer {
 public:
  FakePackageServer(const std::string& host, const std::string& package,
                    std::chrono::milliseconds stall)
      : host_(host), ca_(host) {
    std::ofstream(dir_ / "package.zip", std::ios::binary) << package;
    util::SpawnOptions options;
    options.argv = {std::string(TEVARO_FAKES_DIR) + "/fake_package_server",
                    "--cert",
                    ca_.cert_file(),
                    "--key",
                    ca_.key_file(),
                    "--host",
                    host,
                    "--package",
                    (dir_ / "package.zip").string(),
                    "--log",
                    (dir_ / "requests.log").string(),
                    "--stall-ms",
                    std::to_string(stall.count())};
    options.stdin_mode = util::Stdio::Pipe;
    options.stdout_mode = util::Stdio::Pipe;
    options.stderr_mode = util::Stdio::Inherit;
    auto child = util::spawn(options);
    if (!child) std::abort();
    child_ = *child;
    std::string line;
    char c;
    while (::read(child_.stdout_fd, &c, 1) == 1 && c != '\n') line += c;
    port_ = std::atoi(line.c_str());
    util::set_http_test_overrides({.resolve = {{host + ":" + std::to_string(port_), "127.0.0.1"}},
                                   .extra_ca_file = ca_.ca_file()});
  }
  ~FakePackageServer() {
    util::set_http_test_overrides({});
    if (child_.stdin_fd >= 0) ::close(child_.stdin_fd);  // the fake ends when its input closes
    if (!util::wait_child_for(child_.pid, std::chrono::seconds(10))) {
      util::send_signal(child_.pid, SIGKILL);
      (void)util::wait_child(child_.pid);
    }
    if (child_.stdout_fd >= 0) ::close(child_.stdout_fd);
  }
  FakePackageServer(const FakePackageServer&) = delete;
  FakePackageServer& operator=(const FakePackageServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "https://" + host_ + ":" + std::to_string(port_) + path;
  }
  // "<method> <path>" per request served so far.
  std::string requests() const {
    std::ifstream in(dir_ / "requests.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

 private:
  std::string host_;
  TestCa ca_;
  TempDir temp_{"tevaro-packages"};
  std::filesystem::path dir_ = temp_.path();
  util::Child child_;
  int port_ = 0;
};

}  // namespace test_support
