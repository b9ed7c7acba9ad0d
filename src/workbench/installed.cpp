/*
 * Answers what is installed from the registry, falling back to a scan of the packages directory
 * when the registry has no items. Listing, lookup and the sync-state mark share that fallback, so
 * callers get the same record type either way. The reading functions leave scanned records in
 * memory, while update_install_sync_state writes them, so its first success on an empty registry
 * turns the scan's result into registry contents. It reads, changes and rewrites the whole
 * registry, which is why its caller must hold the store lock throughout.
 */
#include "workbench/installed.h"

#include <map>
#include <system_error>

#include "framework/log.h"
#include "platform/host_target.h"
#include "server/runtime_control_store/runtime_control_store.h"
#include "util/ascii.h"
#include "util/utf8_text.h"
#include "workbench/checks.h"
#include "workbench/manifest.h"

namespace workbench::installed {
namespace fs = std::filesystem;
using registry::WorkbenchInstallRecord;
using util::OrderedJson;

namespace {
auto logger() { return framework::log::logger("app_lib::workbench_sidecar_installer"); }
std::string shown(const fs::path& p) { return server::runtime_control_store::display_path(p); }

bool valid_utf8_name(const fs::path& p) { return util::utf8_text::is_valid(p.filename().native()); }

// Directory entries that are plain directories with a valid segment name; others pass silently.
std::vector<fs::path> segment_dirs(const fs::path& dir, std::string_view label) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // An unreadable directory yields an empty list here. For the packages directory itself,
  // discover_installed_packages reports that failure beforehand; an unreadable workbench directory
  // merely contributes no versions.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    // symlink_status looks at the entry itself, so a link to a directory is skipped rather than
    // scanned.
    const auto type = it->symlink_status(tec).type();
    if (tec || type != fs::file_type::directory) continue;
    if (!valid_utf8_name(it->path())) continue;
    if (!checks::validate_package_segment(it->path().filename().native(), label)) continue;
    out.push_back(it->path());
  }
  return out;
}
}  // namespace

std::string install_state(const WorkbenchInstallRecord& record) {
  std::error_code ec1, ec2;
  // The error_code overloads turn a missing or unreadable path into false instead of an exception,
  // so such a record still gets a view, marked "broken".
  const bool ok =
      fs::is_directory(record.package_dir, ec1) && fs::is_regular_file(record.manifest_path, ec2);
  return ok ? "installed" : "broken";
}

// Unset optional fields are left out rather than written as null, and so is an empty skill list.
// installState is worked out from the disk at each call, so two views of one record can differ.
OrderedJson install_record_view(const WorkbenchInstallRecord& r) {
  OrderedJson o = OrderedJson::object();
  o["workbenchId"] = r.workbench_id;
  o["workbenchCode"] = r.workbench_code;
  o["installedVersion"] = r.version;
  o["platform"] = r.platform;
  o["arch"] = r.arch;
  o["installState"] = install_state(r);
  o["syncState"] = r.sync_state;
  if (r.sync_error) o["syncError"] = *r.sync_error;
  if (r.name) o["name"] = *r.name;
  if (r.description) o["description"] = *r.description;
  if (r.icon_url) o["iconUrl"] = *r.icon_url;
  if (r.package_sha256) o["packageSha256"] = *r.package_sha256;
  if (r.package_size_bytes) o["packageSizeBytes"] = *r.package_size_bytes;
  o["packageDir"] = r.package_dir;
  o["manifestPath"] = r.manifest_path;
  if (r.managed_cli) o["managedCli"] = registry::to_json(*r.managed_cli);
  if (!r.managed_skills.empty()) {
    OrderedJson skills = OrderedJson::array();
    for (const auto& s : r.managed_skills) skills.push_back(registry::to_json(s));
    o["managedSkills"] = std::move(skills);
  }
  o["installedAt"] = r.installed_at;
  o["updatedAt"] = r.updated_at;
  return o;
}

