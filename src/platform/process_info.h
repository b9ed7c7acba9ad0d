// Process information and signals, read from /proc in place of BSD process info and `ps`.
// Signals go through kill(2) only (never the kill program, never pid 0 or 1).
// A recording stand-in lets tests script process tables without touching real pids.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::uint32_t group_id = 0;
  char state = 'R';  // the /proc state letter; 'Z' is a zombie
};

// The start time of a process since boot, split like a timeval.
struct ProcessStart {
  std::uint64_t seconds = 0;
  std::uint32_t microseconds = 0;
  bool operator==(const ProcessStart&) const = default;
};

enum class ProcessSignal { Terminate, Kill };

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  // Every process (not threads) in /proc order; processes that end during the walk are left out.
  virtual std::expected<std::vector<ProcessEntry>, std::string> list_processes() const = 0;
  // Nothing when no such process exists; a zombie counts as gone.
  virtual std::expected<std::optional<ProcessStart>, std::string> start_time(
      std::uint32_t pid) const = 0;
  // The executable's path as the kernel reports it, without the " (deleted)" the kernel adds
  // once the file is unlinked; nothing when the process is gone.
  virtual std::expected<std::optional<std::string>, std::string> executable(
      std::uint32_t pid) const = 0;
  // Program and arguments joined with blanks; nothing when the process is gone (or has none).
  virtual std::expected<std::optional<std::string>, std::string> command_line(
      std::uint32_t pid) const = 0;
  // kill(2) to the single pid; false when it could not be sent (refused for pid 0 and 1).
  virtual bool send_signal(std::uint32_t pid, ProcessSignal signal) const = 0;
};

// The /proc implementation.
const ProcessInfo& system_process_info();

// One /proc/<pid>/stat record: the fields the shell reads.
struct ProcStat {
  std::uint32_t pid = 0;
  char state = '?';
  std::uint32_t parent_pid = 0;
  std::uint32_t group_id = 0;
  std::uint64_t start_ticks = 0;  // clock ticks since boot
};
// Parses a stat record; the command name may hold blanks and parentheses.
std::expected<ProcStat, std::string> parse_proc_stat(std::string_view text);
// Ticks since boot as seconds and microseconds, for `ticks_per_second` (sysconf(_SC_CLK_TCK)).
ProcessStart start_from_ticks(std::uint64_t ticks, std::uint64_t ticks_per_second);

// A scripted process table that records the signals it is asked to send.
class FakeProcessInfo : public ProcessInfo {
 public:
  struct Process {
    std::uint32_t parent_pid = 0;
    // Successive readings of the start time; the last one repeats.
    std::vector<ProcessStart> starts{ProcessStart{100, 0}};
    std::string executable = "/usr/bin/true";
    std::string command_line = "/usr/bin/true";
    std::string error;             // when set, every query of this pid fails with it
    std::string executable_error;  // when set, only the executable query fails with it
    bool exits_on_term = true;     // a Terminate signal removes it
    bool exits_on_kill = true;     // a Kill signal removes it
    bool signal_fails = false;     // send_signal answers false (as for a process of another user)
  };
  struct SignalCall {
    std::uint32_t pid;
    ProcessSignal signal;
    bool operator==(const SignalCall&) const = default;
  };

  // Adds or replaces a process; listing order is insertion order.
  void add(std::uint32_t pid, Process process);
  void remove(std::uint32_t pid);
  std::vector<SignalCall> signals() const;
  // Fails the next listings with this text while set.
  void fail_listing(std::string error);
  // Called before every listing (the n-th, from 1), to change the table between readings.
  void on_listing(std::function<void(FakeProcessInfo&, int)> hook);

  std::expected<std::vector<ProcessEntry>, std::string> list_processes() const override;
  std::expected<std::optional<ProcessStart>, std::string> start_time(
      std::uint32_t pid) const override;
  std::expected<std::optional<std::string>, std::string> executable(
      std::uint32_t pid) const override;
  std::expected<std::optional<std::string>, std::string> command_line(
      std::uint32_t pid) const override;
  bool send_signal(std::uint32_t pid, ProcessSignal signal) const override;

 private:
  struct Slot {
    Process process;
    std::size_t start_reads = 0;
  };
  mutable std::recursive_mutex mutex_;
  mutable std::vector<std::pair<std::uint32_t, Slot>> table_;
  mutable std::vector<SignalCall> signals_;
  mutable int listings_ = 0;
  std::string listing_error_;
  std::function<void(FakeProcessInfo&, int)> listing_hook_;
  Slot* find(std::uint32_t pid) const;
};

}  // namespace platform
