// The running workbench sidecars, keyed by workbench id.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "framework/framework.h"
#include "util/poison_mutex.h"

namespace workbench_sidecar_installer {

struct RunningSidecar {
  int pid = -1;
  std::string workbench_id;
};

struct WorkbenchSidecarState {
  util::PoisonMutex lock;
  std::map<std::string, RunningSidecar> running;  // guarded by `lock`
};

// Stops every running sidecar; the first failure is the error.
std::expected<void, std::string> stop_all_sidecars(const framework::AppHandle& app);

}  // namespace workbench_sidecar_installer
