// The workbench state tree under the runtime store root, the one writer of its state files, and
// the install registry (workbenches/registry.json) with its install, managed CLI and managed
// Skill records: decoding (object or array form), value checks, order and the file form.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json_strict.h"

namespace workbench::registry {

// <root>/workbenches and what lies under it.
std::filesystem::path workbenches_dir(const std::filesystem::path& root);
std::filesystem::path install_registry_path(const std::filesystem::path& root);
std::filesystem::path packages_dir(const std::filesystem::path& root);
std::filesystem::path staging_dir(const std::filesystem::path& root);
std::filesystem::path run_dir(const std::filesystem::path& root);
std::filesystem::path installed_package_dir(const std::filesystem::path& root,
                                            std::string_view workbench_id,
                                            std::string_view version);

// Pretty JSON (two spaces) and one line feed, mode 0600, through the atomic writer; missing
// parents are created with ordinary permissions.
util::Result<void> write_state_file_atomic(const std::filesystem::path& target,
                                           const util::OrderedJson& value);
// The whole file; none only when it does not exist (ENOENT, ENOTDIR). Any other failure is
// "failed to read <path>: <error>": a state file that cannot be read is never taken as absent.
util::Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path);

struct WorkbenchManagedCliRecord {
  std::string shim_name, source, target_path, status, updated_at;
  bool operator==(const WorkbenchManagedCliRecord&) const = default;
};

struct WorkbenchManagedSkillRecord {
  std::string target_name, source_dir, target_dir, content_sha256, status, updated_at;
  bool operator==(const WorkbenchManagedSkillRecord&) const = default;
};

struct WorkbenchInstallRecord {
  std::string workbench_id;
  std::string workbench_code;
  std::string version;
  std::optional<std::string> previous_version;
  std::string platform;
  std::string arch;
  std::optional<std::string> package_sha256;
  std::optional<std::uint64_t> package_size_bytes;
  std::string package_dir;
  std::string manifest_path;
  std::optional<WorkbenchManagedCliRecord> managed_cli;
  std::vector<WorkbenchManagedSkillRecord> managed_skills;
  std::string sync_state = "unknown";
  std::optional<std::string> sync_error;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> icon_url;
  std::string installed_at;
  std::string updated_at;
  bool operator==(const WorkbenchInstallRecord&) const = default;
};

struct WorkbenchInstallRegistry {
  std::uint8_t schema_version = 1;
  std::vector<WorkbenchInstallRecord> items;
  std::string updated_at;
  bool operator==(const WorkbenchInstallRegistry&) const = default;
};

std::string default_sync_state();

util::Result<WorkbenchManagedCliRecord> decode_managed_cli(const util::OrderedJson& value,
                                                           const util::DecodeContext& context = {});
util::Result<WorkbenchManagedSkillRecord> decode_managed_skill(
    const util::OrderedJson& value, const util::DecodeContext& context = {});
util::Result<WorkbenchInstallRecord> decode_install_record(const util::OrderedJson& value,
                                                           const util::DecodeContext& context = {});
// The whole text of registry.json; errors end with the reader's position.
util::Result<WorkbenchInstallRegistry> deserialize_json(std::string_view text);

// File and result forms (declared key order, absent values and empty lists left out).
util::OrderedJson to_json(const WorkbenchManagedCliRecord& record);
util::OrderedJson to_json(const WorkbenchManagedSkillRecord& record);
util::OrderedJson to_json(const WorkbenchInstallRecord& record);
util::OrderedJson to_json(const WorkbenchInstallRegistry& registry);

util::Result<void> validate_install_registry(const WorkbenchInstallRegistry& registry);
// Stable, by workbenchId then version, bytewise.
void sort_install_records(std::vector<WorkbenchInstallRecord>& items);

// An absent file is a new empty registry stamped `now`; nothing is written.
util::Result<WorkbenchInstallRegistry> read_install_registry(const std::filesystem::path& root);
util::Result<void> write_install_registry(const std::filesystem::path& path,
                                          const WorkbenchInstallRegistry& registry);

}  // namespace workbench::registry
