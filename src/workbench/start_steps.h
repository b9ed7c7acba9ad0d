// The steps of a sidecar start that install and ensure share, each written once: the check that
// the desktop updater has not suspended the services, the store lock, the launch preparation of an
// installed package, the pending record, the start inputs, the install facts of a started sidecar,
// the publication and records, the answer, and the status events around the whole start.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "framework/runtime.h"
#include "util/error.h"
#include "workbench/command_env.h"
#include "workbench/manifest.h"
#include "workbench/pending_start.h"
#include "workbench/persist.h"
#include "workbench/requests.h"
#include "workbench/sidecar_launch.h"
#include "workbench/sidecar_reports.h"
#include "workbench/sidecar_start.h"

namespace workbench::start_steps {

// The workbench a start is for, as ensure names it and an install names it too.
using StartTarget = requests::WorkbenchSidecarEnsureRequest;

// "update_installing" while the desktop updater holds the services suspended.
util::Result<void> check_not_suspended(const CommandEnv& env);

// The store lock a start holds, taken on the blocking pool; a suspension that began while the
// start waited for it ends the start as the check does.
framework::Task<util::Result<server::RuntimeStoreLock>> lock_for_start(CommandEnv env,
                                                                       std::filesystem::path root);

// An installed package made ready to launch: its entrypoint resolved inside it and executable,
// and the connector resources found.
struct Launch {
  std::filesystem::path entrypoint;
  std::filesystem::path connector_dir;
};
util::Result<Launch> prepare_launch(const CommandEnv& env, const std::filesystem::path& root,
                                    const std::filesystem::path& package_dir,
                                    const manifest::WorkbenchPackageManifest& manifest);

// The pending record of a start, written before its spawn so that a start cut short at any
// later point leaves a record of itself; `uncommitted_package_dir` is an install's new version.
util::Result<pending_start::PendingStart> record_pending_start(
    const std::filesystem::path& root, std::string workbench_id, std::string version,
    const std::filesystem::path& package_dir, const std::filesystem::path& entrypoint,
    std::optional<std::filesystem::path> uncommitted_package_dir);

// The start's inputs: what comes from the environment (variables, waits, time-outs), then the
// package to launch and for whom.
sidecar_start::StartInputs start_inputs(const CommandEnv& env, const std::filesystem::path& root,
                                        const StartTarget& target,
                                        const std::filesystem::path& package_dir,
                                        const Launch& launch, std::filesystem::path data_home,
                                        const manifest::WorkbenchPackageManifest& manifest,
                                        const sidecar_launch::SidecarStartContext& context,
                                        pending_start::PendingStart pending);

// What the records say of a started sidecar; an install adds its package's metadata.
persist::InstallFacts install_facts(const StartTarget& target,
                                    const std::filesystem::path& package_dir,
                                    const manifest::WorkbenchPackageManifest& manifest,
                                    const sidecar_start::StartResult& running);

// Publishes the package's shim and Skills, then records the running install (`facts`, completed
// with what was published and returned); either failure stops the sidecar, `persist_failure`
// naming the stop in the log. The start's pending record goes once the install is recorded or
// the sidecar stopped.
util::Result<persist::InstallFacts> publish_and_persist(
    const CommandEnv& env, const std::filesystem::path& root,
    const manifest::WorkbenchPackageManifest& manifest, persist::InstallFacts facts,
    const char* persist_failure);

// The answer for a recorded start; the runtime's Skill catalog is refreshed when it has Skills.
framework::Task<sidecar_reports::WorkbenchSidecarStartResult> start_result(
    CommandEnv env, std::filesystem::path root, persist::InstallFacts facts);

// "starting", then the start, then "running" or "error", each through `emit` when it is set.
framework::Task<util::Result<sidecar_reports::WorkbenchSidecarStartResult>> with_status_events(
    std::function<void(const sidecar_reports::WorkbenchSidecarStatus&)> emit, StartTarget target,
    framework::Task<util::Result<sidecar_reports::WorkbenchSidecarStartResult>> start);

}  // namespace workbench::start_steps
