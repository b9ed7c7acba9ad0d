/*
 * Finds the processes below a root and ends them without hitting strangers that have taken over
 * their pids. capture_owned_process_tree has to run while the root is alive, because descent is
 * worked out from parent pids in the process table; its list then goes to stop_owned_process_tree.
 * Pid and identity travel together, and signalling compares them with the live process. The
 * functions share no state beyond that list, whose order matters: parents stand before their
 * children.
 */
#include "server/processes/owned_process_tree.h"

#include <thread>
#include <unordered_set>

#include "framework/log.h"
#include "util/error.h"

namespace server::processes {
namespace {

using server::processes::IdentityCheck;

const char* kLogTarget = "app_lib::owned_process_tree";

// Reads a fresh table on each call, which lets the capture compare two moments.
std::expected<std::vector<std::uint32_t>, std::string> current_descendants(
    std::uint32_t root, const platform::ProcessInfo& info) {
  auto rows = TRY(list_process_table(info));
  return descendant_pids(root, rows);
}

// The signal goes out only while the pid is still the recorded process.
std::expected<bool, std::string> still_recorded(const OwnedProcess& process,
                                                const platform::ProcessInfo& info) {
  auto check = server::processes::check_recorded_process(process.identity, process.pid, info);
  if (!check) return std::unexpected(check.error());
  return *check == IdentityCheck::Matches;
}

// Failures are logged and the loop goes on, so one stubborn process does not shield the rest.
// stop_owned_process_tree judges the outcome by its own check at the end.
void signal_all(const std::vector<OwnedProcess>& processes, StopSignal signal,
                const platform::ProcessInfo& info) {
  const char* what = signal == StopSignal::Graceful ? "module descendant graceful stop failed: "
                                                    : "module descendant force stop failed: ";
  // Deepest first: the most recently discovered are the furthest from the root.
  for (auto it = processes.rbegin(); it != processes.rend(); ++it) {
    if (auto sent = signal_process(*it, signal, info); !sent)
      framework::log::logger(kLogTarget)->warn("{}{}", what, sent.error());
  }
}

}  // namespace

std::expected<std::vector<ProcessRow>, std::string> list_process_table(
    const platform::ProcessInfo& info) {
  auto entries = info.list_processes();
  if (!entries)
    return std::unexpected("failed to enumerate module descendants: " + entries.error());
  std::vector<ProcessRow> rows;
  rows.reserve(entries->size());
  for (const auto& entry : *entries) rows.push_back({entry.pid, entry.parent_pid});
  return rows;
}

// Repeats passes over the rows until one adds nothing. For root 10 and rows (30, parent 20), (20,
// parent 10), the first pass skips 30 and adds 20, the second adds 30 and the third ends the loop,
// giving 20, 30. A pid joins only after its parent, so walking the result backwards meets children
// first.
std::vector<std::uint32_t> descendant_pids(std::uint32_t root, std::span<const ProcessRow> rows) {
  std::unordered_set<std::uint32_t> members{root};
  std::vector<std::uint32_t> found;
  for (bool joined = true; joined;) {
    joined = false;
    for (const auto& row : rows) {
      // Skipping known members makes duplicates and parent loops harmless to the loop's end, and
      // keeps the root out of its own result.
      if (row.pid < 2 || !members.contains(row.parent_pid) || members.contains(row.pid)) continue;
      members.insert(row.pid);
      found.push_back(row.pid);
      joined = true;
    }
  }
  return found;
}

std::expected<std::vector<OwnedProcess>, std::string> capture_owned_process_tree(
    std::uint32_t root, const std::optional<server::processes::ProcessIdentity>& expected_root,
    const platform::ProcessInfo& info) {
  auto root_identity = TRY(server::processes::capture_process_identity(root, info));
  // A root already gone is an empty success, unlike a root that vanishes during the capture, which
  // fails at the last check.
  if (!root_identity) return std::vector<OwnedProcess>{};
  if (expected_root && *expected_root != *root_identity)
    return std::unexpected("module root pid=" + std::to_string(root) +
                           " no longer matches its recorded identity");

  auto pids = TRY(current_descendants(root, info));
  std::vector<OwnedProcess> captured;
  for (std::uint32_t pid : pids) {
    // A process that ended before it could be read has no identity and is left out; a read error
    // abandons the whole capture.
    auto identity = TRY(server::processes::capture_process_identity(pid, info));
    if (identity) captured.push_back({pid, std::move(*identity)});
  }

  // Drop what left the tree while the identities were read.
  auto again = TRY(current_descendants(root, info));
  const std::unordered_set<std::uint32_t> still(again.begin(), again.end());
  // The second table only removes entries: a child started since the first one is not added.
  std::erase_if(captured, [&](const OwnedProcess& p) { return !still.contains(p.pid); });

  // If the root pid changed hands in between, the tables may describe another process's children,
  // so the list is discarded unless the root still matches.
  auto check = TRY(server::processes::check_recorded_process(*root_identity, root, info));
  if (check != IdentityCheck::Matches)
    return std::unexpected("module root pid=" + std::to_string(root) +
                           " changed during descendant capture");
  return captured;
}

// Success means that the signal was sent or that the recorded process is no longer there. If the
// first identity check fails, its error is returned and no signal goes out.
std::expected<void, std::string> signal_process(const OwnedProcess& process, StopSignal signal,
                                                const platform::ProcessInfo& info) {
  auto before = TRY(still_recorded(process, info));
  if (!before) return {};
  const auto sig = signal == StopSignal::Forced ? platform::ProcessSignal::Kill
                                                : platform::ProcessSignal::Terminate;
  if (info.send_signal(process.pid, sig)) return {};
  // The signal failed: that is only a fault while the recorded process is still there.
  auto after = TRY(still_recorded(process, info));
  if (!after) return {};
  return std::unexpected("failed to stop module descendant pid=" + std::to_string(process.pid));
}

void wait_for_exit(const std::vector<OwnedProcess>& processes, std::chrono::milliseconds timeout,
                   const platform::ProcessInfo& info, std::chrono::milliseconds poll) {
  if (processes.empty()) return;
  // The steady clock keeps the limit independent of wall clock changes. The last sleep may overrun
  // it by about one poll: with 500 ms and 30 ms the return can come near 530 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto running = [&](const OwnedProcess& p) {
    // A failed check counts as not running, so it cannot use up the whole wait.
    auto live = server::processes::has_not_ended(p.identity, p.pid, info);
    return live && *live;
  };
  while (std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    for (const auto& p : processes) {
      if (running(p)) {
        any = true;
        break;
      }
    }
    if (!any) return;
    std::this_thread::sleep_for(poll);
  }
}

