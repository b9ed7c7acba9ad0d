// Child processes: posix_spawn with argument vectors only (never a shell string), every
// inherited descriptor close-on-exec, the child in its own process group, standard streams to
// /dev/null or a pipe. Signals go through kill(2)/killpg(2) only, and never to pid 0 or 1.
#pragma once
#include <sys/types.h>
#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace util {
enum class Stdio { Null, Pipe, Inherit };
struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path; no search path lookup
  std::optional<std::map<std::string, std::string>> env;  // none: inherit
  std::string cwd;
  Stdio stdin_mode = Stdio::Null, stdout_mode = Stdio::Null, stderr_mode = Stdio::Null;
  bool new_process_group = true;
  bool new_session = false;  // setsid: detached from our terminal and group
};
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;  // -1 unless piped; close-on-exec
};
std::expected<Child, std::string> spawn(const SpawnOptions& options);

struct ExitStatus {
  bool exited = false;  // normal exit: code holds the status
  int code = 0;
  bool signaled = false;
  int signal = 0;
};
// Waits for the child; with a time-out, nothing when it is still running at the deadline.
std::expected<ExitStatus, std::string> wait_child(pid_t pid);
std::optional<ExitStatus> wait_child_for(pid_t pid, std::chrono::milliseconds timeout);
std::optional<ExitStatus> try_wait_child(pid_t pid);
// Non-blocking: the status once the child has ended, nothing while it runs, or the error
// (for example a pid that is not our child) — which try_wait_child cannot tell from running.
std::expected<std::optional<ExitStatus>, std::string> poll_child(pid_t pid);

// Refuses pid <= 1 (and, for groups, our own group) without signalling anything. Returns false
// when the signal could not be sent (ESRCH included).
bool send_signal(pid_t pid, int sig);
bool send_group_signal(pid_t pgid, int sig);

// The current environment as a map.
std::map<std::string, std::string> current_environment();
}  // namespace util
