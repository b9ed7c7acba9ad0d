/*
 * Opens the runtime store at a root and locks it under the env's display name; a layout failure
 * returns before any lock attempt.
 */
#include "workbench/command_env.h"

namespace workbench {

util::Result<server::RuntimeStoreLock> open_and_lock(const CommandEnv& env,
                                                     const std::filesystem::path& root) {
  const auto store = server::RuntimeControlStore::with_root(root);
  TRY(store.ensure_layout());
  return store.lock_with_timeout(env.lock_timeout, env.display_name);
}

}  // namespace workbench
