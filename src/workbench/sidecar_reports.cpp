/*
 * Builds the records that describe a sidecar to the page and turns them into JSON with a fixed key
 * order. The status builders share one helper that stamps the current time, and each then adds
 * what its state knows. The builders for one install take its identity from the install record or
 * from the start result. Sending a status is best effort and does not fail the caller.
 */
#include "workbench/sidecar_reports.h"

#include <filesystem>
#include <system_error>

#include "platform/host_target.h"
#include "server/runtime_control_store/runtime_control_store.h"

namespace workbench::sidecar_reports {
using registry::WorkbenchInstallRecord;
using util::OrderedJson;
namespace fs = std::filesystem;

OrderedJson workbench_host_target() {
  return OrderedJson{{"platform", platform::host_target::platform()},
                     {"arch", platform::host_target::arch()}};
}

// An optional without a value leaves its key out instead of writing null. A stopped status
// therefore has workbenchId, workbenchCode, version, state, packageOk, healthOk and updatedAt,
// with no pid, baseUrl or error.
OrderedJson to_json(const WorkbenchSidecarStatus& s) {
  OrderedJson o = OrderedJson::object();
  o["workbenchId"] = s.workbench_id;
  o["workbenchCode"] = s.workbench_code;
  o["version"] = s.version;
  o["state"] = s.state;
  o["packageOk"] = s.package_ok;
  o["healthOk"] = s.health_ok;
  if (s.pid) o["pid"] = *s.pid;
  if (s.base_url) o["baseUrl"] = *s.base_url;
  if (s.error) o["error"] = *s.error;
  o["updatedAt"] = s.updated_at;
  return o;
}

OrderedJson to_json(const SkillCatalogRefreshResult& r) {
  OrderedJson o = OrderedJson::object();
  o["status"] = r.status;
  // The error key appears when a message is set, whatever the status text says.
  if (r.error) o["error"] = *r.error;
  o["updatedAt"] = r.updated_at;
  return o;
}

OrderedJson to_json(const WorkbenchSidecarStartResult& r) {
  OrderedJson o = OrderedJson::object();
  o["workbenchId"] = r.workbench_id;
  o["workbenchCode"] = r.workbench_code;
  o["version"] = r.version;
  o["platform"] = r.platform;
  o["arch"] = r.arch;
  o["baseUrl"] = r.base_url;
  o["packageDir"] = r.package_dir;
  if (r.managed_cli) o["managedCli"] = registry::to_json(*r.managed_cli);
  // An empty list is left out like an absent optional, so a reader must treat a missing
  // managedSkills as no skills.
  if (!r.managed_skills.empty()) {
    OrderedJson skills = OrderedJson::array();
    for (const auto& s : r.managed_skills) skills.push_back(registry::to_json(s));
    o["managedSkills"] = std::move(skills);
  }
  if (r.skill_catalog_refresh) o["skillCatalogRefresh"] = to_json(*r.skill_catalog_refresh);
  // The pid is a plain number here, not an optional, so its key is written even when the value is
  // still 0.
  o["pid"] = r.pid;
  return o;
}

// The five keys are always present, even with empty text, unlike the optional keys of the status.
OrderedJson to_json(const WorkbenchSidecarStartFailure& f) {
  return OrderedJson{{"workbenchId", f.workbench_id},
                     {"workbenchCode", f.workbench_code},
                     {"version", f.version},
                     {"stage", f.stage},
                     {"error", f.error}};
}

namespace {
// The flags stay false and the optionals empty, so a caller has to claim package or health
// explicitly.
WorkbenchSidecarStatus make_status(std::string id, std::string code, std::string version,
                                   std::string state) {
  WorkbenchSidecarStatus s;
  s.workbench_id = std::move(id);
  s.workbench_code = std::move(code);
  s.version = std::move(version);
  s.state = std::move(state);
  // This is the time the status was built, not a time taken from the install record.
  s.updated_at = server::runtime_control_store::current_timestamp();
  return s;
}
}  // namespace

// State, flags and optionals are taken as given with no cross-check, so the caller must keep them
// consistent, such as no pid for a stopped sidecar.
WorkbenchSidecarStatus sidecar_status_from_record(const WorkbenchInstallRecord& record,
                                                  std::string state,
                                                  std::optional<std::uint32_t> pid,
                                                  std::optional<std::string> base_url,
                                                  bool package_ok, bool health_ok,
                                                  std::optional<std::string> error) {
  auto s =
      make_status(record.workbench_id, record.workbench_code, record.version, std::move(state));
  s.package_ok = package_ok;
  s.health_ok = health_ok;
  s.pid = pid;
  s.base_url = std::move(base_url);
  s.error = std::move(error);
  return s;
}

WorkbenchSidecarStatus stopped_sidecar_status(const WorkbenchInstallRecord& record) {
  std::error_code e1, e2;
  // The package counts as present when both its directory and its manifest file exist. A file
  // system error reads as false rather than throwing, and a missing directory skips the manifest
  // check.
  const bool package_ok =
      fs::is_directory(record.package_dir, e1) && fs::is_regular_file(record.manifest_path, e2);
  return sidecar_status_from_record(record, "stopped", std::nullopt, std::nullopt, package_ok,
                                    false, std::nullopt);
}

// Both flags are false here because nothing has been checked yet; it does not mean that the
// package is broken.
WorkbenchSidecarStatus starting_sidecar_status(std::string id, std::string code,
                                               std::string version) {
  return make_status(std::move(id), std::move(code), std::move(version), "starting");
}

// The pid and base URL stay empty and both flags false, even if the package is still on disk.
WorkbenchSidecarStatus error_sidecar_status(std::string id, std::string code, std::string version,
                                            std::string error) {
  auto s = make_status(std::move(id), std::move(code), std::move(version), "error");
  s.error = std::move(error);
  return s;
}

// No probe is made here: the start result itself is taken as proof that package and health are
// good, so call this after a successful start.
WorkbenchSidecarStatus running_sidecar_status_from_response(const WorkbenchSidecarStartResult& r) {
  auto s = make_status(r.workbench_id, r.workbench_code, r.version, "running");
  s.package_ok = true;
  s.health_ok = true;
  s.pid = r.pid;
  s.base_url = r.base_url;
  return s;
}

// The identity comes from the record, so a failure can be reported for a start that produced no
// result.
WorkbenchSidecarStartFailure workbench_sidecar_start_failure(const WorkbenchInstallRecord& record,
                                                             std::string stage, std::string error) {
  return WorkbenchSidecarStartFailure{record.workbench_id, record.workbench_code, record.version,
                                      std::move(stage), std::move(error)};
}

void emit_workbench_sidecar_status(const framework::AppHandle& app,
                                   const WorkbenchSidecarStatus& status) {
  try {
    // The conversion to JSON is inside the try as well, so an exception from it is dropped just
    // like one from the send.
    app.emit(kStatusEvent, framework::Json(to_json(status)));
  } catch (const std::exception&) {
    // Nobody listening, or a window going away: the status is not worth failing a command.
  }
}

}  // namespace workbench::sidecar_reports
