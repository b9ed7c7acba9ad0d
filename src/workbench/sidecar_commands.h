// The bodies of the single-sidecar commands: ensure (reuse the healthy sidecar or start one,
// publish its shim and Skills, persist the run, refresh the runtime's Skill catalog), repair
// and restart of an installed workbench, stop, and the status list. Ensure and its callers
// emit "starting" then "running" or "error"; stop emits "stopped". Every blocking step runs on
// the runtime's blocking pool.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/runtime.h"
#include "util/error.h"
#include "util/json_strict.h"
#include "workbench/command_env.h"
#include "workbench/registry.h"
#include "workbench/requests.h"
#include "workbench/sidecar_reports.h"

namespace workbench::sidecar_commands {

std::string not_installed_error(std::string_view workbench_id);

framework::Task<util::Result<sidecar_reports::WorkbenchSidecarStartResult>>
ensure_workbench_sidecar_running(CommandEnv env, requests::WorkbenchSidecarEnsureRequest request,
                                 requests::ValidatedSidecarAuthContext context);
framework::Task<util::Result<sidecar_reports::WorkbenchSidecarStartResult>>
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
sidecar_reports::WorkbenchSidecarStatus sidecar_status_for_record(
    const CommandEnv& env, const std::filesystem::path& root,
    const registry::WorkbenchInstallRecord& record);

}  // namespace workbench::sidecar_commands
