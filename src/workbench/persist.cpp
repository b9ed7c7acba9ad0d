/*
 * Records a finished install and then clears away package versions no longer needed.
 * persist_install_success captures the identity of the running sidecar, writes the run record,
 * merges the new facts with the workbench's earlier registry entry and writes the registry. It
 * then calls retire_unused_packages, which reads the registry back and so depends on that write
 * having happened. Errors up to the registry write go to the caller, while clean-up problems are
 * logged and leave the install a success.
 */
#include "workbench/persist.h"

#include <algorithm>
#include <system_error>

#include "framework/log.h"
#include "server/processes/process_identity.h"
#include "server/runtime_control_store/runtime_control_store.h"
#include "util/ascii.h"
#include "util/decimal.h"
#include "workbench/checks.h"
#include "workbench/installed.h"
#include "workbench/manifest.h"
#include "workbench/retention.h"
#include "workbench/run_record.h"

namespace workbench::persist {
namespace fs = std::filesystem;
using registry::WorkbenchInstallRecord;
using server::runtime_control_store::current_timestamp;
using server::runtime_control_store::display_path;

namespace {
auto retention_logger() {
  return framework::log::logger("app_lib::workbench_sidecar_installer::retention");
}

// Missing, empty and blank texts all become none, so callers have one case to test for "not
// given".
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string t(util::ascii::trim(*value));
  if (t.empty()) return std::nullopt;
  return t;
}
}  // namespace

void remove_install_record(std::vector<WorkbenchInstallRecord>& items,
                           std::string_view workbench_id) {
  // Drops every entry with this id, not just the first, so the push_back that follows in an
  // install leaves exactly one.
  std::erase_if(items,
                [&](const WorkbenchInstallRecord& r) { return r.workbench_id == workbench_id; });
}

util::Result<std::uint16_t> loopback_base_url_port(std::string_view base_url) {
  auto refuse = [&] {
    return util::fail("Workbench Sidecar baseUrl is not loopback HTTP: " + std::string(base_url));
  };
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!base_url.starts_with(prefix)) return refuse();
  auto value = util::decimal::parse(base_url.substr(prefix.size()), util::decimal::kSidecarPort);
  if (!value) return refuse();
  return static_cast<std::uint16_t>(*value);
}

util::Result<void> persist_install_success(const fs::path& root, const InstallFacts& facts,
                                           const platform::ProcessInfo& info) {
  // The run record first: a crash before the registry write still leaves a findable sidecar.
  const std::uint16_t port = TRY(loopback_base_url_port(facts.base_url));
  const std::string t1 = current_timestamp();
  auto identity = TRY(server::processes::capture_process_identity(facts.pid, info));
  // A sidecar that is already gone has no identity, and a later reader could not tell its pid from
  // a reused one, so nothing is written for it.
  if (!identity)
    return util::fail("Workbench Sidecar pid=" + std::to_string(facts.pid) +
                      " exited before run record write");
  run_record::WorkbenchRunRecord run;
  run.record_version = "v2";
  run.workbench_id = facts.workbench_id;
  run.workbench_code = facts.workbench_code;
  run.version = facts.version;
  run.pid = facts.pid;
  run.host = "127.0.0.1";
  run.port = port;
  run.base_url = facts.base_url;
  run.package_dir = display_path(facts.package_dir);
  run.entrypoint = facts.entrypoint;
  run.process_identity = std::move(*identity);
  run.started_at = run.updated_at = t1;
  TRY(run_record::validate_run_record(run));
  TRY(run_record::write_run_record(root, run));

  auto reg = TRY(registry::read_install_registry(root));
  const std::string t2 = current_timestamp();
  // A copy, not a pointer into the list: it is still read after other fields are filled in, and
  // the entry itself is erased further down.
  std::optional<WorkbenchInstallRecord> existing;
  for (const auto& item : reg.items) {
    if (item.workbench_id == facts.workbench_id) {
      existing = item;
      break;
    }
  }
  WorkbenchInstallRecord record;
  record.workbench_id = facts.workbench_id;
  record.workbench_code = facts.workbench_code;
  record.version = facts.version;
  record.platform = facts.platform;
  record.arch = facts.arch;
  record.package_sha256 = facts.package_sha256;
  record.package_size_bytes = facts.package_size_bytes;
  record.package_dir = display_path(facts.package_dir);
  record.manifest_path = display_path(facts.package_dir / manifest::kManifestFileName);
  record.managed_cli = facts.managed_cli;
  record.managed_skills = facts.managed_skills;
  if (existing) {
    std::error_code e1, e2;
    // The error_code overloads turn a path that cannot be examined into "not intact" instead of
    // throwing.
    const bool intact = fs::is_directory(existing->package_dir, e1) &&
                        fs::is_regular_file(existing->manifest_path, e2);
    // The previous version is one whose files were still there. Going from an intact 1.0 to 1.1
    // stores 1.0; installing 1.1 again keeps 1.0, as the version did not change. If the files of
    // 1.0 are missing, the older entry's own previous version is carried on.
    record.previous_version = existing->version != facts.version && intact
                                  ? std::optional(existing->version)
                                  : existing->previous_version;
  }
  record.installed_at = existing ? existing->installed_at : t2;
  // State and error travel as a pair. A given state replaces both, so an old error disappears when
  // no new one comes with it; without a given state both are kept from the earlier entry.
  if (facts.sync_state) {
    TRY(checks::validate_sync_state(*facts.sync_state));
    record.sync_state = *facts.sync_state;
    record.sync_error = trimmed_or_none(facts.sync_error);
  } else if (existing) {
    record.sync_state = existing->sync_state;
    record.sync_error = existing->sync_error;
  } else {
    record.sync_state = registry::default_sync_state();
  }
  auto carried = [&](const std::optional<std::string>& given,
                     const std::optional<std::string> WorkbenchInstallRecord::*field) {
    // A blank value counts as not given and falls back to the earlier entry, so an install can
    // change these texts but not clear them.
    if (auto t = trimmed_or_none(given)) return t;
    return existing ? (*existing).*field : std::nullopt;
  };
  record.name = carried(facts.name, &WorkbenchInstallRecord::name);
  record.description = carried(facts.description, &WorkbenchInstallRecord::description);
  record.icon_url = carried(facts.icon_url, &WorkbenchInstallRecord::icon_url);
  record.updated_at = t2;
  remove_install_record(reg.items, facts.workbench_id);
  reg.items.push_back(std::move(record));
  registry::sort_install_records(reg.items);
  reg.schema_version = 1;
  reg.updated_at = t2;
  // The whole registry is checked, not just the new entry, before it replaces the stored one.
  TRY(registry::validate_install_registry(reg));
  TRY(registry::write_install_registry(registry::install_registry_path(root), reg));

  retire_unused_packages(root, facts.workbench_id, info);
  return {};
}

