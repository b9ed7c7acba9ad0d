// What the workbench command bodies reach of the world, and the store lock they take with it. The
// command table fills it from the application; tests fill it with their own roots, fakes and
// shortened waits.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "framework/runtime.h"
#include "platform/process_info.h"
#include "server/runtime_control_store/runtime_control_store.h"
#include "util/error.h"
#include "util/json_strict.h"
#include "workbench/package_download.h"
#include "workbench/running_sidecars.h"
#include "workbench/sidecar_reports.h"
#include "workbench/sidecar_start.h"
#include "workbench/sidecar_stop.h"

namespace workbench {

struct CommandEnv {
  framework::Runtime* runtime = nullptr;
  running_sidecars::WorkbenchSidecarState* state = nullptr;
  std::function<util::Result<std::filesystem::path>()> store_root;
  std::function<void(const sidecar_reports::WorkbenchSidecarStatus&)> emit;
  std::function<bool()> services_suspended;  // the desktop updater's flag
  std::function<util::Result<std::filesystem::path>()> data_home;
  std::optional<std::filesystem::path> framework_resource_dir;
  std::map<std::string, std::string> inherited_env;
  sidecar_start::MemoryOriginSource memory;
  std::string display_name;
  // The install's package download (its time-out, redirects and size cap).
  package_download::DownloadOptions download;
  // The local server's credential for an account (the batch restart's fresh tokens).
  std::function<framework::Task<util::Result<util::OrderedJson>>(std::string account_id)>
      resolve_credential;
  const platform::ProcessInfo* process_info = &platform::system_process_info();
  // Production's waits; tests shorten them.
  std::chrono::milliseconds lock_timeout{3000};
  sidecar_stop::StopTimings stop_timings;
  std::optional<std::chrono::milliseconds> startup_timeout;  // else the manifest's
  std::chrono::milliseconds probe_interval{150};
  std::chrono::milliseconds probe_timeout{2000};
  std::chrono::milliseconds refresh_timeout{10000};
  // Tests: ends a start at a step as a killed shell would.
  sidecar_start::AbandonAt abandon;
};

// The store lock within the env's wait, once the store's layout is in place.
util::Result<server::RuntimeStoreLock> open_and_lock(const CommandEnv& env,
                                                     const std::filesystem::path& root);

}  // namespace workbench
