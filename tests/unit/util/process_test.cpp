/*
 * Starts real child processes and watches their output, exit status, descriptors, groups and
 * signals. Most tests build spawn options, spawn, read the pipes to their end and then wait, in
 * that order. Every child has to be reaped by the test that started it, and pipe ends handed back
 * by spawn belong to the caller.
 */
#include "util/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <csignal>

namespace {
using namespace std::chrono_literals;

// Takes ownership of the descriptor and closes it. An interrupted read is retried; any other error
// ends the output just as end of file does.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

util::SpawnOptions sh(const std::string& script) {
  util::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

// Runs the child to its end; the output of a piped stdout comes back with the status.
std::pair<util::ExitStatus, std::string> run(util::SpawnOptions o) {
  o.stdout_mode = util::Stdio::Pipe;
  auto child = util::spawn(o);
  EXPECT_TRUE(child.has_value()) << child.error();
  if (!child) return {};
  // Read first, wait second: a child that fills the pipe blocks until someone reads, so waiting
  // first could hang both sides.
  std::string out = read_all(child->stdout_fd);
  auto status = util::wait_child(child->pid);
  EXPECT_TRUE(status.has_value());
  return {status.value_or(util::ExitStatus{}), out};
}

// A child that sleeps until it is signalled; the test owns it and always reaps it.
struct Sleeper {
  util::Child child;
  // The argument list is always replaced; the other options, such as session and group, are kept
  // as passed.
  explicit Sleeper(util::SpawnOptions o = {}) {
    o.argv = {"/bin/sleep", "30"};
    child = util::spawn(o).value();
  }
  ~Sleeper() {
    // A child that has already ended is reaped by this call and needs no signal. Otherwise it is
    // killed and waited for, so that no test leaves a zombie or waits out the 30 seconds.
    if (util::try_wait_child(child.pid)) return;
    util::send_signal(child.pid, SIGKILL);
    util::wait_child(child.pid);
  }
};

TEST(Spawn, ExitCodesAndOutput) {
  const struct {
    const char* script;
    int code;
    const char* out;
  } cases[] = {
      {"exit 0", 0, ""},
      {"exit 3", 3, ""},
      {"printf 'hello\\n'; exit 7", 7, "hello\n"},
      {"echo out; echo err >&2", 0, "out\n"},
  };
  for (const auto& c : cases) {
    auto [status, out] = run(sh(c.script));
    EXPECT_TRUE(status.exited) << c.script;
    EXPECT_FALSE(status.signaled);
    EXPECT_EQ(status.code, c.code) << c.script;
    EXPECT_EQ(out, c.out) << c.script;
  }
}

TEST(Spawn, LargeOutputIsNotLostOrTruncated) {
  auto [status, out] =
      run(sh("i=0; while [ $i -lt 2000 ]; do printf '%0100d\\n' $i; i=$((i+1)); done"));
  EXPECT_EQ(status.code, 0);
  // Each line is 100 digits plus a line break, so 202000 bytes in all. That is more than a Linux
  // pipe holds by default (64 KiB), so the child has to block and resume several times.
  EXPECT_EQ(out.size(), 2000u * 101u);
}

TEST(Spawn, EnvironmentWorkingDirectoryAndArguments) {
  util::SpawnOptions o;
  o.argv = {"/usr/bin/env"};
  // The map is ordered by name, which is why EMPTY is expected first although it is listed second.
  o.env = std::map<std::string, std::string>{{"FOO", "bar baz"}, {"EMPTY", ""}};
  EXPECT_EQ(run(o).second, "EMPTY=\nFOO=bar baz\n") << "exactly the given environment";

  o = sh("pwd; printf '[%s]' \"$@\"");
  // The shell takes the first extra argument, "name", as $0, so it is missing from the expected
  // output. The empty last argument must survive as "[]".
  o.argv.insert(o.argv.end(), {"name", "a b", "$HOME", ""});
  o.cwd = "/usr";
  EXPECT_EQ(run(o).second, "/usr\n[a b][$HOME][]")
      << "arguments pass unchanged, no shell expansion";

  o = sh("printf '%s' \"$TEVARO_PROCESS_TEST\"");
  ::setenv("TEVARO_PROCESS_TEST", "inherited", 1);
  EXPECT_EQ(run(o).second, "inherited");
  ::unsetenv("TEVARO_PROCESS_TEST");
  // A name with '=' cannot be expressed in an environment: "A=B=c" would be read back as A with
  // the value "B=c". The spawn is refused instead.
  o.env = std::map<std::string, std::string>{{"A=B", "c"}};
  EXPECT_FALSE(util::spawn(o).has_value());
}

TEST(Spawn, StdinPipe) {
  util::SpawnOptions o;
  o.argv = {"/bin/cat"};
  o.stdin_mode = util::Stdio::Pipe;
  o.stdout_mode = util::Stdio::Pipe;
  auto child = util::spawn(o).value();
  // Closing our end right after the write is what gives cat its end of file; with it open,
  // read_all would wait forever.
  ASSERT_EQ(::write(child.stdin_fd, "ping", 4), 4);
  ::close(child.stdin_fd);
  EXPECT_EQ(read_all(child.stdout_fd), "ping");
  EXPECT_EQ(util::wait_child(child.pid)->code, 0);
}

TEST(Spawn, NullStdinReadsEndOfFile) {
  auto [status, out] = run(sh("cat; echo done"));
  EXPECT_EQ(out, "done\n");
}

TEST(Spawn, FailuresAreErrors) {
  util::SpawnOptions o;
  EXPECT_FALSE(util::spawn(o).has_value());
  // A program that cannot be executed is reported by spawn itself, not later as an exit code of
  // the child.
  o.argv = {"/nonexistent/program"};
  EXPECT_FALSE(util::spawn(o).has_value());
  o.argv = {"sleep", "1"};  // no search path lookup
  o.cwd = "/";
  EXPECT_FALSE(util::spawn(o).has_value());
  // The program is a good one here, so only the working directory can cause the failure.
  o = sh("true");
  o.cwd = "/nonexistent-dir";
  EXPECT_FALSE(util::spawn(o).has_value());
}

// Reads what is buffered without waiting; true when the pipe has no writer left anywhere.
bool drained_to_eof(int fd, std::string& out) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // Zero bytes mean that the last writer has closed. A negative result, typically because the
    // empty pipe would block, means that some process still holds the write end.
    const bool eof = n == 0;
    ::close(fd);
    return eof;
  }
}

