// Publishing what a package offers outside its directory: its command-line shim (a link in
// <root>/bin) and its Skills (copies in <root>/skills), each with a marker file naming the
// owning workbench. Anything not owned by this workbench is never overwritten, and a
// replacement never leaves the user without the shim or a Skill.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json_strict.h"
#include "workbench/manifest.h"
#include "workbench/registry.h"

namespace workbench::managed_assets {

inline constexpr std::string_view kManagedBy = "zorvek-desktop-workbench-installer";
inline constexpr std::string_view kSkillMarkerName = ".zorvek-managed-workbench-skill.json";

struct PublishedAssets {
  std::optional<registry::WorkbenchManagedCliRecord> cli;
  std::vector<registry::WorkbenchManagedSkillRecord> skills;
};

std::filesystem::path shim_marker_path(const std::filesystem::path& root,
                                       std::string_view shim_name);

util::Result<std::filesystem::path> resolve_package_relative_path(
    const std::filesystem::path& package_dir, std::string_view path, std::string_view label);

using ManagedFiles = std::vector<std::pair<std::string, std::filesystem::path>>;  // relative, full
util::Result<void> collect_managed_skill_files(const std::filesystem::path& base,
                                               const std::filesystem::path& dir,
                                               ManagedFiles& files);
// By relative path, component by component, each component as bytes.
void sort_managed_files_by_path(ManagedFiles& files);
// SHA-256 over: path, 0x00, content, 0x00 for each file in the given order (read in pieces).
util::Result<std::string> skill_content_digest(const ManagedFiles& files);
util::Result<void> copy_managed_skill_dir(const std::filesystem::path& source,
                                          const std::filesystem::path& destination);

util::OrderedJson managed_cli_marker(std::string_view workbench_id, std::string_view version,
                                     const registry::WorkbenchManagedCliRecord& record);
util::OrderedJson managed_skill_marker(std::string_view workbench_id, std::string_view version,
                                       const registry::WorkbenchManagedSkillRecord& record);
// Success when the asset may be replaced by this workbench.
util::Result<void> check_managed_marker(const std::filesystem::path& marker, std::string_view kind,
                                        std::string_view workbench_id,
                                        const std::filesystem::path& asset, std::string_view label);

util::Result<PublishedAssets> publish_managed_assets(
    const std::filesystem::path& root, const std::filesystem::path& package_dir,
    std::string_view workbench_id, std::string_view version,
    const manifest::WorkbenchPackageManifest& manifest);

}  // namespace workbench::managed_assets
