// Stopping sidecar processes by pid: signals through kill(2)/killpg(2) only, existence and the
// package's process list from /proc, and the stops of processes known from run records or found
// running a package's entrypoint. A recorded pid is signalled only while its process identity
// still matches, so a reused pid is never touched.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_info.h"
#include "server/processes/owned_process_tree.h"
#include "server/processes/process_identity.h"
#include "util/error.h"
#include "workbench/run_record.h"

namespace workbench::sidecar_stop {

// The waits of a stop; the defaults are production's (3 s after TERM, 3 s after KILL).
struct StopTimings {
  std::chrono::milliseconds term_wait{3000};
  std::chrono::milliseconds kill_wait{3000};
  std::chrono::milliseconds poll{100};
  server::processes::StopTimings tree{};
};

enum class Signal { Term, Kill };

// False for a pid outside 2..INT_MAX (never signalled) or when the signal was not delivered.
bool send_signal(std::uint32_t pid, Signal signal, bool group);
// A live (not zombie) process holds the pid.
bool process_exists(std::uint32_t pid,
                    const platform::ProcessInfo& info = platform::system_process_info());

// Whether a process's command line runs `needle`: equal to it, or it followed by white space.
bool command_runs(std::string_view command_line, std::string_view needle);
// Pids whose command line runs the entrypoint (its normalised path), in /proc order.
util::Result<std::vector<std::uint32_t>> find_package_processes(
    const std::filesystem::path& entrypoint,
    const platform::ProcessInfo& info = platform::system_process_info());

using Verdict = server::processes::IdentityCheck;
util::Result<Verdict> recorded_workbench_process_match(
    const run_record::WorkbenchRunRecord& record,
    const platform::ProcessInfo& info = platform::system_process_info());

// TERM, wait, KILL, wait, then the descendants captured first; every signal only while the pid
// is still `expected`.
util::Result<void> stop_recorded_process(
    std::uint32_t pid, std::string_view reason, bool group,
    const server::processes::ProcessIdentity& expected, const StopTimings& timings = {},
    const platform::ProcessInfo& info = platform::system_process_info());

util::Result<void> stop_recorded_workbench(
    const std::filesystem::path& root, std::string_view workbench_id, std::string_view reason,
    const StopTimings& timings = {},
    const platform::ProcessInfo& info = platform::system_process_info());
util::Result<void> stop_unrecorded_workbench_processes(
    const std::filesystem::path& entrypoint, std::string_view workbench_id,
    std::optional<std::uint32_t> spare, const StopTimings& timings = {},
    const platform::ProcessInfo& info = platform::system_process_info());
// Every run record's sidecar but those of `keep`; a failure does not end the walk: the failures
// come back joined by "; " and their records stay.
util::Result<void> stop_all_recorded_workbenches(
    const std::filesystem::path& root, std::string_view reason, const StopTimings& timings = {},
    const platform::ProcessInfo& info = platform::system_process_info(),
    const std::vector<std::string>& keep = {});

}  // namespace workbench::sidecar_stop