TEST(Spawn, PipesAreCloseOnExecAndNotInheritedByOtherChildren) {
  util::SpawnOptions o = sh("echo first");
  o.stdout_mode = util::Stdio::Pipe;
  o.stderr_mode = util::Stdio::Pipe;
  auto first = util::spawn(o).value();
  // Close-on-exec keeps our ends out of programs started by other code in this process too.
  EXPECT_TRUE(::fcntl(first.stdout_fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(first.stderr_fd, F_GETFD) & FD_CLOEXEC);

  // A descriptor without close-on-exec must not reach a child either.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  auto [status, fds] = run(sh("ls /proc/self/fd"));
  EXPECT_EQ(fds, "0\n1\n2\n3\n") << "only the standard streams and ls's own directory";

  Sleeper second;  // alive while the pipes are read: holding a write end would keep them open
  ::close(leaky[1]);
  // The first child must be gone before the pipes are drained, because draining does not wait. By
  // then its output is buffered and its own write ends are closed, so only another child could
  // still hold one.
  util::wait_child(first.pid);
  std::string out, err, leaked;
  EXPECT_TRUE(drained_to_eof(first.stdout_fd, out));
  EXPECT_TRUE(drained_to_eof(first.stderr_fd, err));
  EXPECT_TRUE(drained_to_eof(leaky[0], leaked));
  EXPECT_EQ(out, "first\n");
}

TEST(Spawn, SignalDeathAndTimedWait) {
  Sleeper s;
  const auto start = std::chrono::steady_clock::now();
  // Running out of time leaves the child alive and unreaped, so it can still be polled, signalled
  // and waited for below.
  EXPECT_EQ(util::wait_child_for(s.child.pid, 50ms), std::nullopt);
  EXPECT_EQ(util::try_wait_child(s.child.pid), std::nullopt);
  // Two layers: the outer one holds an error, the inner one is empty while the child runs.
  EXPECT_EQ(util::poll_child(s.child.pid).value(), std::nullopt);
  // The child sleeps for 30 seconds, so staying under 5 shows that none of the three calls waited
  // for its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  ASSERT_TRUE(util::send_signal(s.child.pid, SIGTERM));
  const auto status = util::wait_child_for(s.child.pid, 10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->signaled);
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGTERM);

  EXPECT_FALSE(util::poll_child(s.child.pid).has_value()) << "reaped: no longer our child";
  EXPECT_FALSE(util::wait_child(s.child.pid).has_value());
  EXPECT_FALSE(util::send_signal(s.child.pid, 0)) << "gone";
}

