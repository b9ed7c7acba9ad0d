/*
 * Stops, inspects and reuses the sidecar child processes held in WorkbenchSidecarState. state.lock
 * guards the running map; stopping takes a handle out under that lock, does the slow work without
 * it, and puts the handle back when the stop fails, so the process keeps an owner. After the
 * handles, the processes known from run records are stopped through sidecar_stop.
 * stop_all_sidecars first tries to take the runtime store lock and goes on without it if it cannot
 * be had.
 */
#include "workbench/running_sidecars.h"

#include <algorithm>
#include <climits>
#include <system_error>
#include <thread>

#include "brand/build_variant.h"
#include "framework/log.h"
#include "util/process.h"
#include "workbench/pending_start.h"
#include "workbench/run_record.h"

#include "server/runtime_control_store/runtime_control_store.h"

namespace workbench::running_sidecars {
namespace fs = std::filesystem;

namespace {
namespace stop = sidecar_stop;
auto logger() { return framework::log::logger("app_lib::workbench_sidecar_installer"); }

// Exited (true) or still running after `wait`.
util::Result<bool> wait_child_exit(WorkbenchProcessHandle& handle, std::string_view reason,
                                   std::chrono::milliseconds wait,
                                   const stop::StopTimings& timings) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    // Tested before the deadline, so a wait of zero still checks the child once and the last sleep
    // is followed by one more check.
    if (!TRY(handle.is_running())) {
      logger()->info("stopped Workbench Sidecar pid={} {}", handle.pid(), reason);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(timings.poll);
  }
}

// Asks with Term and waits term_wait, then forces with Kill and waits kill_wait. A child that
// exits along the way ends the sequence early with success.
util::Result<void> signal_child(WorkbenchProcessHandle& handle, std::string_view reason,
                                const stop::StopTimings& timings,
                                const platform::ProcessInfo& info) {
  const std::uint32_t pid = handle.pid();
  const std::string suffix = std::to_string(pid) + " " + std::string(reason);
  if (!TRY(handle.is_running())) {
    logger()->info("Workbench Sidecar pid={} was already stopped {}", pid, reason);
    return {};
  }
  // The child may exit between the check and the signal. A failed send is therefore an error just
  // when the child turns out to be still running.
  if (!stop::send_signal(pid, stop::Signal::Term, true) && TRY(handle.is_running()))
    return util::fail("failed to terminate Workbench Sidecar pid=" + suffix);
  if (TRY(wait_child_exit(handle, reason, timings.term_wait, timings))) return {};
  if (!stop::send_signal(pid, stop::Signal::Kill, true) && TRY(handle.is_running()))
    return util::fail("failed to force kill Workbench Sidecar pid=" + suffix);
  if (TRY(wait_child_exit(handle, reason, timings.kill_wait, timings))) return {};
  return util::fail("Workbench Sidecar pid=" + std::to_string(pid) + " did not exit within 6s " +
                    std::string(reason));
}

void join_failure(std::string& failures, const std::string& error) {
  failures += (failures.empty() ? "" : "; ") + error;
}

// The store lock for a stop of all: waited for as long as a start of ours may hold it.
util::Result<server::RuntimeStoreLock> lock_for_stop_all(WorkbenchSidecarState& state,
                                                         const fs::path& root,
                                                         std::chrono::milliseconds lock_wait) {
  const auto store = server::RuntimeControlStore::with_root(root);
  const std::string& display_name = brand::build_variant::brand().display_name;
  const auto begin = std::chrono::steady_clock::now();
  for (;;) {
    // Short tries instead of one long wait, so that starts_in_flight is looked at again after each
    // 100 ms timeout.
    auto locked = store.lock_with_timeout(std::chrono::milliseconds(100), display_name);
    if (locked) return std::move(*locked);
    // A timeout is known by the start of its message, so that wording must stay the same in the
    // store. Other errors end the wait at once.
    if (!locked.error().starts_with("timed out waiting for runtime.lock"))
      return util::fail(locked.error());
    // Two limits apply: lock_wait while a start is in flight, and the smaller of lock_wait and
    // kStopAllIdleLockWait when none is. If they were 10 s and 2 s, an idle state would give up
    // after about 2 s and a starting one after about 10 s.
    const auto waited = std::chrono::steady_clock::now() - begin;
    if (waited >= lock_wait ||
        (waited >= std::min(lock_wait, kStopAllIdleLockWait) && state.starts_in_flight.load() == 0))
      return util::fail(locked.error());
  }
}
}  // namespace

util::Result<bool> WorkbenchProcessHandle::poll_running() {
  // Once the exit has been seen the answer stays false without another poll, since the system may
  // give the pid to a new process.
  if (exited_) return false;
  // Wait calls read 0 and negative numbers as groups of children, and a value above INT_MAX would
  // not fit into pid_t.
  if (pid_ < 2 || pid_ > static_cast<std::uint32_t>(INT_MAX)) return util::fail("invalid pid");
  auto status = util::poll_child(static_cast<pid_t>(pid_));
  if (!status) return util::fail(status.error());
  if (status->has_value()) exited_ = true;
  return !exited_;
}

