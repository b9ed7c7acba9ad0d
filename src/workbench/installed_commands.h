// The commands over the installed workbenches that start no sidecar: the list, and the mark of
// a workbench's sync state (under the store lock).
#pragma once
#include "util/error.h"
#include "util/json_strict.h"
#include "workbench/command_env.h"
#include "workbench/requests.h"

namespace workbench::installed_commands {

// {items, total} once the store's layout is in place.
util::Result<util::OrderedJson> list_installed_workbenches(const CommandEnv& env);
// The request checked before the lock is taken; the changed record's view.
util::Result<util::OrderedJson> mark_workbench_sync_state(
    const CommandEnv& env, requests::WorkbenchSyncStateRequest request);

}  // namespace workbench::installed_commands
