// Reading the process table from /proc against running `ps -axo pid=,ppid=`, with 1000 sleeping
// children of our own in the table. Prints one line per figure (medians, microseconds).
// The children are ended by their pids and reaped at the end.
#include <sys/resource.h>
#include <unistd.h>
#include "bench_support.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "server/processes/owned_process_tree.h"
#include "server/processes/process_identity.h"
#include "util/process.h"

namespace {

constexpr int kChildren = 1000;

double cpu_us(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

using bench::median_us;

std::size_t run_ps(std::vector<std::string> argv) {
  util::SpawnOptions options;
  options.argv = std::move(argv);
  options.stdout_mode = util::Stdio::Pipe;
  auto child = util::spawn(options);
  if (!child) {
    std::fprintf(stderr, "cannot run ps: %s\n", child.error().c_str());
    return 0;
  }
  std::size_t lines = 0;
  char buffer[65536];
  for (ssize_t n; (n = ::read(child->stdout_fd, buffer, sizeof buffer)) > 0;)
    lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
  ::close(child->stdout_fd);
  util::wait_child(child->pid);
  return lines;
}

}  // namespace

int main() {
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    util::SpawnOptions options;
    options.argv = {"/bin/sleep", "600"};
    auto child = util::spawn(options);
    if (!child) {
      std::fprintf(stderr, "spawn failed after %d children: %s\n", i, child.error().c_str());
      break;
    }
    children.push_back(child->pid);
  }
  const auto self = static_cast<std::uint32_t>(::getpid());

  // Wall time, and processor time (all threads; for ps its own), which a loaded machine
  // distorts less.
  std::size_t rows = 0;
  constexpr int kWalks = 50, kPsRuns = 20;
  double cpu_before = cpu_us(RUSAGE_SELF);
  const double walk =
      median_us(kWalks, [&] { rows = server::processes::list_process_table().value().size(); });
  const double walk_cpu = (cpu_us(RUSAGE_SELF) - cpu_before) / kWalks;
  std::size_t ps_rows = 0;
  cpu_before = cpu_us(RUSAGE_CHILDREN);
  const double ps = median_us(kPsRuns, [&] {
    ps_rows = run_ps({"/usr/bin/ps", "-axo", "pid=,ppid="});
  });
  const double ps_cpu = (cpu_us(RUSAGE_CHILDREN) - cpu_before) / kPsRuns;
  std::size_t captured = 0;
  const double tree = median_us(
      10, [&] { captured = server::processes::capture_owned_process_tree(self).value().size(); });
  const double one = median_us(2000, [&, i = 0]() mutable {
    (void)server::processes::capture_process_identity(
        static_cast<std::uint32_t>(children[i++ % children.size()]));
  });
  // What one capture cost when the command line came from a ps run per process.
  const double ps_one = median_us(kPsRuns, [&] {
    run_ps({"/usr/bin/ps", "-ww", "-p", std::to_string(children.front()), "-o", "command="});
  });

  std::printf("process_table_walk_us %.1f (%zu processes)\n", walk, rows);
  std::printf("ps_axo_pid_ppid_us %.1f (%zu lines)\n", ps, ps_rows);
  std::printf("walk_speedup_vs_ps %.1fx\n", ps / walk);
  std::printf("process_table_walk_cpu_us %.1f (mean, all threads)\n", walk_cpu);
  std::printf("ps_axo_pid_ppid_cpu_us %.1f (mean)\n", ps_cpu);
  std::printf("identity_capture_us %.2f (one process)\n", one);
  std::printf("ps_one_command_line_us %.1f (ps -ww -p PID -o command=)\n", ps_one);
  std::printf("identity_capture_speedup_vs_ps %.0fx\n", ps_one / one);
  std::printf("owned_tree_capture_us %.1f (%zu descendants: two walks and one capture each)\n",
              tree, captured);

  for (pid_t pid : children) util::send_signal(pid, SIGKILL);
  for (pid_t pid : children) util::wait_child(pid);
  return 0;
}