util::Result<bool> WorkbenchProcessHandle::is_running() {
  auto running = poll_running();
  if (!running)
    return util::fail("failed to inspect Workbench Sidecar pid=" + std::to_string(pid_) + ": " +
                      running.error());
  return *running;
}

util::Result<void> stop_workbench_process(WorkbenchProcessHandle& handle, std::string_view reason,
                                          const stop::StopTimings& timings,
                                          const platform::ProcessInfo& info) {
  auto first = handle.poll_running();
  if (!first) return util::fail("failed to inspect Workbench child: " + first.error());
  if (!*first) return {};
  // Captured before the signal: once the child is gone its own children get a new parent and can
  // no longer be found from its pid.
  auto descendants =
      TRY(server::processes::capture_owned_process_tree(handle.pid(), std::nullopt, info));
  auto outcome = signal_child(handle, reason, timings, info);
  // Runs even if the child would not stop. When both fail, the error of the child is the one
  // returned.
  auto tree_stop = server::processes::stop_owned_process_tree(descendants, timings.tree, info);
  if (!outcome) return outcome;
  return tree_stop;
}

util::Result<void> stop_workbench_sidecar_by_id(WorkbenchSidecarState& state, const fs::path& root,
                                                const std::string& workbench_id,
                                                std::string_view reason,
                                                const stop::StopTimings& timings,
                                                const platform::ProcessInfo& info) {
  // Moved out of the map so that the stop, which may have to wait, runs without state.lock.
  // Meanwhile the slot is empty and a new start can fill it.
  std::optional<WorkbenchProcessHandle> handle;
  {
    auto guard = state.lock.lock();
    if (guard.was_poisoned()) return util::fail(kPoisonedState);
    if (auto it = state.running.find(workbench_id); it != state.running.end()) {
      handle.emplace(std::move(it->second));
      state.running.erase(it);
    }
  }
  if (handle) {
    if (auto stopped = stop_workbench_process(*handle, reason, timings, info); !stopped) {
      // Still ours: back into the state, so a later stop (or the exit) reaches it again.
      auto guard = state.lock.lock();
      if (auto it = state.running.find(workbench_id); it != state.running.end()) {
        // A newer start took the slot meanwhile: keep both owned under a distinct key.
        state.running.emplace(workbench_id + "#" + std::to_string(handle->pid()),
                              std::move(*handle));
      } else {
        state.running.emplace(workbench_id, std::move(*handle));
      }
      // Looked at after the handle is back in the map; an earlier return would lose the running
      // process.
      if (guard.was_poisoned()) return util::fail(kPoisonedState);
      return stopped;
    }
  }
  // Reached without a handle as well, which covers a process known from its run record alone.
  return stop::stop_recorded_workbench(root, workbench_id, reason, timings, info);
}

util::Result<std::optional<InspectedSidecar>> inspect_sidecar_status(
    WorkbenchSidecarState& state, const std::string& workbench_id, const stop::StopTimings& timings,
    const platform::ProcessInfo& info) {
  std::optional<WorkbenchProcessHandle> exited;
  InspectedSidecar out;
  {
    auto guard = state.lock.lock();
    if (guard.was_poisoned()) return util::fail(kPoisonedState);
    auto it = state.running.find(workbench_id);
    if (it == state.running.end()) return std::optional<InspectedSidecar>();
    out.running = TRY(it->second.is_running());
    out.base_url = it->second.base_url;
    out.version = it->second.version;
    out.pid = it->second.pid();
    if (!out.running) {
      exited.emplace(std::move(it->second));
      state.running.erase(it);
    }
  }
  if (exited)
    (void)stop_workbench_process(*exited, "after status inspection found exited process", timings,
                                 info);
  return std::optional<InspectedSidecar>(std::move(out));
}

