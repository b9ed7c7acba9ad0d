/*
 * Checks replacing the running program by another image within the same process. One test runs a
 * helper program that leaves key=value lines in a report, then compares what the second image saw;
 * the other forks and makes the exec fail on purpose.
 */
#include "platform/self_exec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/temp_dir.h"
#include "util/process.h"

namespace {

std::map<std::string, std::string> read_report(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST(SelfExec, TheSecondImageKeepsPidAndArgvAndInheritsNoDescriptorMaskOrIgnoredSignal) {
  const test_support::TempDir dir("self-exec");
  const auto report = dir.path() / "report";
  const std::string program = std::string(TEVARO_FAKES_DIR) + "/fake_self_restart";
  util::SpawnOptions options;
  options.argv = {program, report.string(), "--flag", "two words"};
  auto env = util::current_environment();
  // Dropped in case the test's own environment carries it, so the child starts without it.
  env.erase("FAKE_SELF_RESTART_SECOND");
  options.env = env;
  auto child = util::spawn(options);
  ASSERT_TRUE(child) << child.error();
  auto status = util::wait_child_for(child->pid, std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);

  auto fields = read_report(report);
  EXPECT_EQ(fields["first_pid"], std::to_string(child->pid));
  EXPECT_EQ(fields["second_pid"], std::to_string(child->pid));
  EXPECT_EQ(fields["argv"], program + "|" + report.string() + "|--flag|two words");
  EXPECT_EQ(fields["fds"], "");
  // Signal sets print as 16 hex digits, one bit for each of 64 signals; all zeros means an empty
  // set.
  EXPECT_EQ(fields["sigblk"], "0000000000000000");
  EXPECT_EQ(fields["sigign"], "0000000000000000");
}

TEST(SelfExec, AFailedExecReportsAndExitsInsteadOfReturning) {
  // In a child of ours: the failure path ends the process.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The exit status carries the verdict to the parent: 1 when the reason doesn't name the
    // program, 42 when the callback came back and the failure path ended the process.
    platform::self_exec::exec_in_place(
        "/nonexistent/program", {"x"},
        [](const std::string& reason) {
          if (reason.find("/nonexistent/program") == std::string::npos) ::_exit(1);
        },
        42);
  }
  auto status = util::wait_child_for(pid, std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 42);
}

}  // namespace
