// The local server for an account: the data home and profile root, the packaged server paths,
// the desktop data directory, the lifecycle lock with the cached connection, and the one entry
// that bootstraps the local server for an account.
//
// Bodies take a ServerContext (brand values, environment, framework paths, update probe,
// limits) so tests drive them directly; only the `...(const framework::AppHandle&)` forms and
// the commands read process-wide state.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brand/service_environment.h"
#include "framework/framework.h"
#include "server/zorvek_server/connection.h"
#include "util/poison_mutex.h"

namespace server::zorvek_server {

using Environment = std::map<std::string, std::string>;
using brand::service_environment::ServiceEndpoints;

// What this module reads of the brand definition.
struct BrandValues {
  std::string display_name;
  std::vector<std::string> server_home_override_env;
  std::string data_home_name;  // the `prod` entry of `dataHomes`
  std::vector<std::string> foreign_home_env;
  ServiceEndpoints endpoints;  // the "prod" entry of `services`
};
// From the embedded brand, built once.
const BrandValues& brand_values();
// display_name + tail, for the messages that name the product.
std::string brand_message(const BrandValues& brand, std::string_view tail);

// ---- paths -----------------------------------------------------------------------------------

// The data home from the override variables, else HOME (set but empty counts as set).
std::expected<std::string, std::string> data_home_from(const BrandValues& brand,
                                                       const Environment& env);
// The same, with the user's home directory from the framework's path service (none: no home).
std::expected<std::string, std::string> app_user_home_from(
    const BrandValues& brand, const Environment& env, const std::optional<std::string>& user_home);
// Process-wide forms: the embedded brand and the process environment.
std::expected<std::string, std::string> data_home();
std::expected<std::string, std::string> app_user_home(const framework::AppHandle& app);

// home/profiles/prod/<first 32 hex of sha256 of ["prod",account_id]>. Never fails.
std::string profile_root(const std::string& home, std::string_view account_id);
// The compact JSON text that the profile key hashes.
std::string profile_key_text(std::string_view account_id);

struct PackagedServer {
  std::string program;    // <resources>/zorvek-server/bin/zorvek-server
  std::string resources;  // <resources>/zorvek-server
};
// Empty `resource_dir`: "Cannot locate packaged {displayName} resources".
std::expected<PackagedServer, std::string> packaged_server_binary_in(
    const BrandValues& brand, const std::string& resource_dir);

// The "prod" endpoints of the brand (the error never occurs with a valid brand).
std::expected<ServiceEndpoints, std::string> effective_endpoints(const BrandValues& brand);
std::expected<ServiceEndpoints, std::string> effective_endpoints();

// data home/desktop, created and set to 0700.
std::expected<std::string, std::string> desktop_data_dir_in(const BrandValues& brand,
                                                            const Environment& env);
std::expected<std::string, std::string> desktop_data_dir();

// root/roundtable-workspaces as text.
std::string roundtable_workspace_root(const std::string& root);
// The profile root's form first, its canonical form second when that differs.
std::vector<std::string> roundtable_workspace_roots(const std::string& profile_root);

// Path text with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::string& path);

// ---- lifecycle -------------------------------------------------------------------------------

struct CachedConnection {
  std::string home;
  BootstrapConnection connection;
};

// LIFECYCLE_LOCK and CREDENTIAL_CONNECTION. One process-wide instance; tests make their own.
struct Lifecycle {
  util::PoisonMutex lock;  // the right to start, stop or restart local servers
  util::PoisonMutex cache_mutex;
  std::optional<CachedConnection> cache;  // guarded by cache_mutex
};
Lifecycle& process_lifecycle();
// LIFECYCLE_LOCK, for the proxy save and the update install.
util::PoisonMutex& lifecycle_lock();

// Replaces the cached pair (home, copy of record); a poisoned cache is left alone.
void store_cached_connection(Lifecycle& lifecycle, const std::string& home,
                             const BootstrapConnection& record);
// A copy of the cached record when it was made for `home` and validates for `account_id`.
std::optional<BootstrapConnection> cached_connection_for(Lifecycle& lifecycle,
                                                         const std::string& home,
                                                         std::string_view account_id,
                                                         std::string_view display_name);

// The desktop updater's "services suspended" flag, as the updater exposes it. Until the update
// subsystem installs a probe, updates never hold the servers.
using SuspendedProbe = std::function<bool(const framework::AppHandle&)>;
void set_services_suspended_probe(SuspendedProbe probe);
bool update_services_suspended(const framework::AppHandle& app);

// ---- bootstrap -------------------------------------------------------------------------------

struct BootstrapLimits {
  std::chrono::milliseconds deadline{45000};     // from spawning the child
  std::chrono::milliseconds poll_interval{50};   // between exit polls
  std::size_t output_limit = 131072;             // larger output is refused
  std::chrono::milliseconds reader_grace{2000};  // for the pipe after the child is gone
};

// Everything a body needs besides its arguments.
struct ServerContext {
  BrandValues brand;
  Environment environment;                   // read for overrides; the child's base environment
  std::optional<std::string> user_home;      // the framework's home-directory query
  std::string resource_dir;                  // the framework's resource directory; empty: none
  std::function<bool()> services_suspended;  // null: never suspended
  BootstrapLimits limits;
  Lifecycle* lifecycle = &process_lifecycle();
  bool suspended() const { return services_suspended && services_suspended(); }
};
// The context of a command: embedded brand, process environment, the app's paths and probe.
ServerContext server_context(const framework::AppHandle& app);

// 1 to 200 bytes, no "/", "\" or NUL; else "Invalid {displayName} account".
std::expected<void, std::string> check_account_id(const BrandValues& brand,
                                                  std::string_view account_id);

// The blocking body: LIFECYCLE_LOCK, update check, one bootstrap run, cache refresh.
std::expected<BootstrapConnection, std::string> bootstrap_locked(
    const ServerContext& ctx, const PackagedServer& packaged, const std::string& home,
    const std::string& account_id, const std::optional<std::string>& directory);

// Checks the account, finds the program and the data home, then runs bootstrap_locked on the
// runtime's blocking pool.
framework::Task<std::expected<BootstrapConnection, std::string>> bootstrap_server_for_account(
    framework::Runtime& runtime, ServerContext ctx, std::string account_id,
    std::optional<std::string> directory);
framework::Task<std::expected<BootstrapConnection, std::string>> bootstrap_server_for_account(
    framework::AppHandle app, std::string account_id, std::optional<std::string> directory);

// The page's two views of a bootstrap: the connection once it is ready (else why not), and the
// connection whatever its readiness (the business view reads the plugin's state itself).
framework::Task<std::expected<framework::Json, std::string>> bootstrap_ready_connection(
    framework::Runtime& runtime, ServerContext ctx, std::string account_id,
    std::optional<std::string> directory);
framework::Task<std::expected<framework::Json, std::string>> bootstrap_any_connection(
    framework::Runtime& runtime, ServerContext ctx, std::string account_id);

}  // namespace server::zorvek_server
