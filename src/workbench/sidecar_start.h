// Starting one sidecar: a free port, the memory origin of the caller's account (best effort),
// the child spawned in its own process group with the ordered environment, then health and
// version probes until the start-up time-out, and the handle registered in the state. A child
// that fails to become healthy, or cannot be registered, is stopped before the error returns.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "framework/framework.h"
#include "framework/runtime.h"
#include "server/zorvek_server/connection.h"
#include "util/error.h"
#include "workbench/manifest.h"
#include "workbench/pending_start.h"
#include "workbench/running_sidecars.h"
#include "workbench/sidecar_launch.h"
#include "workbench/sidecar_stop.h"

namespace workbench::sidecar_start {

// The memory origin for an account, or the lookup's failure code.
using MemoryOriginSource =
    std::function<framework::Task<util::Result<std::string>>(std::string account_id)>;

// Where a start can be cut short, in order: its pending record written and nothing spawned; the
// child spawned and its pid not yet recorded; the pid recorded and its health not yet awaited;
// healthy and registered, its run record not yet written; run record and registry written, the
// pending record not yet removed.
enum class StartStep { Recorded, Spawned, Waiting, Healthy, Persisted };
// For tests: true at a step ends the start there as a killed shell would, leaving the child, the
// pending record and the package as they are; the start answers kAbandoned.
using AbandonAt = std::function<bool(StartStep)>;
inline constexpr const char* kAbandoned = "Workbench Sidecar start abandoned";

struct StartInputs {
  std::string workbench_id;
  std::string version;
  std::filesystem::path package_dir;
  std::filesystem::path entrypoint;  // resolved inside the package, executable
  std::filesystem::path store_root;
  std::filesystem::path data_home;
  std::filesystem::path connector_resource_dir;
  manifest::WorkbenchPackageManifest manifest;
  sidecar_launch::SidecarStartContext context;
  std::map<std::string, std::string> inherited_env;  // the shell's own environment
  // Production: the manifest's startupTimeoutSeconds, probes every 150 ms, 2 s per probe.
  std::optional<std::chrono::milliseconds> startup_timeout;
  std::chrono::milliseconds probe_interval{150};
  std::chrono::milliseconds probe_timeout{2000};
  sidecar_stop::StopTimings stop_timings;
  // The start's pending record, already written by the caller; the start adds the child's pid
  // and removes it once it has stopped a child that failed.
  std::optional<pending_start::PendingStart> pending;
  AbandonAt abandon;
};

struct StartResult {
  std::string base_url;
  std::uint32_t pid = 0;
};

// GET with no proxy: true for a 2xx answer, false for anything else.
bool probe_workbench_health(const std::string& url, std::chrono::milliseconds timeout);
// Health, then (only when healthy) version.
bool workbench_health_client(const std::string& base_url,
                             const manifest::WorkbenchPackageManifest& manifest,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// The service-config answer of a running local server: the validated memory origin, or
// "zorvek_connection_lost" / "memory_configuration_unavailable" / "memory_configuration_invalid".
util::Result<std::string> fetch_memory_origin(
    const server::zorvek_server::LocalConnection& server,
    std::chrono::milliseconds timeout = std::chrono::seconds(8));
std::string memory_configuration_unavailable_error();
// Production source: bootstrap the account's local server, then fetch_memory_origin.
MemoryOriginSource local_server_memory_origin(framework::AppHandle app);

framework::Task<util::Result<StartResult>> start_workbench_sidecar_process(
    framework::Runtime& runtime, running_sidecars::WorkbenchSidecarState& state, StartInputs inputs,
    MemoryOriginSource memory);

}  // namespace workbench::sidecar_start