void retire_unused_packages(const fs::path& root, std::string_view workbench_id,
                            const platform::ProcessInfo& info) {
  retention::cleanup_stale_staging(root);
  // Answers nothing, so each "return skip(...)" below logs the reason and gives up the rest of the
  // clean-up.
  auto skip = [&](const std::string& error) {
    retention_logger()->warn("skipping Workbench package cleanup workbench_id={}: {}", workbench_id,
                             error);
  };
  auto found = installed::find_install_record(root, workbench_id);
  if (!found) return skip(found.error());
  // With no previous version on record, nothing is retired, even if other version directories
  // exist.
  if (!*found || !(*found)->previous_version) return;
  const auto& record = **found;
  auto package_root = retention::package_root_for(root, workbench_id);
  if (!package_root) return skip(package_root.error());
  // The scan below covers the expected package root; if the current version lives elsewhere, what
  // is found there says little about what is in use.
  if (!run_record::same_package_dir(record.package_dir, *package_root / record.version))
    return skip("current package is outside its expected directory");
  // What is in use has to be known in full before anything is retired, so a failure to list either
  // the active packages or the process commands cancels the clean-up.
  auto active = retention::collect_active_packages(root, workbench_id);
  if (!active) return skip(active.error());
  auto commands = retention::list_process_commands(root, info);
  if (!commands) return skip(commands.error());
  std::error_code ec;
  fs::directory_iterator it(*package_root, ec);
  if (ec) return skip(ec.message());
  // Directories are gathered first and retired after the walk, so a read error halfway retires
  // none, and the directory does not change under its iterator.
  std::vector<fs::path> retire;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return skip(ec.message());
    // The type of the entry itself, so a symbolic link is passed over even when it points to a
    // directory.
    const auto type = it->symlink_status(ec).type();
    if (ec) return skip(ec.message());
    if (type != fs::file_type::directory) continue;
    const std::string name = it->path().filename().string();
    if (!checks::validate_package_segment(name, "package.version")) continue;
    // A directory without a readable manifest is not taken for a package and stays.
    if (!manifest::read_manifest_file(it->path())) continue;
    // The loop does not exempt the current or previous version by name; here they are spared
    // through this check against the active packages and running commands.
    if (retention::command_uses_package(it->path(), *active, *commands)) continue;
    retire.push_back(it->path());
  }
  for (const auto& dir : retire) {
    // A directory that cannot be retired is logged and the remaining ones are still tried.
    if (auto retired = retention::retire_package_dir(root, workbench_id, dir); !retired)
      retention_logger()->warn("failed to retire Workbench package {}: {}", display_path(dir),
                               retired.error());
  }
}

}  // namespace workbench::persist
