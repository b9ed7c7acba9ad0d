/*
 * Prepares what a sidecar child needs before it is spawned and starts nothing itself. A free
 * loopback port comes from the kernel, and the connector resource directory is the first existing
 * one in an ordered candidate list built from the runtime's endpoint record, the framework's
 * resources and the executable's directory. The configure step then takes port, paths and
 * credentials together and writes them into the spawn options. Functions that can fail return a
 * result with a readable message, and no state is kept between calls.
 */
#include "workbench/sidecar_launch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/host_target.h"
#include "server/runtime_control_store/endpoint.h"
#include "server/runtime_control_store/runtime_control_store.h"
#include "util/fd.h"

namespace workbench::sidecar_launch {
namespace fs = std::filesystem;

util::Result<std::uint16_t> allocate_port() {
  util::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return util::fail(std::string("failed to allocate Workbench Sidecar port: ") +
                      std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to pick a free port, so the number is unknown until getsockname reads
  // it back.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return util::fail(std::string("failed to allocate Workbench Sidecar port: ") +
                      std::strerror(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return util::fail(std::string("failed to read Workbench Sidecar port: ") +
                      std::strerror(errno));
  // The socket address holds the port in network byte order; without ntohs, port 8080 would read
  // as 36895 on a little-endian host.
  return ntohs(addr.sin_port);
}

std::string join_url_path(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out(base);
  if (!path.starts_with('/')) out += '/';
  out += path;
  return out;
}

SidecarStartContext new_sidecar_start_context(const requests::ValidatedSidecarAuthContext& c) {
  return SidecarStartContext{c.account_id, c.user_token, c.user_token_digest, c.device_session_id};
}

void push_unique_path(std::vector<fs::path>& paths, const fs::path& path) {
  // A trailing slash yields an empty last component, which is dropped, so "/opt/app/" and
  // "/opt/app" count as the same path. The comparison is textual: "." and ".." are not resolved
  // and links are not followed.
  auto components = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p)
      if (!part.empty()) out.push_back(part.string());
    return out;
  };
  const auto wanted = components(path);
  for (const auto& existing : paths)
    if (components(existing) == wanted) return;
  paths.push_back(path);
}

// Order is priority, since the resolver takes the first hit: "zorvek-server" under each root, then
// the runtime's directory, then three places per root. Two roots and a runtime directory give 2 +
// 2 + 6 = 10 candidates. Nothing is checked on disk here.
std::vector<fs::path> connector_resource_candidates(
    const std::optional<fs::path>& runtime_resource_dir, const std::vector<fs::path>& roots,
    std::string_view triple) {
  std::vector<fs::path> out;
  for (const auto& root : roots) out.push_back(root / "zorvek-server");
  if (runtime_resource_dir) {
    out.push_back(*runtime_resource_dir / "resources");
    out.push_back(*runtime_resource_dir);
  }
  for (const auto& root : roots) {
    const fs::path sidecar =
        root / "binaries" / "sidecars" / ("zorvek-runtime-runtime-" + std::string(triple));
    out.push_back(sidecar / "resources");
    out.push_back(sidecar);
    out.push_back(root / "resources");
  }
  return out;
}

util::Result<fs::path> resolve_connector_resource_dir(
    const std::optional<fs::path>& runtime_resource_dir, const std::vector<fs::path>& roots,
    std::string_view display_name) {
  std::vector<fs::path> unique;
  // Duplicates are dropped before the candidates are built, and the first occurrence keeps its
  // rank.
  for (const auto& root : roots) push_unique_path(unique, root);
  for (const auto& candidate : connector_resource_candidates(runtime_resource_dir, unique,
                                                             platform::host_target::triple())) {
    std::error_code ec;
    // With the error code overload, a missing or unreadable candidate does not throw; it counts as
    // no directory and the search moves on.
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return util::fail("ZORVEK_CONNECTOR_RESOURCE_DIR cannot be resolved from bundled " +
                    std::string(display_name) + " resources");
}

util::Result<fs::path> resolve_connector_resource_dir(
    const server::RuntimeControlStore& store, const std::optional<fs::path>& framework_resource_dir,
    std::string_view display_name) {
  std::optional<fs::path> runtime_dir;
  // Three conditions in order: the read succeeded, a record exists, and the record names a
  // resource directory.
  if (auto endpoint = store.read_endpoint();
      endpoint && *endpoint && (*endpoint)->runtime_resource_dir)
    runtime_dir = fs::path(*(*endpoint)->runtime_resource_dir);
  std::vector<fs::path> roots;
  if (framework_resource_dir && !framework_resource_dir->empty())
    roots.push_back(*framework_resource_dir);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, this root is left out and the search goes on with what remains.
  if (!ec && exe.has_parent_path()) roots.push_back(exe.parent_path());
  return resolve_connector_resource_dir(runtime_dir, roots, display_name);
}

void configure_workbench_sidecar_command(util::SpawnOptions& command,
                                         const manifest::WorkbenchPackageManifest& manifest,
                                         std::uint16_t port, const SidecarPaths& paths,
                                         const SidecarStartContext& context,
                                         std::string_view memory_base_url,
                                         std::map<std::string, std::string> env) {
  const std::string port_text = std::to_string(port);
  const std::string host(kLoopbackHost);
  auto shown = [](const fs::path& p) { return server::runtime_control_store::display_path(p); };
  command.cwd = paths.package_dir.string();
  // The names chosen by the manifest are written first, so a fixed name below wins if the manifest
  // uses the same one.
  env[manifest.host_env] = host;
  env[manifest.port_env] = port_text;
  env["ZORVEK_SIDECAR_HOST"] = host;
  env["ZORVEK_SIDECAR_PORT"] = port_text;
  env["ZORVEK_SIDECAR_ACCOUNT_ID"] = context.account_id;
  // Values inherited from the shell are removed before the child's own are set, so a stale store
  // path or session id cannot pass for this start's. The API token is not set again afterwards.
  env.erase("ZORVEK_SIDECAR_AUTH_STORE_PATH");
  env.erase("ZORVEK_SIDECAR_DEVICE_SESSION_ID");
  env.erase("ZORVEK_SIDECAR_API_TOKEN");
  env["ZORVEK_SIDECAR_USER_TOKEN"] = context.user_token;
  // An empty base URL is still written, which also replaces an inherited value; that is how a
  // start without a Memory endpoint reaches the child.
  env["MEMORY_API_BASE_URL"] = std::string(memory_base_url);
  env["MEMORY_IMPORT_GATEWAY_BASE_URL"] = std::string(memory_base_url);
  env["ZORVEK_HOME"] = shown(paths.store_root);
  env["ZORVEK_AVATAR_SERVER_ENVIRONMENT"] = "prod";
  env["ZORVEK_AVATAR_SERVER_HOME"] = shown(paths.data_home);
  env["ZORVEK_AVATAR_LOG_DIR"] = shown(paths.avatar_log_dir);
  env["ZORVEK_CONNECTOR_RESOURCE_DIR"] = shown(paths.connector_resource_dir);
  // The device session selects the sidecar's auth store; without one neither variable exists.
  if (context.device_session_id) {
    env["ZORVEK_SIDECAR_AUTH_STORE_PATH"] = shown(paths.data_home / "auth.json");
    env["ZORVEK_SIDECAR_DEVICE_SESSION_ID"] = *context.device_session_id;
  }
  // The finished map replaces whatever environment the options held before.
  command.env = std::move(env);
  command.stdin_mode = command.stdout_mode = command.stderr_mode = util::Stdio::Null;
  command.new_process_group = true;
}

}  // namespace workbench::sidecar_launch
