/*
 * Restarts the process as another program by stripping inherited state and then calling execv.
 * Signals are reset first, then descriptors are marked, and only then does the exec run. Neither
 * step is undone when the exec fails, so the failure callback runs with default signal handling,
 * though its descriptors are still open. The argument list read from /proc has the shape the exec
 * takes as its argv.
 */
#include "platform/self_exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "util/decimal.h"
#include "util/fd.h"

namespace platform::self_exec {
namespace {

void reset_signals() {
  sigset_t empty;
  sigemptyset(&empty);
  ::pthread_sigmask(SIG_SETMASK, &empty, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // SIGKILL and SIGSTOP are skipped because their dispositions cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (::sigaction(sig, &dfl, nullptr) == 0) continue;
    // The C library refuses the numbers it keeps for itself; an ignored one would survive the exec.
    struct {
      // This is the field layout the raw system call reads, which differs from the C library's
      // struct sigaction.
      void* handler;
      unsigned long flags;
      void* restorer;
      unsigned long mask;
    } kernel_dfl{nullptr, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, sig, &kernel_dfl, nullptr, sizeof kernel_dfl.mask);
  }
}

// close_range where the kernel has it, else one fcntl per open descriptor.
void mark_close_on_exec() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  auto dir = util::DirStream::open("/proc/self/fd");
  if (!dir) {
    const long max = ::sysconf(_SC_OPEN_MAX);
    // Numbers that are not open just make fcntl fail, which is harmless; 1024 stands in when
    // sysconf gives no limit.
    for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return;
  }
  const int own = dir->fd();
  while (const dirent* entry = dir->next()) {
    // "." and ".." read as 0, like any name that is no descriptor.
    const int fd =
        static_cast<int>(util::decimal::parse(entry->d_name, {.max = INT_MAX}).value_or(0));
    // Descriptors 0 to 2 stay open across the exec, and the one this walk itself reads from is
    // passed over.
    if (fd >= 3 && fd != own) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
}

}  // namespace

std::vector<std::string> current_argv() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  // Each argument ends in a NUL, so "a", NUL, NUL, "b", NUL gives "a", "" and "b": empty arguments
  // are kept.
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\0', start);
    argv.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return argv;
}

void exec_in_place(const std::string& program, const std::vector<std::string>& argv,
                   const std::function<void(const std::string& reason)>& on_failure,
                   int exit_code) {
  std::vector<char*> args;
  // The pointers borrow the caller's strings, which must stay unchanged until execv has copied
  // them.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  if (args.empty()) args.push_back(const_cast<char*>(program.c_str()));
  args.push_back(nullptr);
  reset_signals();
  mark_close_on_exec();
  ::execv(program.c_str(), args.data());
  const std::string reason = "exec " + program + ": " + std::strerror(errno);
  if (on_failure) {
    // An exception leaving the callback would skip the _exit below, so it is swallowed here.
    try {
      on_failure(reason);
    } catch (...) {
    }
  }
  // Other threads still run: no destructors, no atexit handlers.
  ::_exit(exit_code);
}

}  // namespace platform::self_exec
