// Waiting on what a test means, not for a fixed time: a condition polled until it holds or its
// limit passes (then the test fails with the name of what it waited for), and a process's end
// through its pidfd.
#pragma once
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

namespace test_support {

// A generous limit: waits end as soon as their condition holds, so only a real fault reaches it.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(30);

// Polls `condition` (every few milliseconds, backing off to 50 ms) until it returns true or
// `limit` passes. On the limit it records a test failure naming `what` and returns false.
template <typename Condition>
bool wait_until(std::string_view what, Condition&& condition,
                std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto step = std::chrono::milliseconds(2);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "timed out after " << limit.count() << " ms waiting for " << what;
      return false;
    }
    std::this_thread::sleep_for(step);
    if (step < std::chrono::milliseconds(50)) step *= 2;
  }
}

// True when no process has this pid any more. A zombie still has one: for a child of ours use
// wait_for_exit, which counts it as ended.
inline bool process_gone(pid_t pid) {
  if (pid <= 1) return true;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Waits until process `pid` (not necessarily our child) has ended, through its pidfd, which
// becomes readable at the end. Returns false (with a test failure naming `what`) at the limit.
// A zombie child of ours counts as ended.
// Whether process `pid` ends within `limit`, through its pidfd; no test failure either way.
// Nothing when no pidfd can be had for a process that still exists.
inline std::optional<bool> ends_within(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 1) return true;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH ? std::optional<bool>(true) : std::nullopt;
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0;
}

inline bool wait_for_exit(pid_t pid, std::string_view what,
                          std::chrono::milliseconds limit = kWaitLimit) {
  auto ended = ends_within(pid, limit);
  if (!ended) return wait_until(what, [&] { return process_gone(pid); }, limit);
  if (*ended) return true;
  ADD_FAILURE() << "timed out after " << limit.count() << " ms waiting for " << what;
  return false;
}

}  // namespace test_support
