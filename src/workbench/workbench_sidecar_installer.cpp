#include "workbench/workbench_sidecar_installer.h"

namespace workbench_sidecar_installer {

// Sidecars are not started by this build yet, so the map is always empty; the lock rules
// already hold.
std::expected<void, std::string> stop_all_sidecars(const framework::AppHandle& app) {
  auto& state = app.state<WorkbenchSidecarState>();
  auto guard = state.lock.lock();
  if (guard.was_poisoned()) return std::unexpected(std::string("workbench sidecar state lock is poisoned"));
  state.running.clear();
  return {};
}

}  // namespace workbench_sidecar_installer