TEST(Spawn, ProcessGroupsAndSessions) {
  // By default a child leads its own group but stays in our session.
  Sleeper grouped;
  EXPECT_EQ(::getpgid(grouped.child.pid), grouped.child.pid);
  EXPECT_EQ(::getsid(grouped.child.pid), ::getsid(0));

  util::SpawnOptions session;
  // A session leader also leads a new group, so group signals work on it as well.
  session.new_session = true;
  Sleeper leader(session);
  EXPECT_EQ(::getsid(leader.child.pid), leader.child.pid);
  EXPECT_EQ(::getpgid(leader.child.pid), leader.child.pid);

  util::SpawnOptions same;
  same.new_process_group = false;
  Sleeper member(same);
  EXPECT_EQ(::getpgid(member.child.pid), ::getpgrp());
}

TEST(Spawn, GroupSignalReachesGrandchild) {
  // Orphaned grandchildren come to us, so the test can see how they ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The shell prints the pid of its background sleep and then waits, so both are alive when the
  // signal is sent.
  util::SpawnOptions o = sh("/bin/sleep 30 & echo $!; wait");
  o.stdout_mode = util::Stdio::Pipe;
  auto child = util::spawn(o).value();
  // Only the first line is read, byte by byte. Reading to end of file would last until the sleep
  // ended, since it holds the same pipe.
  std::string line;
  char c;
  while (::read(child.stdout_fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  const pid_t grandchild = std::stoi(line);
  EXPECT_EQ(::getpgid(grandchild), child.pid);

  ASSERT_TRUE(util::send_group_signal(child.pid, SIGKILL));
  EXPECT_TRUE(util::wait_child(child.pid)->signaled);
  // The shell is reaped first: only after its death is the grandchild handed to us, and until then
  // we could not wait for it.
  const auto g = util::wait_child(grandchild);
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_TRUE(g->signaled);
  EXPECT_EQ(g->signal, SIGKILL);
  ::close(child.stdout_fd);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Signal 0 only checks permission: had any of these reached kill(2)/killpg(2), it would succeed.
TEST(Signals, RefusesPidsThatNameMoreThanOneProcess) {
  // For kill(2), 0 means the caller's group, -1 every process it may signal, and other negative
  // numbers a whole group. Pid 1 is init.
  for (pid_t pid : {0, 1, -1, -2, static_cast<pid_t>(-::getpgrp())}) {
    EXPECT_FALSE(util::send_signal(pid, 0)) << pid;
    EXPECT_FALSE(util::send_group_signal(pid, 0)) << pid;
  }
  EXPECT_FALSE(util::send_group_signal(::getpgrp(), 0)) << "our own group";
  EXPECT_TRUE(util::send_signal(::getpid(), 0));
}

TEST(Environment, CurrentEnvironment) {
  ::setenv("TEVARO_ENV_TEST", "a=b", 1);
  // The result is a snapshot, so it still holds the variable after it is unset. The value "a=b"
  // shows that only the first '=' separates name from value.
  const auto env = util::current_environment();
  ::unsetenv("TEVARO_ENV_TEST");
  ASSERT_TRUE(env.count("TEVARO_ENV_TEST"));
  EXPECT_EQ(env.at("TEVARO_ENV_TEST"), "a=b");
}
}  // namespace
