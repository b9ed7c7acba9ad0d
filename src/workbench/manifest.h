// The package manifest: how a workbench package's sidecar is run (entrypoint, the variables of
// its loopback host and port, health and version paths, start-up time-out) and what it publishes
// (an optional CLI shim, managed Skills). Decoded from a request value or from the package's
// package_manifest.json, validated, written, and its entrypoint resolved inside the package.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json_strict.h"

namespace workbench::manifest {

inline constexpr std::string_view kManifestFileName = "package_manifest.json";

struct WorkbenchCliManifest {
  std::string source;
  std::string shim_name;
  bool operator==(const WorkbenchCliManifest&) const = default;
};

struct WorkbenchManagedSkillManifest {
  std::string source_dir;
  std::string target_name;
  std::optional<std::string> content_sha256;
  bool operator==(const WorkbenchManagedSkillManifest&) const = default;
};

struct WorkbenchPackageManifest {
  std::uint8_t schema_version = 0;
  std::string entrypoint;
  std::string host_env;
  std::string port_env;
  std::string health_path;
  std::string version_path;
  std::uint64_t startup_timeout_seconds = 0;
  std::optional<WorkbenchCliManifest> cli;
  std::vector<WorkbenchManagedSkillManifest> skills;
  bool operator==(const WorkbenchPackageManifest&) const = default;
};

// From a value (a request's `manifest`, or inside a located document).
util::Result<WorkbenchPackageManifest> deserialize_content(const util::OrderedJson& value,
                                                           const util::DecodeContext& context = {});
// From the whole text of a package_manifest.json; errors end with the reader's position.
util::Result<WorkbenchPackageManifest> deserialize_json(std::string_view text);

// The twelve variable names of the sidecar environment a manifest may not claim.
const std::vector<std::string_view>& reserved_env_names();
// The value rules; a copy on success, else the first failure.
util::Result<WorkbenchPackageManifest> validate_manifest(const WorkbenchPackageManifest& manifest);

// The file form's keys in order; absent `cli` and empty `skills` left out.
util::OrderedJson to_json(const WorkbenchPackageManifest& manifest);
// Pretty, two spaces, no final newline.
std::string to_file_text(const WorkbenchPackageManifest& manifest);

util::Result<WorkbenchPackageManifest> read_manifest_file(const std::filesystem::path& package_dir);
// Writes package_manifest.json into a (staging) directory, replacing whatever stands at that
// name: the manifest never comes from the archive.
util::Result<void> write_manifest_file(const std::filesystem::path& package_dir,
                                       const WorkbenchPackageManifest& manifest);

// A managed Skill's target name: 1 to 64 of a-z, 0-9 and "-", not starting with "-".
util::Result<void> check_skill_name(std::string_view value, std::string_view label);

// The canonical program path inside the canonical package directory.
util::Result<std::filesystem::path> resolve_entrypoint(const std::filesystem::path& package_dir,
                                                       std::string_view entrypoint);
// Adds the owner's read, write and execute bits when the owner cannot execute the file.
util::Result<void> ensure_executable(const std::filesystem::path& entrypoint);

}  // namespace workbench::manifest
