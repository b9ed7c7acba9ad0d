// The descendants of a process, captured with their identities before the process is stopped,
// and stopped afterwards pid by pid: TERM, a short wait, KILL, a longer wait. Every signal is
// preceded by an identity check, so a reused pid is never signalled.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/process_info.h"
#include "server/processes/process_identity.h"

namespace server::processes {

struct ProcessRow {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
};

struct OwnedProcess {
  std::uint32_t pid = 0;
  server::processes::ProcessIdentity identity;
};

enum class StopSignal { Graceful, Forced };

struct StopTimings {
  std::chrono::milliseconds graceful_wait{500};
  std::chrono::milliseconds forced_wait{2000};
  std::chrono::milliseconds poll{30};
};

// The root's descendants in discovery order (the root itself not included); empty when the
// root no longer exists. With `expected_root`, the live root must be exactly that process.
std::expected<std::vector<OwnedProcess>, std::string> capture_owned_process_tree(
    std::uint32_t root,
    const std::optional<server::processes::ProcessIdentity>& expected_root = std::nullopt,
    const platform::ProcessInfo& info = platform::system_process_info());

// Signals the list deepest first, waits, re-checks; never stops early. The error names every
// process still running or that could not be checked, joined by "; ".
std::expected<void, std::string> stop_owned_process_tree(
    const std::vector<OwnedProcess>& processes, const StopTimings& timings = {},
    const platform::ProcessInfo& info = platform::system_process_info());

std::expected<std::vector<ProcessRow>, std::string> list_process_table(
    const platform::ProcessInfo& info = platform::system_process_info());

// Pids 0 and 1 never join; children listed before their parents are found in a later pass.
std::vector<std::uint32_t> descendant_pids(std::uint32_t root, std::span<const ProcessRow> rows);

std::expected<void, std::string> signal_process(
    const OwnedProcess& process, StopSignal signal,
    const platform::ProcessInfo& info = platform::system_process_info());

// Returns once none is still the recorded process, or when `timeout` has passed.
void wait_for_exit(const std::vector<OwnedProcess>& processes, std::chrono::milliseconds timeout,
                   const platform::ProcessInfo& info = platform::system_process_info(),
                   std::chrono::milliseconds poll = std::chrono::milliseconds(30));

}  // namespace server::processes
