// The desktop updater's managed state: the pending update and its three flags. Other
// subsystems read the flags (an install holds the local servers stopped).
#pragma once

#include <atomic>
#include <optional>

#include <nlohmann/json.hpp>

#include "util/poison_mutex.h"

namespace desktop_updater {

struct DesktopUpdater {
  util::PoisonMutex lock;
  std::optional<nlohmann::json> pending;  // guarded by `lock`
  std::atomic<bool> busy{false};
  std::atomic<bool> services_suspended{false};
  std::atomic<bool> install_active{false};
};

}  // namespace desktop_updater
