// The install of a workbench package: checks, the download (each redirect checked before it is
// followed), size and digest, then under the store lock the stop of the old sidecar, extraction
// into staging, the move into place, the start, publication and the records. A package moved
// into place is taken back unless the install is recorded: a replaced copy of the same version
// returns, a new version is retired. No URL is logged or answered: it may carry a signed query.
#pragma once
#include "framework/runtime.h"
#include "util/error.h"
#include "util/json_strict.h"
#include "workbench/command_env.h"
#include "workbench/requests.h"
#include "workbench/sidecar_reports.h"

namespace workbench::sidecar_install {

framework::Task<util::Result<sidecar_reports::WorkbenchSidecarStartResult>>
install_workbench_package(CommandEnv env, requests::WorkbenchSidecarInstallRequest request,
                          requests::ValidatedSidecarAuthContext context);

// The command: auth check (no event on failure), "starting", the body, "running" or "error".
framework::Task<util::Result<util::OrderedJson>> install_workbench_sidecar(
    CommandEnv env, requests::WorkbenchSidecarInstallRequest request,
    requests::WorkbenchSidecarAuthContext context);

}  // namespace workbench::sidecar_install