// A returned value means the running sidecar can be reused; an empty one means the caller has to
// start a new one.
util::Result<std::optional<ReusableSidecar>> stop_sidecar_before_restart(
    WorkbenchSidecarState& state, const fs::path& root, const std::string& workbench_id,
    std::string_view version, const workbench::sidecar_launch::SidecarStartContext& context,
    const stop::StopTimings& timings, const platform::ProcessInfo& info) {
  std::optional<WorkbenchProcessHandle> handle;
  {
    auto guard = state.lock.lock();
    if (guard.was_poisoned()) return util::fail(kPoisonedState);
    auto it = state.running.find(workbench_id);
    if (it == state.running.end()) return std::optional<ReusableSidecar>();
    auto& h = it->second;
    // An exited child takes the same way as one that does not fit: out of the map and through the
    // stop below.
    if (!TRY(h.is_running())) {
      logger()->warn("clearing exited Workbench Sidecar workbench_id={} pid={}", workbench_id,
                     h.pid());
    } else if (h.version == version && h.account_id == context.account_id &&
               h.token_digest == context.user_token_digest) {
      // Version, account and token digest must all agree. A new user token alone is enough to
      // cause a restart, even for the same account and version.
      return std::optional<ReusableSidecar>(ReusableSidecar{h.base_url, h.pid()});
    } else {
      logger()->info("stopping Workbench Sidecar workbench_id={} pid={}", workbench_id, h.pid());
    }
    handle.emplace(std::move(h));
    state.running.erase(it);
  }
  if (auto stopped = stop_workbench_process(*handle, "before ensure restart", timings, info);
      !stopped) {
    auto guard = state.lock.lock();
    state.running.emplace(workbench_id, std::move(*handle));
    return util::fail(stopped.error());
  }
  // The record goes only once the process it names is known to be gone (or another one).
  TRY(stop::stop_recorded_workbench(root, workbench_id, "before ensure restart", timings, info));
  return std::optional<ReusableSidecar>();
}

util::Result<void> stop_all_sidecars(WorkbenchSidecarState& state,
                                     const std::optional<fs::path>& root,
                                     const stop::StopTimings& timings,
                                     const platform::ProcessInfo& info,
                                     std::chrono::milliseconds lock_wait) {
  // Every start holds the store lock from before its spawn until its run record is written: with
  // it held here, none is halfway, so no handle is missed and no new record removed.
  {
    auto guard = state.lock.lock();
    if (guard.was_poisoned()) return util::fail(kPoisonedState);
  }
  // Declared out here so that the lock outlives the block below and is held until the function
  // returns.
  server::RuntimeStoreLock store_lock;
  std::string failures;
  if (root) {
    auto locked = lock_for_stop_all(state, *root, lock_wait);
    if (locked) {
      store_lock = std::move(*locked);
      // Needs the store lock: without it a start that is still under way could be taken for an
      // abandoned one.
      if (auto cleaned = pending_start::clean_up_abandoned_starts(*root, timings, info); !cleaned)
        join_failure(failures, cleaned.error());
    } else {
      logger()->warn("stopping Workbench Sidecars without the store lock: {}", locked.error());
    }
  }
  std::map<std::string, WorkbenchProcessHandle> taken;
  {
    auto guard = state.lock.lock();
    if (guard.was_poisoned()) return util::fail(kPoisonedState);
    taken.swap(state.running);
  }
  std::map<std::string, WorkbenchProcessHandle> kept;
  // A failed stop does not end the loop, so one stuck sidecar does not keep the others running.
  for (auto& [id, handle] : taken) {
    if (auto stopped = stop_workbench_process(handle, "from manager stop", timings, info);
        !stopped) {
      join_failure(failures, stopped.error());
      kept.emplace(id, std::move(handle));
      continue;
    }
    // Only a record of this very process goes: a newer one names a sidecar that still runs.
    if (root) {
      if (auto cleared = run_record::clear_run_record_of_pid(*root, id, handle.pid()); !cleared)
        join_failure(failures, cleared.error());
    }
  }
  if (!kept.empty()) {
    auto guard = state.lock.lock();
    for (auto& [id, handle] : kept) {
      // A newer start may have taken the id meanwhile; the pid then makes the key distinct, such
      // as demo#4321.
      const std::string key =
          state.running.contains(id) ? id + "#" + std::to_string(handle.pid()) : id;
      state.running.emplace(key, std::move(handle));
    }
  }
  if (root) {
    // The records of the handles whose stop failed stay, for the retry with their handles.
    std::vector<std::string> keep;
    for (const auto& [id, _] : kept) keep.push_back(id);
    // Takes care of the processes that are known from their records and had no handle here.
    if (auto all =
            stop::stop_all_recorded_workbenches(*root, "from manager stop", timings, info, keep);
        !all)
      join_failure(failures, all.error());
  }
  if (!failures.empty()) return util::fail(failures);
  return {};
}

// Without a store there is no root: the handles are stopped, but neither the store lock nor the
// run records are touched.
std::expected<void, std::string> stop_all_sidecars(const framework::AppHandle& app) {
  auto& state = app.state<WorkbenchSidecarState>();
  const auto& brand = brand::build_variant::brand();
  auto store = server::RuntimeControlStore::from_env(
      server::runtime_control_store::process_env,
      server::runtime_control_store::RuntimeHomeNames{brand.runtime_home_override_env,
                                                      brand.data_homes.runtime});
  return stop_all_sidecars(state, store ? std::optional<fs::path>(store->root) : std::nullopt);
}

}  // namespace workbench::running_sidecars
