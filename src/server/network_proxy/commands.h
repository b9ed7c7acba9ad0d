// The three proxy commands: show the stored setting beside the system's, save a setting (which
// stops every running local server, rewrites the file and starts them again, all under
// LIFECYCLE_LOCK), and try a setting with one request to the product service.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/framework.h"
#include "server/desktop_update_services/desktop_update_services.h"
#include "server/network_proxy/network_proxy.h"
#include "util/poison_mutex.h"

namespace server::network_proxy {

using CommandResult = std::expected<framework::Json, std::string>;
using server::desktop_update_services::UpdateServices;

inline constexpr char kLogTarget[] = "app_lib::network_proxy";
inline constexpr char kWorkerFailed[] = "network_proxy_worker_failed";
inline constexpr char kBusy[] = "network_proxy_busy";
inline constexpr char kTestFailed[] = "network_proxy_test_failed";

// ---- get ---------------------------------------------------------------------------------

std::expected<ProxySnapshot, std::string> load_proxy_snapshot(
    const std::expected<std::string, std::string>& home,
    const SystemProxyReader& system = system_proxy_reader());

// ---- save --------------------------------------------------------------------------------

// What a save depends on; save_context(app) gives the application's.
struct SaveContext {
  util::PoisonMutex* lifecycle_lock = nullptr;  // LIFECYCLE_LOCK
  std::function<bool()> services_suspended;     // the updater's flag; null: never
  SystemProxyReader system = system_proxy_reader();
  std::function<std::expected<std::string, std::string>()> data_home;
  std::function<std::expected<UpdateServices, std::string>()> prepare;
};
SaveContext save_context(const framework::AppHandle& app);

// Lock, update check, resolve, normalise, prepare, save; on a failed save the servers that are
// still down are started again (with whatever setting the file then holds).
std::expected<void, std::string> save_proxy_settings_command(const SaveContext& ctx,
                                                             ProxySettings settings);
// Writes `settings` (already normalised) between stopping and recovering the servers; puts the
// previous file back when they cannot be stopped or started.
std::expected<void, std::string> save_proxy_settings(const std::string& home,
                                                     const ProxySettings& settings,
                                                     UpdateServices& services);

// ---- test --------------------------------------------------------------------------------

struct ProxyTestResult {
  long status = 0;
  std::int64_t duration_ms = 0;
};
nlohmann::ordered_json test_result_to_json(const ProxyTestResult& result);

// One GET of `target` through the proxies of `env` (none for hosts its NO_PROXY excludes),
// never any other proxy; any HTTP status is success. Logs the test line.
std::expected<ProxyTestResult, std::string> run_proxy_test(
    const ProxyEnvironment& env, const std::string& target,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// ---- commands ----------------------------------------------------------------------------

// The "settings" argument as the dispatch reads it: either JSON form of the setting, decoded
// into its object form; the error is the decoder's text.
std::expected<framework::Json, std::string> settings_record(const framework::Json& value);

// `settings` is the call's argument as given; a malformed one rejects the call before any work.
framework::Task<CommandResult> zorvek_network_proxy_get(framework::AppHandle app);
framework::Task<CommandResult> zorvek_network_proxy_save(framework::AppHandle app,
                                                         framework::Json settings);
framework::Task<CommandResult> zorvek_network_proxy_test(framework::AppHandle app,
                                                         framework::Json settings);

}  // namespace server::network_proxy
