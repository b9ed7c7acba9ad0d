#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "util/fd.h"

extern char** environ;

namespace util {
namespace {
std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Owns the descriptors and spawn objects of one spawn attempt, so every early return cleans up.
struct SpawnResources {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actions_ready = false, attr_ready = false;
  util::Fd pipes[3][2];

  ~SpawnResources() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
  int take(int stream, int end) { return pipes[stream][end].release(); }
};

// Through syscall(2): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

ExitStatus decode_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signaled = true;
    out.signal = WTERMSIG(status);
  }
  return out;
}
}  // namespace

std::expected<Child, std::string> spawn(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty())
    return std::unexpected(std::string("no program to run"));
  SpawnResources res;
  if (int err = posix_spawn_file_actions_init(&res.actions))
    return std::unexpected(errno_text("spawn setup", err));
  res.actions_ready = true;
  if (int err = posix_spawnattr_init(&res.attr))
    return std::unexpected(errno_text("spawn setup", err));
  res.attr_ready = true;

  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int stream = 0; stream < 3; ++stream) {
    int err = 0;
    switch (modes[stream]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        err = posix_spawn_file_actions_addopen(&res.actions, stream, "/dev/null",
                                               stream == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe: {
        // Both ends close-on-exec from the start: no other child spawned meanwhile can inherit
        // them.
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe", errno));
        res.pipes[stream][0].reset(ends[0]);
        res.pipes[stream][1].reset(ends[1]);
        const int child_end = ends[stream == 0 ? 0 : 1];
        err = posix_spawn_file_actions_adddup2(&res.actions, child_end, stream);
        break;
      }
    }
    if (err) return std::unexpected(errno_text("spawn setup", err));
  }
  // Whatever else this process holds without close-on-exec (a library's descriptor) stays here.
  if (int err = posix_spawn_file_actions_addclosefrom_np(&res.actions, 3))
    return std::unexpected(errno_text("spawn setup", err));
  if (!options.cwd.empty()) {
    if (int err = posix_spawn_file_actions_addchdir_np(&res.actions, options.cwd.c_str()))
      return std::unexpected(errno_text("spawn setup", err));
  }

  // The child starts with default signal dispositions and nothing blocked, whatever we ignore.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&res.attr, &none);
  posix_spawnattr_setsigdefault(&res.attr, &all);
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;  // a session leader leads its own process group as well
  } else if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&res.attr, 0);
  }
  posix_spawnattr_setflags(&res.attr, flags);

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (options.env) {
    for (const auto& [k, v] : *options.env) {
      if (k.empty() || k.find('=') != std::string::npos)
        return std::unexpected("invalid environment variable name: " + k);
      env_storage.push_back(k + "=" + v);
    }
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the program is the given path, never looked up on PATH.
  if (int err = posix_spawn(&pid, argv[0], &res.actions, &res.attr, argv.data(), env))
    return std::unexpected(errno_text(("cannot start " + options.argv[0]).c_str(), err));

  Child child;
  child.pid = pid;
  if (modes[0] == Stdio::Pipe) child.stdin_fd = res.take(0, 1);
  if (modes[1] == Stdio::Pipe) child.stdout_fd = res.take(1, 0);
  if (modes[2] == Stdio::Pipe) child.stderr_fd = res.take(2, 0);
  return child;  // the child's ends are closed by res
}

std::expected<ExitStatus, std::string> wait_child(pid_t pid) {
  if (pid <= 0) return std::unexpected(std::string("invalid process id"));
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(errno_text("waitpid", errno));
  }
}

std::expected<std::optional<ExitStatus>, std::string> poll_child(pid_t pid) {
  if (pid <= 0) return std::unexpected(std::string("invalid process id"));
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode_status(status);
    if (r == 0) return std::optional<ExitStatus>();
    if (errno == EINTR) continue;
    return std::unexpected(errno_text("waitpid", errno));
  }
}

std::optional<ExitStatus> try_wait_child(pid_t pid) {
  auto r = poll_child(pid);
  return r ? *r : std::nullopt;
}

std::optional<ExitStatus> wait_child_for(pid_t pid, std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  const util::Fd pidfd(pid > 0 ? open_pidfd(pid) : -1);
  for (;;) {
    auto r = poll_child(pid);
    if (!r) return std::nullopt;
    if (*r) return *r;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd) {
      // Readable once the child has ended; an interrupted poll just goes round again.
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

bool send_signal(pid_t pid, int sig) {
  // 0, 1 and negative ids name our group, init or every process we may signal: never.
  if (pid <= 1) return false;
  return ::kill(pid, sig) == 0;
}

bool send_group_signal(pid_t pgid, int sig) {
  // Our own group holds this process (and whoever started it): children have groups of their own.
  if (pgid <= 1 || pgid == ::getpgrp()) return false;
  return ::killpg(pgid, sig) == 0;
}

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}
}  // namespace util
