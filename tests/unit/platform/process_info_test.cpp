/*
 * Checks how Linux process facts are read from /proc, first on fixed text and then on live
 * processes. The text tests feed made-up stat lines to the parser and turn clock ticks into a
 * start time. The live tests spawn sleeping children, ask the shared reader about them, and follow
 * one child from running through killed to reaped. A child has to be seen as a zombie before the
 * empty answers are checked, since a kill takes effect some time after it is sent.
 */
#include "platform/process_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using platform::ProcessStart;

TEST(ProcStat, Parsing) {
  // Continues a stat line after its fifth field: twelve zeros fill fields 6 to 17, so 12345 lands
  // on field 22, the start time in ticks since boot.
  const std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 12345 1000 100 rest";
  struct Case {
    std::string text;
    bool ok;
    std::uint32_t pid, ppid;
    char state;
  };
  const Case cases[] = {
      {"42 (sleep) S 7 42" + tail, true, 42, 7, 'S'},
      {"42 (a) (b) c) Z 7 9" + tail, true, 42, 7, 'Z'},  // names may hold ") "
      {"42 (with space) R 1 1" + tail + "\n", true, 42, 1, 'R'},
      {"42 sleep S 7 42" + tail, false, 0, 0, 0},
      {"x (sleep) S 7 42" + tail, false, 0, 0, 0},
      {"42 (sleep) S -7 42" + tail, false, 0, 0, 0},
      {"42 (sleep) S 7 42 0 0", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto stat = platform::parse_proc_stat(c.text);
    ASSERT_EQ(stat.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(stat->pid, c.pid);
    EXPECT_EQ(stat->parent_pid, c.ppid);
    EXPECT_EQ(stat->state, c.state);
    EXPECT_EQ(stat->start_ticks, 12345u);
  }
}

TEST(ProcStat, StartFromTicks) {
  // 12345 ticks at 100 a second are 123 whole seconds and 45 ticks left over, and 45 / 100 of a
  // second is 450000 microseconds.
  EXPECT_EQ(platform::start_from_ticks(12345, 100), (ProcessStart{123, 450000}));
  EXPECT_EQ(platform::start_from_ticks(7, 1000), (ProcessStart{0, 7000}));
  EXPECT_EQ(platform::start_from_ticks(300, 300), (ProcessStart{1, 0}));
}

TEST(SystemProcessInfo, SeesItselfAndItsChildren) {
  const auto& info = platform::system_process_info();
  auto child = test_support::spawn_sleeper();
  ASSERT_TRUE(child.valid());
  auto table = info.list_processes();
  ASSERT_TRUE(table) << table.error();
  const auto find = [&](std::uint32_t pid) -> const platform::ProcessEntry* {
    for (const auto& e : *table)
      if (e.pid == pid) return &e;
    return nullptr;
  };
  const auto* self = find(static_cast<std::uint32_t>(::getpid()));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->parent_pid, static_cast<std::uint32_t>(::getppid()));
  const auto* entry = find(child.upid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->parent_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(entry->group_id, child.upid());  // spawned into its own group

  auto exe = info.executable(child.upid());
  // Two layers: the outer result tells a failed read, the inner optional tells that the process
  // has no such value.
  ASSERT_TRUE(exe && *exe);
  // The kernel names the resolved file, and /bin is often a link to /usr/bin, so just the end is
  // compared.
  EXPECT_TRUE((*exe)->ends_with("/sleep")) << **exe;
  auto cmd = info.command_line(child.upid());
  ASSERT_TRUE(cmd && *cmd);
  EXPECT_EQ(**cmd, "/bin/sleep 300");
  auto start = info.start_time(child.upid());
  ASSERT_TRUE(start && *start);
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  EXPECT_LE((*start)->seconds, uptime + 1);  // just started: its start is about now since boot
  EXPECT_GE((*start)->seconds + 5, uptime);

  // Killed but not reaped: a zombie has no start, executable or command line any more.
  child.kill_without_reaping();
  test_support::wait_until("the killed child to be a zombie", [&] {
    auto s = info.start_time(child.upid());
    return !s || !*s;
  });
  // The wait above also ends on an error; value() throws then, so a failed read can't pass for an
  // empty answer.
  EXPECT_EQ(info.start_time(child.upid()).value(), std::nullopt);
  EXPECT_EQ(info.command_line(child.upid()).value(), std::nullopt);
  child.reap();
  EXPECT_EQ(info.start_time(child.upid()).value(), std::nullopt);
  EXPECT_EQ(info.executable(child.upid()).value(), std::nullopt);
}

// The kernel marks the path of a running program whose file was unlinked with " (deleted)";
// the path answered is the one it was started from. A file really named so keeps its name.
TEST(SystemProcessInfo, ExecutableWhoseFileWasDeleted) {
  const auto& info = platform::system_process_info();
  test_support::TempDir tmp;
  // The second name ends in the marker by itself. Once unlinked, its link reads "sleeper (deleted)
  // (deleted)", and one marker has to come off, not both.
  for (const std::string name : {"sleeper", "sleeper (deleted)"}) {
    SCOPED_TRACE(name);
    const auto program = tmp.path() / name;
    std::filesystem::copy_file("/bin/sleep", program);
    auto child = test_support::spawn({program.string(), "300"});
    ASSERT_TRUE(child.valid());
    auto executable = [&] { return info.executable(child.upid()).value().value_or(""); };
    test_support::wait_until("the child to run its copied program",
                             [&] { return executable() == program.string(); });
    EXPECT_EQ(executable(), program.string());
    std::filesystem::remove(program);
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", ec)
                    .string()
                    .ends_with(" (deleted)"));
    EXPECT_EQ(executable(), program.string());
  }
}

}  // namespace