util::Result<std::vector<WorkbenchInstallRecord>> discover_installed_packages(
    const fs::path& root) {
  const fs::path packages = registry::packages_dir(root);
  std::error_code ec;
  // A store without a packages directory has nothing installed, which is an empty success and not
  // an error.
  if (!fs::is_directory(packages, ec)) return std::vector<WorkbenchInstallRecord>();
  fs::directory_iterator probe(packages, ec);
  if (ec)
    return util::fail("failed to read Workbench packages dir " + shown(packages) + ": " +
                      ec.message());

  struct Candidate {
    WorkbenchInstallRecord record;
    fs::file_time_type modified;
  };
  // Holds one candidate per workbench id, replaced as newer versions turn up.
  std::map<std::string, Candidate> best;
  for (const fs::path& workbench_dir : segment_dirs(packages, "package.workbenchId")) {
    const std::string id = workbench_dir.filename().string();
    for (const fs::path& version_dir : segment_dirs(workbench_dir, "package.version")) {
      // A version whose manifest can't be read is dropped alone, so another version of the same
      // workbench can still be chosen.
      auto manifest = manifest::read_manifest_file(version_dir);
      if (!manifest) {
        logger()->warn("skipping discovered Workbench package {}: {}", shown(version_dir),
                       manifest.error());
        continue;
      }
      std::error_code tec;
      auto modified = fs::last_write_time(version_dir, tec);
      // An unreadable modification time counts as the Unix epoch: the version loses to one with a
      // later time but is still found when it is the only one.
      if (tec)
        modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});

      WorkbenchInstallRecord record;
      // The id and the version come from the directory names, not from the manifest.
      record.workbench_id = id;
      const std::string probe_text =
          util::ascii::lower(id + " " + manifest->entrypoint + " " + manifest->health_path + " " +
                             manifest->version_path);
      // The search covers the lowercased id, entrypoint and both paths: id "notes" with health
      // path "/Avatar/health" gets the code "avatar". Without a match the code is the id in its
      // own case.
      record.workbench_code = probe_text.find("avatar") != std::string::npos ? "avatar" : id;
      record.version = version_dir.filename().string();
      record.platform = std::string(platform::host_target::platform());
      record.arch = std::string(platform::host_target::arch());
      record.package_dir = shown(version_dir);
      record.manifest_path = shown(version_dir / manifest::kManifestFileName);
      record.sync_state = registry::default_sync_state();
      record.installed_at = record.updated_at = server::runtime_control_store::current_timestamp();

      auto held = best.find(id);
      // Modification time decides, not the version number: "1.0.0" touched after "2.0.0" wins. On
      // equal times the first one visited stays, and the directory order is unspecified.
      if (held == best.end() || held->second.modified < modified)
        best.insert_or_assign(id, Candidate{std::move(record), modified});
    }
  }
  std::vector<WorkbenchInstallRecord> out;
  for (auto& [_, candidate] : best)
    out.push_back(std::move(candidate.record));  // map order: by id, bytewise
  return out;
}

util::Result<std::vector<WorkbenchInstallRecord>> startup_install_records(const fs::path& root) {
  auto registry = TRY(registry::read_install_registry(root));
  // A single registered item turns discovery off, so packages on disk that the registry lacks are
  // not reported then.
  if (!registry.items.empty()) return std::move(registry.items);
  return discover_installed_packages(root);
}

util::Result<std::optional<WorkbenchInstallRecord>> find_install_record(
    const fs::path& root, std::string_view workbench_id) {
  auto records = TRY(startup_install_records(root));
  // The first match wins; an unknown id is a success holding an empty optional, so callers must
  // tell it apart from an error.
  for (auto& record : records)
    if (record.workbench_id == workbench_id)
      return std::optional<WorkbenchInstallRecord>(std::move(record));
  return std::optional<WorkbenchInstallRecord>();
}

util::Result<OrderedJson> list_install_records(const fs::path& root) {
  auto records = TRY(startup_install_records(root));
  OrderedJson items = OrderedJson::array();
  for (const auto& record : records) items.push_back(install_record_view(record));
  OrderedJson out = OrderedJson::object();
  out["items"] = std::move(items);
  out["total"] = records.size();
  return out;
}

util::Result<void> check_sync_state_request(const requests::WorkbenchSyncStateRequest& request) {
  TRY(checks::validate_package_segment(request.workbench_id, "workbenchId"));
  TRY(checks::validate_sync_state(request.sync_state));
  return {};
}

util::Result<OrderedJson> update_install_sync_state(
    const fs::path& root, const requests::WorkbenchSyncStateRequest& request) {
  TRY(check_sync_state_request(request));
  std::optional<std::string> stored_error;
  // Error text is kept for "failed" alone, trimmed, and blank text counts as none. For any other
  // state stored_error stays empty, which clears the error of an earlier failure.
  if (request.sync_state == "failed" && request.sync_error) {
    const std::string_view trimmed = util::utf8_text::trim(*request.sync_error);
    if (!trimmed.empty()) stored_error = std::string(trimmed);
  }
  auto registry = TRY(registry::read_install_registry(root));
  if (registry.items.empty()) registry.items = TRY(discover_installed_packages(root));
  const std::string now = server::runtime_control_store::current_timestamp();
  // Points into registry.items, so the vector must not grow or be reordered while it is in use.
  WorkbenchInstallRecord* item = nullptr;
  for (auto& candidate : registry.items)
    if (candidate.workbench_id == request.workbench_id) {
      item = &candidate;
      break;
    }
  if (item == nullptr) return util::fail("Workbench " + request.workbench_id + " is not installed");
  item->sync_state = request.sync_state;
  item->sync_error = stored_error;
  item->updated_at = now;
  const WorkbenchInstallRecord changed = *item;
  registry.schema_version = 1;
  registry.updated_at = now;
  // Validation comes before the write, so a registry that breaks the rules leaves the stored file
  // as it was.
  TRY(registry::validate_install_registry(registry));
  TRY(registry::write_install_registry(registry::install_registry_path(root), registry));
  return install_record_view(changed);
}

}  // namespace workbench::installed
