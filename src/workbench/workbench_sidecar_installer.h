// The running workbench sidecars, keyed by workbench id; the host target; and the records the
// page learns sidecars through: status (also pushed as "workbench-sidecar-status-changed"),
// start result and batch-restart failure, each written with its fixed key order.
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
#include <vector>

#include "framework/framework.h"
#include "platform/process_info.h"
#include "util/json_strict.h"
#include "util/poison_mutex.h"
#include "workbench/registry.h"
#include "workbench/sidecar_launch.h"
#include "workbench/sidecar_stop.h"

namespace workbench_sidecar_installer {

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
    const workbench::sidecar_stop::StopTimings& timings = {},
    const platform::ProcessInfo& info = platform::system_process_info());
// The handle (put back when its stop fails), then the recorded process.
util::Result<void> stop_workbench_sidecar_by_id(
    WorkbenchSidecarState& state, const std::filesystem::path& root,
    const std::string& workbench_id, std::string_view reason,
    const workbench::sidecar_stop::StopTimings& timings = {},
    const platform::ProcessInfo& info = platform::system_process_info());

struct InspectedSidecar {
  std::string base_url, version;
  std::uint32_t pid = 0;
  bool running = false;
};
util::Result<std::optional<InspectedSidecar>> inspect_sidecar_status(
    WorkbenchSidecarState& state, const std::string& workbench_id,
    const workbench::sidecar_stop::StopTimings& timings = {},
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
    const workbench::sidecar_launch::SidecarStartContext& context,
    const workbench::sidecar_stop::StopTimings& timings = {},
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
    const workbench::sidecar_stop::StopTimings& timings = {},
    const platform::ProcessInfo& info = platform::system_process_info(),
    std::chrono::milliseconds lock_wait = kStopAllLockWait);
// The application's state and the store root from the environment.
std::expected<void, std::string> stop_all_sidecars(const framework::AppHandle& app);

// {"platform", "arch"} of this build.
util::OrderedJson workbench_host_target();

inline constexpr const char* kStatusEvent = "workbench-sidecar-status-changed";

struct WorkbenchSidecarStatus {
  std::string workbench_id, workbench_code, version;
  std::string state;  // "stopped", "starting", "running", "error", "unhealthy"
  bool package_ok = false;
  bool health_ok = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> base_url;
  std::optional<std::string> error;
  std::string updated_at;
};

struct SkillCatalogRefreshResult {
  std::string status;  // "synced" or "failed"
  std::optional<std::string> error;
  std::string updated_at;
};

struct WorkbenchSidecarStartResult {
  std::string workbench_id, workbench_code, version, platform, arch, base_url, package_dir;
  std::optional<workbench::registry::WorkbenchManagedCliRecord> managed_cli;
  std::vector<workbench::registry::WorkbenchManagedSkillRecord> managed_skills;
  std::optional<SkillCatalogRefreshResult> skill_catalog_refresh;
  std::uint32_t pid = 0;
};

struct WorkbenchSidecarStartFailure {
  std::string workbench_id, workbench_code, version, stage, error;
};

util::OrderedJson to_json(const WorkbenchSidecarStatus& status);
util::OrderedJson to_json(const SkillCatalogRefreshResult& result);
util::OrderedJson to_json(const WorkbenchSidecarStartResult& result);
util::OrderedJson to_json(const WorkbenchSidecarStartFailure& failure);

WorkbenchSidecarStatus sidecar_status_from_record(
    const workbench::registry::WorkbenchInstallRecord& record, std::string state,
    std::optional<std::uint32_t> pid, std::optional<std::string> base_url, bool package_ok,
    bool health_ok, std::optional<std::string> error);
WorkbenchSidecarStatus stopped_sidecar_status(
    const workbench::registry::WorkbenchInstallRecord& record);
WorkbenchSidecarStatus starting_sidecar_status(std::string workbench_id, std::string workbench_code,
                                               std::string version);
WorkbenchSidecarStatus error_sidecar_status(std::string workbench_id, std::string workbench_code,
                                            std::string version, std::string error);
WorkbenchSidecarStatus running_sidecar_status_from_response(
    const WorkbenchSidecarStartResult& result);
WorkbenchSidecarStartFailure workbench_sidecar_start_failure(
    const workbench::registry::WorkbenchInstallRecord& record, std::string stage,
    std::string error);

// Sends the status to every window; a failed send is ignored.
void emit_workbench_sidecar_status(const framework::AppHandle& app,
                                   const WorkbenchSidecarStatus& status);

}  // namespace workbench_sidecar_installer
