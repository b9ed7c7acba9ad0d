// The records the page learns sidecars through, each written with its fixed key order: the
// status (answered, and pushed as "workbench-sidecar-status-changed"), the start result and the
// batch-restart failure; and the host target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "util/json_strict.h"
#include "workbench/registry.h"

namespace workbench::sidecar_reports {

// {"platform", "arch"} of this build.
util::OrderedJson workbench_host_target();

// The page listens by this exact text, so a change here must be made there too.
inline constexpr const char* kStatusEvent = "workbench-sidecar-status-changed";

// One snapshot of a sidecar. The defaults are the cautious reading: no package, no health, no
// process.
struct WorkbenchSidecarStatus {
  std::string workbench_id, workbench_code, version;
  std::string state;  // "stopped", "starting", "running", "error", "unhealthy"
  bool package_ok = false;
  bool health_ok = false;
  // Empty when no process is known; the key is then missing from the JSON. The base URL and error
  // below follow the same rule.
  std::optional<std::uint32_t> pid;
  std::optional<std::string> base_url;
  std::optional<std::string> error;
  std::string updated_at;
};

// The outcome of a catalog refresh, carried inside a start result so that its error can be
// reported next to a start that succeeded.
struct SkillCatalogRefreshResult {
  std::string status;  // "synced" or "failed"
  std::optional<std::string> error;
  std::string updated_at;
};

// What a successful start answers. An empty CLI record, skill list or refresh result is left out
// of the JSON.
struct WorkbenchSidecarStartResult {
  std::string workbench_id, workbench_code, version, platform, arch, base_url, package_dir;
  std::optional<registry::WorkbenchManagedCliRecord> managed_cli;
  std::vector<registry::WorkbenchManagedSkillRecord> managed_skills;
  std::optional<SkillCatalogRefreshResult> skill_catalog_refresh;
  // 0 until the start fills it in; it is written to the JSON either way.
  std::uint32_t pid = 0;
};

// Stage and error are free text here, and the other three fields copy the install record.
struct WorkbenchSidecarStartFailure {
  std::string workbench_id, workbench_code, version, stage, error;
};

// The overloads fix the key order by order of insertion, so moving a line in one changes the
// output.
util::OrderedJson to_json(const WorkbenchSidecarStatus& status);
util::OrderedJson to_json(const SkillCatalogRefreshResult& result);
util::OrderedJson to_json(const WorkbenchSidecarStartResult& result);
util::OrderedJson to_json(const WorkbenchSidecarStartFailure& failure);

// The general builder, for states without a shortcut below, such as "unhealthy".
WorkbenchSidecarStatus sidecar_status_from_record(const registry::WorkbenchInstallRecord& record,
                                                  std::string state,
                                                  std::optional<std::uint32_t> pid,
                                                  std::optional<std::string> base_url,
                                                  bool package_ok, bool health_ok,
                                                  std::optional<std::string> error);
// Looks at the disk to set the package flag, unlike the other builders.
WorkbenchSidecarStatus stopped_sidecar_status(const registry::WorkbenchInstallRecord& record);
WorkbenchSidecarStatus starting_sidecar_status(std::string workbench_id, std::string workbench_code,
                                               std::string version);
WorkbenchSidecarStatus error_sidecar_status(std::string workbench_id, std::string workbench_code,
                                            std::string version, std::string error);
// Reports package and health as good without checking either.
WorkbenchSidecarStatus running_sidecar_status_from_response(
    const WorkbenchSidecarStartResult& result);
WorkbenchSidecarStartFailure workbench_sidecar_start_failure(
    const registry::WorkbenchInstallRecord& record, std::string stage, std::string error);

// Sends the status to every window; a failed send is ignored.
void emit_workbench_sidecar_status(const framework::AppHandle& app,
                                   const WorkbenchSidecarStatus& status);

}  // namespace workbench::sidecar_reports
