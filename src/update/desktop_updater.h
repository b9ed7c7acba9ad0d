// The desktop updater: its managed state (the pending update and the three flags other
// subsystems read), the update check against the update service and the download of the
// package into the verified cache. One check, download or install runs at a time (`busy`).
// The bodies take their environment as an `UpdateEnv`; only the command table builds one from
// the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/components/updater.h"
#include "framework/framework.h"
#include "platform/update_target.h"
#include "update/cache.h"
#include "util/error.h"
#include "util/poison_mutex.h"

namespace desktop_updater {

using OrderedJson = nlohmann::ordered_json;

inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
inline constexpr std::chrono::milliseconds kCheckTimeout{30000};
inline constexpr std::chrono::milliseconds kDownloadTimeout{1800000};

struct PendingDesktopUpdate {
  framework::components::updater::Update update;
  cache::ArtifactIdentity identity;
};

struct DesktopUpdater {
  DesktopUpdater() = default;
  // The brand's updater flag, recorded by the builder: the update commands gate on it.
  explicit DesktopUpdater(bool enabled) : updates_enabled(enabled) {}
  const bool updates_enabled = false;
  util::PoisonMutex lock;
  std::optional<PendingDesktopUpdate> pending;  // guarded by `lock`
  std::atomic<bool> busy{false};
  std::atomic<bool> services_suspended{false};
  std::atomic<bool> install_active{false};
};

// Where diagnostics and progress records go; a record that cannot be sent is dropped.
using RecordSink = std::function<void(const OrderedJson& record)>;

// What the bodies read of the world.
struct UpdateEnv {
  std::string os{platform::update_target::kOs}, arch{platform::update_target::kArch};
  std::string target{platform::update_target::kComponentTarget};
  std::string current_version;
  std::string identifier;            // the application identifier
  framework::Json plugins = framework::Json::object();  // component settings
  std::optional<std::string> xdg_cache_home, home, passwd_home;
  cache::FreeSpaceProbe free_space;  // null: statvfs
  std::uint64_t max_package_bytes = framework::components::updater::kMaxPackageBytes;
  std::chrono::milliseconds check_timeout = kCheckTimeout;
  std::chrono::milliseconds download_timeout = kDownloadTimeout;
};
// The running process's environment and the application's configuration (the command table
// reads it; tests build their own).
UpdateEnv process_update_env(const framework::AppHandle& app);

// $XDG_CACHE_HOME when absolute, else $HOME/.cache, else the passwd home's .cache; then the
// identifier and "desktop-updater-v1". Never a world-writable fallback.
util::Result<std::string> update_cache_dir(const UpdateEnv& env);

// The endpoint for the platform pair: an error code, nothing (no updates for the pair), or
// the URL.
util::Result<std::optional<std::string>> update_endpoint(std::string_view service_url, std::string_view os,
                                                         std::string_view arch);
// The URL without query, fragment, user name and password.
std::string diagnostic_url(std::string_view url);
framework::Json release_summary(const framework::components::updater::Release& release);
util::Result<std::string> check_updater_pubkey(const framework::Json& plugins);
// True when the release is newer than `current` under SemVer order; false for versions that
// do not parse.
bool is_newer_version(std::string_view current, std::string_view release);

struct DownloadProgressThrottle {
  std::optional<std::chrono::nanoseconds> last_report;
  std::uint64_t downloaded = 0;
  bool completed = false;
  // The progress record {"downloaded", "total"} to send for this chunk, if any.
  std::optional<OrderedJson> record(std::uint64_t chunk, std::optional<std::uint64_t> total,
                                    std::chrono::nanoseconds elapsed);
};

// The command bodies. They block (network and file work): run them on the blocking pool.
util::Result<framework::Json> check_desktop_update_blocking(DesktopUpdater& state, const UpdateEnv& env,
                                                            const std::string& service_base_url,
                                                            const std::string& access_token,
                                                            const RecordSink& diagnostics);
util::Result<void> download_desktop_update_blocking(DesktopUpdater& state, const UpdateEnv& env,
                                                    const RecordSink& progress, const RecordSink& diagnostics);

// The commands: the bodies above on the runtime's blocking pool.
framework::Task<util::Result<framework::Json>> check_desktop_update(framework::AppHandle app, UpdateEnv env,
                                                                    std::string service_base_url,
                                                                    std::string access_token,
                                                                    framework::Channel diagnostics);
framework::Task<util::Result<void>> download_desktop_update(framework::AppHandle app, UpdateEnv env,
                                                            framework::Channel progress,
                                                            framework::Channel diagnostics);

}  // namespace desktop_updater
