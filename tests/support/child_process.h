// Child processes of a test's own, always ended by pid and reaped.
#pragma once
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "util/process.h"

namespace test_support {

// A child we started; killed by its pid and reaped when it goes out of scope.
class Child {
 public:
  Child() = default;
  explicit Child(util::Child child) : child_(child) {}
  Child(Child&& other) noexcept : child_(other.child_) { other.child_ = {}; }
  Child& operator=(Child&&) = delete;
  ~Child() { stop(); }
  pid_t pid() const { return child_.pid; }
  std::uint32_t upid() const { return static_cast<std::uint32_t>(child_.pid); }
  bool valid() const { return child_.pid > 1; }

  // One line of the child's standard output, or nothing at the deadline or end of output.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || child_.stdout_fd < 0) return std::nullopt;
      pollfd p{child_.stdout_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(child_.stdout_fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Ends the child (SIGKILL, by pid) and reaps it.
  void stop() {
    if (child_.pid > 1) {
      util::send_signal(child_.pid, SIGKILL);
      util::wait_child(child_.pid);
    }
    for (int fd : {child_.stdin_fd, child_.stdout_fd, child_.stderr_fd})
      if (fd >= 0) ::close(fd);
    child_ = {};
  }
  // Signals the child without reaping it: it stays a zombie until reap().
  void kill_without_reaping() { util::send_signal(child_.pid, SIGKILL); }
  void reap() {
    util::wait_child(child_.pid);
    child_.pid = -1;
  }

 private:
  util::Child child_;
  std::string buffer_;
};

inline Child spawn(std::vector<std::string> argv, bool pipe_stdout = false) {
  util::SpawnOptions options;
  options.argv = std::move(argv);
  options.stdout_mode = pipe_stdout ? util::Stdio::Pipe : util::Stdio::Null;
  options.stderr_mode = util::Stdio::Inherit;
  auto child = util::spawn(options);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
  return child ? Child(*child) : Child();
}

inline Child spawn_sleeper() { return spawn({"/bin/sleep", "300"}); }

inline std::string fake_runtime() { return std::string(TEVARO_FAKES_DIR) + "/fake_local_runtime"; }

}  // namespace test_support
