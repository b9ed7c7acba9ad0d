// The restart of every installed sidecar after sign-in: all are stopped first, then each one of
// the host's target is ensured again, one after the other, with the given credentials or, when
// the caller's context names a device session (avatar workbenches aside), a fresh token from the
// local server provided the server still reports that session. Per-workbench failures are items
// of the answer; only the store and the record read fail the call.
#pragma once
#include <string_view>

#include "framework/runtime.h"
#include "util/error.h"
#include "util/json_strict.h"
#include "workbench/command_env.h"
#include "workbench/requests.h"

namespace workbench::batch_restart {

// "avatar", "star-avatar" or "zorvek-avatar" once trimmed, lower-cased and "_" turned to "-".
bool is_avatar_workbench_code(std::string_view code);

// {items, failures, total}
framework::Task<util::Result<util::OrderedJson>> restart_installed_workbench_sidecars(
    CommandEnv env, requests::WorkbenchSidecarAuthContext context);

}  // namespace workbench::batch_restart