std::expected<void, std::string> stop_owned_process_tree(const std::vector<OwnedProcess>& processes,
                                                         const StopTimings& timings,
                                                         const platform::ProcessInfo& info) {
  signal_all(processes, StopSignal::Graceful, info);
  wait_for_exit(processes, timings.graceful_wait, info, timings.poll);
  // Goes over the full list again; signal_process skips those already gone, so the forced round
  // sends nothing once all have exited.
  signal_all(processes, StopSignal::Forced, info);
  // A kill can take effect after the call returns, so without this wait the check below could
  // still find dying processes.
  wait_for_exit(processes, timings.forced_wait, info, timings.poll);

  std::string survivors;
  for (const auto& p : processes) {
    std::string problem;
    // Gone and Different leave the problem empty and count as stopped. A failed check is reported,
    // since the outcome is then unknown.
    auto check = server::processes::check_recorded_process(p.identity, p.pid, info);
    if (!check)
      problem = check.error();
    else if (*check == IdentityCheck::Matches)
      problem = "module descendant pid=" + std::to_string(p.pid) + " remains alive";
    if (problem.empty()) continue;
    if (!survivors.empty()) survivors += "; ";
    survivors += problem;
  }
  if (!survivors.empty()) return std::unexpected(survivors);
  return {};
}

}  // namespace server::processes
