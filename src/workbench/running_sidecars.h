// The sidecars this shell runs, keyed by workbench id: their handles, the stop of one (handle,
// then run record), the check whether a running one can be kept, and the stop of all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "framework/framework.h"
#include "platform/process_info.h"
#include "util/error.h"
#include "util/poison_mutex.h"
#include "workbench/sidecar_launch.h"
#include "workbench/sidecar_stop.h"

namespace workbench::running_sidecars {

// One spawned sidecar. Owns the child: it is reaped once it has exited, and a handle is never
// dropped while its child may still run (stop it first).
class WorkbenchProcessHandle {
 public:
  WorkbenchProcessHandle(std::uint32_t pid, std::string version, std::string base_url,
                         std::string account_id, std::string token_digest)
      : pid_(pid),
        version(std::move(version)),
        base_url(std::move(base_url)),
        account_id(std::move(account_id)),
        token_digest(std::move(token_digest)) {}
  WorkbenchProcessHandle(WorkbenchProcessHandle&&) = default;
  WorkbenchProcessHandle& operator=(WorkbenchProcessHandle&&) = default;
  WorkbenchProcessHandle(const WorkbenchProcessHandle&) = delete;
  WorkbenchProcessHandle& operator=(const WorkbenchProcessHandle&) = delete;

  std::uint32_t pid() const { return pid_; }
  // Without waiting: true while the child has not exited; the error is the system's text.
  util::Result<bool> poll_running();
  // The same, worded "failed to inspect Workbench Sidecar pid=<pid>: <error>".
  util::Result<bool> is_running();

 private:
  std::uint32_t pid_;
  bool exited_ = false;

 public:
  std::string version;
  std::string base_url;
  std::string account_id;
  std::string token_digest;  // lower-case SHA-256 of the user token; the token itself is not kept
};

struct WorkbenchSidecarState {
  util::PoisonMutex lock;
  std::map<std::string, WorkbenchProcessHandle> running;  // guarded by `lock`
  // Starts of this process that wait for or hold the store lock.
  std::atomic<int> starts_in_flight{0};
};

// Counts a start in flight for as long as it lives.
class StartInFlight {
 public:
  explicit StartInFlight(WorkbenchSidecarState& state) : state_(&state) {
    ++state_->starts_in_flight;
  }
  StartInFlight(const StartInFlight&) = delete;
  StartInFlight& operator=(const StartInFlight&) = delete;
  ~StartInFlight() { --state_->starts_in_flight; }

 private:
  WorkbenchSidecarState* state_;
};

inline constexpr const char* kPoisonedState = "workbench sidecar state lock is poisoned";

// TERM to the child's group, wait, KILL, wait, then the descendants captured before the first
// signal.
util::Result<void> stop_workbench_process(
    WorkbenchProcessHandle& handle, std::string_view reason,
    const sidecar_stop::StopTimings& timings = {},
    const platform::ProcessInfo& info = platform::system_process_info());
// The handle (put back when its stop fails), then the recorded process.
util::Result<void> stop_workbench_sidecar_by_id(
    WorkbenchSidecarState& state, const std::filesystem::path& root,
    const std::string& workbench_id, std::string_view reason,
    const sidecar_stop::StopTimings& timings = {},
    const platform::ProcessInfo& info = platform::system_process_info());

struct InspectedSidecar {
  std::string base_url, version;
  std::uint32_t pid = 0;
  bool running = false;
};
util::Result<std::optional<InspectedSidecar>> inspect_sidecar_status(
    WorkbenchSidecarState& state, const std::string& workbench_id,
    const sidecar_stop::StopTimings& timings = {},
    const platform::ProcessInfo& info = platform::system_process_info());

struct ReusableSidecar {
  std::string base_url;
  std::uint32_t pid = 0;
};
// The running sidecar when version, account and token digest are unchanged; otherwise it is
// stopped, its run record removed, and none is answered.
util::Result<std::optional<ReusableSidecar>> stop_sidecar_before_restart(
    WorkbenchSidecarState& state, const std::filesystem::path& root,
    const std::string& workbench_id, std::string_view version,
    const sidecar_launch::SidecarStartContext& context,
    const sidecar_stop::StopTimings& timings = {},
    const platform::ProcessInfo& info = platform::system_process_info());

// How long a stop of all sidecars waits for the store lock while a start of this process is in
// flight: longer than a start holds it (at most 120 s of start-up time-out). Otherwise (another
// process holds it) the usual wait. Past that it stops what it can without the lock.
inline constexpr std::chrono::milliseconds kStopAllLockWait{150000};
inline constexpr std::chrono::milliseconds kStopAllIdleLockWait{3000};

// With a root, under the store lock, so that no start runs meanwhile: what interrupted starts
// left, then every handle, then every run record. A failure does not end it: every sidecar is
// tried, a handle whose stop failed goes back into the state with its run record kept, and the
// failures come back joined by "; ".
util::Result<void> stop_all_sidecars(
    WorkbenchSidecarState& state, const std::optional<std::filesystem::path>& root,
    const sidecar_stop::StopTimings& timings = {},
    const platform::ProcessInfo& info = platform::system_process_info(),
    std::chrono::milliseconds lock_wait = kStopAllLockWait);
// The application's state and the store root from the environment.
std::expected<void, std::string> stop_all_sidecars(const framework::AppHandle& app);

}  // namespace workbench::running_sidecars
