// Restarts itself in place from a second thread with descriptors open, signals blocked and
// ignored, then reports from the second image what it inherited: pid, argv, descriptors from 3
// up, the blocked and ignored signal masks. argv: <report file> [more args...].
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/self_exec.h"

namespace {

std::string status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) {
      auto value = line.substr(name.size() + 1);
      return value.substr(value.find_first_not_of(" \t"));
    }
  return "?";
}

std::string open_descriptors() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return "?";
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd >= 3 && fd != own) out += (out.empty() ? "" : ",") + std::to_string(fd);
  }
  ::closedir(dir);
  return out;
}

void on_hup(int) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::getenv("FAKE_SELF_RESTART_SECOND")) {
    const std::string descriptors = open_descriptors();  // before the report opens one
    std::ofstream report(argv[1], std::ios::app);
    report << "second_pid=" << ::getpid() << "\n";
    std::string joined;
    for (int i = 0; i < argc; ++i) joined += (i ? "|" : "") + std::string(argv[i]);
    report << "argv=" << joined << "\n";
    report << "fds=" << descriptors << "\n";
    report << "sigblk=" << status_field("SigBlk") << "\n";
    report << "sigign=" << status_field("SigIgn") << "\n";
    return 0;
  }
  std::ofstream(argv[1], std::ios::app) << "first_pid=" << ::getpid() << "\n";
  ::setenv("FAKE_SELF_RESTART_SECOND", "1", 1);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 3;
  if (::open("/dev/null", O_RDONLY) < 0) return 3;
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);  // the thread below inherits it
  ::signal(SIGUSR2, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, on_hup);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 3;
  self[n] = '\0';
  std::thread restarter([program = std::string(self)] {
    platform::self_exec::exec_in_place(program, platform::self_exec::current_argv(), nullptr, 9);
  });
  restarter.join();
  return 4;
}
