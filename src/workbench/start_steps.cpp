/*
 * Holds the steps that a sidecar start is assembled from. A caller takes the store lock, resolves
 * what to launch, writes the pending record and builds the inputs for the process start; the facts
 * of the running sidecar are then completed, persisted and turned into the answer. The pending
 * record spans the risky middle: it is written before the spawn and removed only after the run
 * record exists or the sidecar has been stopped.
 */
#include "workbench/start_steps.h"

#include "framework/log.h"
#include "server/runtime_control_store/runtime_control_store.h"
#include "workbench/managed_assets.h"
#include "workbench/skill_catalog_refresh.h"

namespace workbench::start_steps {
namespace fs = std::filesystem;
using server::runtime_control_store::display_path;
using sidecar_reports::WorkbenchSidecarStartResult;

namespace {
auto logger() { return framework::log::logger("app_lib::workbench_sidecar_installer"); }

constexpr const char* kUpdateInstalling = "update_installing";
}  // namespace

util::Result<void> check_not_suspended(const CommandEnv& env) {
  if (env.services_suspended && env.services_suspended()) return util::fail(kUpdateInstalling);
  return {};
}

framework::Task<util::Result<server::RuntimeStoreLock>> lock_for_start(CommandEnv env,
                                                                       fs::path root) {
  // Opening and locking may block, so they run off the coroutine's thread. The job copies env and
  // root, so it does not depend on this frame's variables.
  auto lock_job = env.runtime->blocking([env, root] { return open_and_lock(env, root); });
  auto done = co_await std::move(lock_job);
  auto lock = CO_TRY(util::flatten(std::move(done)));
  // Checked only once the lock is held, because an update may have begun while this start was
  // waiting for it.
  CO_TRY(check_not_suspended(env));
  co_return std::move(lock);
}

// Nothing is spawned or recorded here, so a bad entrypoint or connector directory fails the start
// with no process to clean up.
util::Result<Launch> prepare_launch(const CommandEnv& env, const fs::path& root,
                                    const fs::path& package_dir,
                                    const manifest::WorkbenchPackageManifest& manifest) {
  Launch launch;
  launch.entrypoint = TRY(manifest::resolve_entrypoint(package_dir, manifest.entrypoint));
  TRY(manifest::ensure_executable(launch.entrypoint));
  launch.connector_dir = TRY(sidecar_launch::resolve_connector_resource_dir(
      server::RuntimeControlStore::with_root(root), env.framework_resource_dir, env.display_name));
  return launch;
}

// Must succeed before the child is spawned: if the shell dies in between, this record is what
// tells of the start. A failed write returns the error, and the caller has no pending start to
// pass on.
util::Result<pending_start::PendingStart> record_pending_start(
    const fs::path& root, std::string workbench_id, std::string version,
    const fs::path& package_dir, const fs::path& entrypoint,
    std::optional<fs::path> uncommitted_package_dir) {
  pending_start::PendingStart pending;
  pending.workbench_id = std::move(workbench_id);
  pending.version = std::move(version);
  pending.package_dir = display_path(package_dir);
  pending.entrypoint = entrypoint.string();
  if (uncommitted_package_dir)
    pending.uncommitted_package_dir = display_path(*uncommitted_package_dir);
  pending.created_at = server::runtime_control_store::current_timestamp();
  TRY(pending_start::write_pending_start(root, pending));
  return pending;
}

sidecar_start::StartInputs start_inputs(const CommandEnv& env, const fs::path& root,
                                        const StartTarget& target, const fs::path& package_dir,
                                        const Launch& launch, fs::path data_home,
                                        const manifest::WorkbenchPackageManifest& manifest,
                                        const sidecar_launch::SidecarStartContext& context,
                                        pending_start::PendingStart pending) {
  sidecar_start::StartInputs in;
  in.inherited_env = env.inherited_env;
  in.startup_timeout = env.startup_timeout;
  in.probe_interval = env.probe_interval;
  in.probe_timeout = env.probe_timeout;
  in.stop_timings = env.stop_timings;
  in.abandon = env.abandon;
  in.workbench_id = target.workbench_id;
  in.version = target.version;
  in.package_dir = package_dir;
  in.entrypoint = launch.entrypoint;
  in.store_root = root;
  in.data_home = std::move(data_home);
  in.connector_resource_dir = launch.connector_dir;
  in.manifest = manifest;
  in.context = context;
  in.pending = std::move(pending);
  return in;
}

persist::InstallFacts install_facts(const StartTarget& target, const fs::path& package_dir,
                                    const manifest::WorkbenchPackageManifest& manifest,
                                    const sidecar_start::StartResult& running) {
  persist::InstallFacts facts;
  facts.workbench_id = target.workbench_id;
  facts.workbench_code = target.workbench_code;
  facts.version = target.version;
  facts.platform = target.platform;
  facts.arch = target.arch;
  facts.package_dir = package_dir;
  // This is the manifest's own entrypoint text, not the resolved path in Launch; stopping a legacy
  // record joins it to package_dir again.
  facts.entrypoint = manifest.entrypoint;
  facts.base_url = running.base_url;
  facts.pid = running.pid;
  return facts;
}

util::Result<persist::InstallFacts> publish_and_persist(
    const CommandEnv& env, const fs::path& root, const manifest::WorkbenchPackageManifest& manifest,
    persist::InstallFacts facts, const char* persist_failure) {
  // The pending record stays while the sidecar may still run unrecorded.
  const auto stop = [&](const char* reason) {
    // The pending record is cleared only if the stop succeeded. A failure to clear is dropped,
    // since the caller is already returning the error that led here.
    if (running_sidecars::stop_workbench_sidecar_by_id(*env.state, root, facts.workbench_id, reason,
                                                       env.stop_timings, *env.process_info))
      (void)pending_start::clear_pending_start(root, facts.workbench_id);
  };
  // Publishing comes before persisting because the CLI and Skills it yields are part of the facts
  // that get stored.
  auto published = managed_assets::publish_managed_assets(
      root, facts.package_dir, facts.workbench_id, facts.version, manifest);
  if (!published) {
    stop("after failed managed asset publish");
    return util::fail(published.error());
  }
  facts.managed_cli = published->cli;
  facts.managed_skills = published->skills;
  if (auto persisted = persist::persist_install_success(root, facts, *env.process_info);
      !persisted) {
    stop(persist_failure);
    return util::fail(persisted.error());
  }
  // Sits between the persisted record and the clearing below, so a test can leave both records on
  // disk together.
  if (env.abandon && env.abandon(sidecar_start::StartStep::Persisted))
    return util::fail(sidecar_start::kAbandoned);
  // The sidecar is running and recorded by now, so a leftover pending record is worth a warning
  // but not a failed start.
  if (auto cleared = pending_start::clear_pending_start(root, facts.workbench_id); !cleared)
    logger()->warn("failed to clear pending Workbench Sidecar start workbench_id={}: {}",
                   facts.workbench_id, cleared.error());
  return facts;
}

// Parameters are taken by value because the coroutine can be suspended during the refresh and must
// not refer to a caller's expired objects.
framework::Task<WorkbenchSidecarStartResult> start_result(CommandEnv env, fs::path root,
                                                          persist::InstallFacts facts) {
  WorkbenchSidecarStartResult result;
  result.workbench_id = facts.workbench_id;
  result.workbench_code = facts.workbench_code;
  result.version = facts.version;
  result.platform = facts.platform;
  result.arch = facts.arch;
  result.base_url = facts.base_url;
  result.package_dir = display_path(facts.package_dir);
  result.managed_cli = facts.managed_cli;
  result.managed_skills = facts.managed_skills;
  result.pid = facts.pid;
  if (!facts.managed_skills.empty()) {
    // The refresh blocks on HTTP, hence the separate job. Passing true is right because the list
    // was just found not empty.
    auto refresh_job = env.runtime->blocking([env, root] {
      return skill_catalog_refresh::refresh_runtime_skill_catalog(root, true, env.display_name,
                                                                  env.refresh_timeout);
    });
    auto refreshed = co_await std::move(refresh_job);
    if (refreshed) {
      result.skill_catalog_refresh = std::move(*refreshed);
    } else {
      // The job itself failed, not the request, so no result came back; one is built here and the
      // start still counts as successful.
      result.skill_catalog_refresh = sidecar_reports::SkillCatalogRefreshResult{
          "failed", refreshed.error(), server::runtime_control_store::current_timestamp()};
    }
  }
  co_return result;
}

// Wraps a start so that a listener sees "starting" before the result is awaited, then exactly one
// of running or error. The result is passed on unchanged, and an empty emit simply turns the
// events off.
framework::Task<util::Result<WorkbenchSidecarStartResult>> with_status_events(
    std::function<void(const sidecar_reports::WorkbenchSidecarStatus&)> emit, StartTarget target,
    framework::Task<util::Result<WorkbenchSidecarStartResult>> start) {
  if (emit)
    emit(sidecar_reports::starting_sidecar_status(target.workbench_id, target.workbench_code,
                                                  target.version));
  auto result = co_await std::move(start);
  if (emit) {
    if (result) {
      emit(sidecar_reports::running_sidecar_status_from_response(*result));
    } else {
      emit(sidecar_reports::error_sidecar_status(target.workbench_id, target.workbench_code,
                                                 target.version, result.error()));
    }
  }
  co_return result;
}

}  // namespace workbench::start_steps
