// Replacing the running process image with another program in place: the same pid, so the
// single-instance bus name is given up and taken again by the new image instead of turning the
// new program into an activation of the old one. Before the exec the calling thread's signal
// mask is emptied, every disposition is back to its default and every descriptor from 3 up is
// close-on-exec.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform::self_exec {

// The running process's argv, from /proc/self/cmdline (empty when unreadable).
std::vector<std::string> current_argv();

// Execs `program` with `argv` and the current environment. Never returns: when the exec fails,
// `on_failure` gets the reason (to log and flush it) and the process exits with `exit_code`.
[[noreturn]] void exec_in_place(const std::string& program, const std::vector<std::string>& argv,
                                const std::function<void(const std::string& reason)>& on_failure,
                                int exit_code = 70);

}  // namespace platform::self_exec
