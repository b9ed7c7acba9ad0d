// The bodies of the single-sidecar commands: ensure (reuse the healthy sidecar or start one,
// publish its shim and Skills, persist the run, refresh the runtime's Skill catalog), repair
// and restart of an installed workbench, stop, and the status list. Ensure and its callers
// emit "starting" then "running" or "error"; stop emits "stopped". Every blocking step runs on
// the runtime's blocking pool.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "framework/runtime.h"
#include "platform/process_info.h"
#include "server/runtime_control_store/runtime_control_store.h"
#include "util/error.h"
#include "util/json_strict.h"
#include "workbench/manifest.h"
#include "workbench/package_download.h"
#include "workbench/pending_start.h"
#include "workbench/persist.h"
#include "workbench/registry.h"
#include "workbench/requests.h"
#include "workbench/sidecar_start.h"
#include "workbench/sidecar_stop.h"
#include "workbench/workbench_sidecar_installer.h"

namespace workbench::sidecar_commands {

// What the bodies reach of the world; the command table fills it from the application.
struct CommandEnv {
  framework::Runtime* runtime = nullptr;
  workbench_sidecar_installer::WorkbenchSidecarState* state = nullptr;
  std::function<util::Result<std::filesystem::path>()> store_root;
  std::function<void(const workbench_sidecar_installer::WorkbenchSidecarStatus&)> emit;
  std::function<bool()> services_suspended;  // the desktop updater's flag
  std::function<util::Result<std::filesystem::path>()> data_home;
  std::optional<std::filesystem::path> framework_resource_dir;
  std::map<std::string, std::string> inherited_env;
  sidecar_start::MemoryOriginSource memory;
  std::string display_name;
  // The install's package download (its time-out, redirects and size cap).
  package_download::DownloadOptions download;
  // The local server's credential for an account (the batch restart's fresh tokens).
  std::function<framework::Task<util::Result<util::OrderedJson>>(std::string account_id)>
      resolve_credential;
  const platform::ProcessInfo* process_info = &platform::system_process_info();
  // Production's waits; tests shorten them.
  std::chrono::milliseconds lock_timeout{3000};
  sidecar_stop::StopTimings stop_timings;
  std::optional<std::chrono::milliseconds> startup_timeout;  // else the manifest's
  std::chrono::milliseconds probe_interval{150};
  std::chrono::milliseconds probe_timeout{2000};
  std::chrono::milliseconds refresh_timeout{10000};
  // Tests: ends a start at a step as a killed shell would.
  sidecar_start::AbandonAt abandon;
};

std::string not_installed_error(std::string_view workbench_id);

// Steps the install shares.
// The store lock, once the store's layout is in place.
util::Result<server::RuntimeStoreLock> open_and_lock(const CommandEnv& env,
                                                     const std::filesystem::path& root);
// Publishes the package's shim and Skills, then records the running install (`facts`, completed
// with what was published and returned); either failure stops the sidecar, `persist_failure`
// naming the stop in the log. The start's pending record goes once the install is recorded or
// the sidecar stopped.
util::Result<persist::InstallFacts> publish_and_persist(
    const CommandEnv& env, const std::filesystem::path& root,
    const manifest::WorkbenchPackageManifest& manifest, persist::InstallFacts facts,
    const char* persist_failure);
// The pending record of a start, written before its spawn so that a start cut short at any
// later point leaves a record of itself; `uncommitted_package_dir` is an install's new version.
util::Result<pending_start::PendingStart> record_pending_start(
    const std::filesystem::path& root, std::string workbench_id, std::string version,
    const std::filesystem::path& package_dir, const std::filesystem::path& entrypoint,
    std::optional<std::filesystem::path> uncommitted_package_dir);
// Start inputs with what comes from the environment filled in (variables, waits, time-outs).
sidecar_start::StartInputs start_inputs(const CommandEnv& env);
// The answer for a recorded start; the runtime's Skill catalog is refreshed when it has Skills.
framework::Task<workbench_sidecar_installer::WorkbenchSidecarStartResult> start_result(
    CommandEnv env, std::filesystem::path root, persist::InstallFacts facts);

framework::Task<util::Result<workbench_sidecar_installer::WorkbenchSidecarStartResult>>
ensure_workbench_sidecar_running(CommandEnv env, requests::WorkbenchSidecarEnsureRequest request,
                                 requests::ValidatedSidecarAuthContext context);
framework::Task<util::Result<workbench_sidecar_installer::WorkbenchSidecarStartResult>>
restart_workbench_sidecar_body(CommandEnv env, registry::WorkbenchInstallRecord record,
                               requests::ValidatedSidecarAuthContext context);

// The commands, from their decoded arguments.
framework::Task<util::Result<util::OrderedJson>> ensure_workbench_sidecar(
    CommandEnv env, requests::WorkbenchSidecarEnsureRequest request,
    requests::WorkbenchSidecarAuthContext context);
framework::Task<util::Result<util::OrderedJson>> repair_workbench_sidecar(
    CommandEnv env, requests::WorkbenchSidecarCommandRequest request,
    requests::WorkbenchSidecarAuthContext context);
framework::Task<util::Result<util::OrderedJson>> restart_workbench_sidecar(
    CommandEnv env, requests::WorkbenchSidecarCommandRequest request,
    requests::WorkbenchSidecarAuthContext context);
framework::Task<util::Result<util::OrderedJson>> stop_workbench_sidecar(
    CommandEnv env, requests::WorkbenchSidecarCommandRequest request);
framework::Task<util::Result<util::OrderedJson>> list_workbench_sidecar_status(CommandEnv env);

// One row of the status list (blocking; may clear stale run records).
workbench_sidecar_installer::WorkbenchSidecarStatus sidecar_status_for_record(
    const CommandEnv& env, const std::filesystem::path& root,
    const registry::WorkbenchInstallRecord& record);

}  // namespace workbench::sidecar_commands
