/*
 * Resolves the store root from the env and leaves the record work to the installed functions;
 * listing takes no lock, and a malformed mark request fails before the root is even resolved.
 */
#include "workbench/installed_commands.h"

#include <filesystem>

#include "server/runtime_control_store/runtime_control_store.h"
#include "workbench/installed.h"

namespace workbench::installed_commands {
namespace fs = std::filesystem;

util::Result<util::OrderedJson> list_installed_workbenches(const CommandEnv& env) {
  const fs::path root = TRY(env.store_root());
  TRY(server::RuntimeControlStore::with_root(root).ensure_layout());
  return installed::list_install_records(root);
}

util::Result<util::OrderedJson> mark_workbench_sync_state(
    const CommandEnv& env, requests::WorkbenchSyncStateRequest request) {
  TRY(installed::check_sync_state_request(request));
  const fs::path root = TRY(env.store_root());
  // The named variable keeps the lock until return, across the registry's read and rewrite.
  auto lock = TRY(open_and_lock(env, root));
  return installed::update_install_sync_state(root, request);
}

}  // namespace workbench::installed_commands
