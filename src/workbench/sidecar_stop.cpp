/*
 * Ends sidecar processes by pid, found either through run records on disk or by scanning running
 * command lines. Both routes settle on a process identity and hand it to stop_recorded_process,
 * which checks it again between signals, because a pid may pass to another process during a wait.
 * Descendants are captured before the first signal and stopped last. A run record goes once its
 * process is gone, stopped or found to be a different one; a failed stop leaves the record for a
 * later call.
 */
#include "workbench/sidecar_stop.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <system_error>
#include <thread>

#include "framework/log.h"
#include "util/process.h"
#include "util/utf8_text.h"
#include "workbench/checks.h"
#include "workbench/registry.h"

namespace workbench::sidecar_stop {
namespace fs = std::filesystem;
namespace pi = server::processes;
namespace tree = server::processes;
using Clock = std::chrono::steady_clock;

namespace {
auto logger() { return framework::log::logger("app_lib::workbench_sidecar_installer"); }
std::string pid_text(std::uint32_t pid) { return std::to_string(pid); }

// Ended or still there after the wait, checking at every poll.
util::Result<bool> wait_recorded_process_exit(std::uint32_t pid,
                                              const pi::ProcessIdentity& expected,
                                              std::chrono::milliseconds wait,
                                              const StopTimings& timings,
                                              const platform::ProcessInfo& info) {
  const auto deadline = Clock::now() + wait;
  while (true) {
    // The check comes before the deadline test, so even a zero wait looks once. With the default
    // 3000 ms wait and 100 ms poll it looks about 30 times. A failed identity lookup ends the wait
    // with its error rather than counting as an exit.
    if (!TRY(pi::has_not_ended(expected, pid, info))) {
      logger()->info("stopped Workbench Sidecar pid={}", pid);
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(timings.poll);
  }
}

// A signal that was not delivered: an error only while the recorded process is still there.
util::Result<void> undelivered(std::uint32_t pid, const pi::ProcessIdentity& expected,
                               std::string error, const platform::ProcessInfo& info) {
  if (!process_exists(pid, info)) return {};
  auto verdict = TRY(pi::check_recorded_process(expected, pid, info));
  if (verdict != Verdict::Matches) return {};
  return util::fail(std::move(error));
}

// Success means the recorded process has ended, whatever ended it. With group set the signals go
// to the pid's process group, yet only the pid itself is waited for; remaining descendants are
// left to the tree stop in stop_recorded_process.
util::Result<void> signal_and_wait(std::uint32_t pid, std::string_view reason, bool group,
                                   const pi::ProcessIdentity& expected, const StopTimings& timings,
                                   const platform::ProcessInfo& info) {
  const std::string suffix = pid_text(pid) + " " + std::string(reason);
  if (!send_signal(pid, Signal::Term, group))
    return undelivered(pid, expected, "failed to terminate Workbench Sidecar pid=" + suffix, info);
  if (TRY(wait_recorded_process_exit(pid, expected, timings.term_wait, timings, info))) return {};
  // The process was still there when the wait ran out but may have ended since; this last look
  // keeps KILL from hitting a process that took over the pid.
  if (TRY(pi::check_recorded_process(expected, pid, info)) != Verdict::Matches) return {};
  if (!send_signal(pid, Signal::Kill, group))
    return undelivered(pid, expected, "failed to force kill Workbench Sidecar pid=" + suffix, info);
  if (TRY(wait_recorded_process_exit(pid, expected, timings.kill_wait, timings, info))) return {};
  return util::fail("Workbench Sidecar pid=" + pid_text(pid) + " did not exit within 6s " +
                    std::string(reason));
}

bool listed(const std::vector<std::uint32_t>& pids, std::uint32_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}
}  // namespace

bool send_signal(std::uint32_t pid, Signal signal, bool group) {
  // Pid 0 would address the caller's own process group, and 1 is init. A value above INT_MAX turns
  // negative in the cast below: 4294967295 becomes -1, which kill(2) takes as every process it may
  // signal.
  if (pid < 2 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  const int sig = signal == Signal::Term ? SIGTERM : SIGKILL;
  const auto p = static_cast<pid_t>(pid);
  return group ? util::send_group_signal(p, sig) : util::send_signal(p, sig);
}

bool process_exists(std::uint32_t pid, const platform::ProcessInfo& info) {
  if (pid < 2 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  auto start = info.start_time(pid);
  // A process we cannot read still exists.
  return !start || start->has_value();
}

// The needle must end at a word boundary: for /p/bin/app, the command "/p/bin/app --port 1"
// matches but "/p/bin/app2" does not. An empty needle is refused, since every command starts with
// it.
bool command_runs(std::string_view command, std::string_view needle) {
  if (needle.empty() || !command.starts_with(needle)) return false;
  if (command.size() == needle.size()) return true;
  auto [cp, len] = util::utf8_text::decode(command, needle.size());
  (void)len;
  return util::utf8_text::is_space(cp);
}

util::Result<std::vector<std::uint32_t>> find_package_processes(const fs::path& entrypoint,
                                                                const platform::ProcessInfo& info) {
  const std::string needle = run_record::normalized_path_text(entrypoint);
  // Failing to list is an error, because an empty answer would tell callers that no process runs
  // the entrypoint.
  auto processes = info.list_processes();
  if (!processes)
    return util::fail("failed to list processes for Workbench cleanup: " + processes.error());
  std::vector<std::uint32_t> out;
  for (const auto& entry : *processes) {
    auto command = info.command_line(entry.pid);
    if (!command || !command->has_value()) continue;  // gone, or a kernel thread without one
    std::string_view text = util::utf8_text::trim(**command);
    if (command_runs(text, needle)) out.push_back(entry.pid);
  }
  return out;
}

// An identity stored in the record decides on its own. Without one, a match means only that the
// pid runs the entrypoint now, so stop_recorded_workbench confirms it further before signalling.
util::Result<Verdict> recorded_workbench_process_match(const run_record::WorkbenchRunRecord& record,
                                                       const platform::ProcessInfo& info) {
  if (record.process_identity)
    return pi::compare_process_identity(*record.process_identity, record.pid, info);
  if (!process_exists(record.pid, info)) return Verdict::Gone;
  auto pids = TRY(find_package_processes(fs::path(record.package_dir) / record.entrypoint, info));
  return listed(pids, record.pid) ? Verdict::Matches : Verdict::Different;
}

util::Result<void> stop_recorded_process(std::uint32_t pid, std::string_view reason, bool group,
                                         const pi::ProcessIdentity& expected,
                                         const StopTimings& timings,
                                         const platform::ProcessInfo& info) {
  if (TRY(pi::compare_process_identity(expected, pid, info)) != Verdict::Matches) {
    logger()->info("Workbench Sidecar pid={} was already stopped {}", pid, reason);
    return {};
  }
  // Children are found through their parent, and that link is lost once it exits, so the tree is
  // captured before any signal. If the capture fails, nothing is signalled.
  auto descendants = TRY(tree::capture_owned_process_tree(pid, expected, info));
  auto outcome = signal_and_wait(pid, reason, group, expected, timings, info);
  // Runs even when the main process could not be stopped, so that its descendants still get their
  // stop. If both fail, the main process's error is returned.
  auto tree_stop = tree::stop_owned_process_tree(descendants, timings.tree, info);
  if (!outcome) return outcome;
  return tree_stop;
}

util::Result<void> stop_recorded_workbench(const fs::path& root, std::string_view id,
                                           std::string_view reason, const StopTimings& timings,
                                           const platform::ProcessInfo& info) {
  auto read = run_record::read_run_record(root, id);
  if (!read) {
    // An unreadable record names no process to stop, so the answer is just the result of clearing
    // it.
    logger()->warn("clearing invalid Workbench Sidecar run record workbench_id={}: {}", id,
                   read.error());
    return run_record::clear_invalid_run_record(root, id);
  }
  if (!*read) return {};
  const auto& record = **read;
  // Only this record goes: one a newer start wrote meanwhile names another process.
  const auto done = [&] { return run_record::clear_run_record_if_unchanged(root, id, record); };
  const auto verdict = TRY(recorded_workbench_process_match(record, info));
  if (verdict == Verdict::Gone) return done();
  if (verdict == Verdict::Different) {
    logger()->warn(
        "refusing to stop Workbench Sidecar workbench_id={} pid={}: persisted process identity no "
        "longer matches",
        id, record.pid);
    return done();
  }
  pi::ProcessIdentity expected;
  if (record.process_identity) {
    expected = *record.process_identity;
  } else {
    // A legacy record: the pid must keep running the package's entrypoint while we look.
    const fs::path entrypoint = fs::path(record.package_dir) / record.entrypoint;
    auto refuse = [&] {
      logger()->warn(
          "refusing to stop legacy Workbench Sidecar workbench_id={} pid={}: executable identity "
          "could not be confirmed",
          id, record.pid);
      return done();
    };
    // The list is taken before and after the capture: only if the pid runs the entrypoint both
    // times is the identity captured in between accepted. A single look would leave a gap in which
    // the pid could change hands unnoticed.
    if (!listed(TRY(find_package_processes(entrypoint, info)), record.pid)) return refuse();
    auto captured = TRY(pi::capture_process_identity(record.pid, info));
    if (!captured || !listed(TRY(find_package_processes(entrypoint, info)), record.pid))
      return refuse();
    expected = *captured;
  }
  // The whole group is signalled because a start spawns the sidecar in a process group of its own.
  // On failure TRY returns before done(), so the record survives.
  TRY(stop_recorded_process(record.pid, reason, true, expected, timings, info));
  return done();
}

util::Result<void> stop_unrecorded_workbench_processes(const fs::path& entrypoint,
                                                       std::string_view id,
                                                       std::optional<std::uint32_t> spare,
                                                       const StopTimings& timings,
                                                       const platform::ProcessInfo& info) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (std::uint32_t pid : TRY(find_package_processes(entrypoint, info))) {
    if (pid == self || (spare && pid == *spare)) continue;
    auto identity = TRY(pi::capture_process_identity(pid, info));
    if (!identity) continue;
    // A command line is text a process can change, so the executable behind the pid must be the
    // entrypoint too.
    if (!pi::same_executable_path(identity->executable, entrypoint.string())) continue;
    logger()->info("stopping unrecorded Workbench Sidecar workbench_id={} pid={}", id, pid);
    // No group signal here: a process found by scanning is not known to lead a group of its own.
    // The first failure ends the walk, leaving later matches running.
    TRY(stop_recorded_process(pid, "before starting Workbench Sidecar", false, *identity, timings,
                              info));
  }
  return {};
}

util::Result<void> stop_all_recorded_workbenches(const fs::path& root, std::string_view reason,
                                                 const StopTimings& timings,
                                                 const platform::ProcessInfo& info,
                                                 const std::vector<std::string>& keep) {
  const fs::path dir = registry::run_dir(root);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  fs::directory_iterator it(dir, ec);
  if (ec)
    return util::fail("failed to read Workbench run dir " + dir.string() + ": " + ec.message());
  // Ids are gathered before any stop, since stopping removes records from the directory being
  // walked.
  std::vector<std::string> ids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    const std::string stem = p.stem().string();
    // The stem is used as an id to find the record again, so abc.json gives abc and names that are
    // not valid package segments are passed over.
    if (!util::utf8_text::is_valid(stem) || !checks::validate_package_segment(stem, "workbenchId"))
      continue;
    if (std::find(keep.begin(), keep.end(), stem) != keep.end()) continue;
    ids.push_back(stem);
  }
  std::string failures;
  for (const auto& id : ids) {
    if (auto stopped = stop_recorded_workbench(root, id, reason, timings, info); !stopped)
      failures += (failures.empty() ? "" : "; ") + stopped.error();
  }
  if (!failures.empty()) return util::fail(failures);
  return {};
}

}  // namespace workbench::sidecar_stop
