// What a sidecar start puts together before the spawn: a free loopback port, the start context
// carrying the caller's credentials, the connector resource directory, and the child's exact
// environment (ordered steps over the shell's own), working directory and standard streams.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/runtime_control_store/runtime_control_store.h"
#include "util/error.h"
#include "util/process.h"
#include "workbench/manifest.h"
#include "workbench/requests.h"

namespace workbench::sidecar_launch {

inline constexpr std::string_view kLoopbackHost = "127.0.0.1";

// Binds 127.0.0.1:0 (close-on-exec), reads the chosen port, closes the listener.
util::Result<std::uint16_t> allocate_port();
// The base without trailing "/" + exactly one "/" + the path.
std::string join_url_path(std::string_view base, std::string_view path);

// A copy of the validated credentials for one start.
struct SidecarStartContext {
  std::string account_id;
  std::string user_token;
  std::string user_token_digest;
  std::optional<std::string> device_session_id;
};
SidecarStartContext new_sidecar_start_context(const requests::ValidatedSidecarAuthContext& context);

// Appends unless a path with the same components is already listed.
void push_unique_path(std::vector<std::filesystem::path>& paths, const std::filesystem::path& path);
std::vector<std::filesystem::path> connector_resource_candidates(
    const std::optional<std::filesystem::path>& runtime_resource_dir,
    const std::vector<std::filesystem::path>& roots, std::string_view triple);
// The first candidate that is a directory, from the runtime's resource directory (when its
// endpoint record names one) and the given roots (the framework's resource directory, the
// executable's directory); else "ZORVEK_CONNECTOR_RESOURCE_DIR cannot be resolved from bundled
// <displayName> resources".
util::Result<std::filesystem::path> resolve_connector_resource_dir(
    const std::optional<std::filesystem::path>& runtime_resource_dir,
    const std::vector<std::filesystem::path>& roots, std::string_view display_name);

// The same from the store's runtime endpoint record (unreadable or absent: no runtime
// directory) and the roots: the framework's resource directory when it has one, then the
// running executable's directory. No environment variable is read.
util::Result<std::filesystem::path> resolve_connector_resource_dir(
    const server::RuntimeControlStore& store,
    const std::optional<std::filesystem::path>& framework_resource_dir,
    std::string_view display_name);

struct SidecarPaths {
  std::filesystem::path package_dir;
  std::filesystem::path store_root;      // ZORVEK_HOME
  std::filesystem::path data_home;       // ZORVEK_AVATAR_SERVER_HOME
  std::filesystem::path avatar_log_dir;  // ZORVEK_AVATAR_LOG_DIR
  std::filesystem::path connector_resource_dir;
};

// Fills `command` (argv already set by the caller) with the working directory, the environment
// steps over `inherited`, and null standard streams; the child leads its own process group.
void configure_workbench_sidecar_command(util::SpawnOptions& command,
                                         const manifest::WorkbenchPackageManifest& manifest,
                                         std::uint16_t port, const SidecarPaths& paths,
                                         const SidecarStartContext& context,
                                         std::string_view memory_base_url,
                                         std::map<std::string, std::string> inherited);

}  // namespace workbench::sidecar_launch
