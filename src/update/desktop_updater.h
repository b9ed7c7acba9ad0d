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
#include <memory>
#include <mutex>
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
  // The installed tree's versions: the start-up clean-up holds it while it removes old ones, and
  // an install waits for it before it looks at the tree. Not `busy`: checks never wait for it.
  std::mutex tree_lock;
};

// Where diagnostics and progress records go; a record that cannot be sent is dropped.
using RecordSink = std::function<void(const OrderedJson& record)>;

// What the bodies read of the world.
struct UpdateEnv {
  std::string os{platform::update_target::kOs}, arch{platform::update_target::kArch};
  std::string target{platform::update_target::kComponentTarget};
  std::string current_version;
  std::string identifier;                               // the application identifier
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
util::Result<std::optional<std::string>> update_endpoint(std::string_view service_url,
                                                         std::string_view os,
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
util::Result<framework::Json> check_desktop_update_blocking(DesktopUpdater& state,
                                                            const UpdateEnv& env,
                                                            const std::string& service_base_url,
                                                            const std::string& access_token,
                                                            const RecordSink& diagnostics);
util::Result<void> download_desktop_update_blocking(DesktopUpdater& state, const UpdateEnv& env,
                                                    const RecordSink& progress,
                                                    const RecordSink& diagnostics);

// ---- install ---------------------------------------------------------------------------------

// The main window as the install drives it; every operation runs on the main thread and may fail.
class UpdateWindow {
 public:
  virtual ~UpdateWindow() = default;
  virtual bool show() = 0;
  virtual bool unminimize() = 0;
  virtual bool set_focus() = 0;
  virtual bool hide() = 0;
  virtual std::optional<bool> is_visible() = 0;
};
// Queues work on the main thread's event loop; false when the loop takes no more work (the
// closure is then dropped, never run).
using MainThreadPoster = std::function<bool(std::function<void()> work)>;
// The window labelled "main" (main thread only); null when there is none.
using WindowLookup = std::function<std::shared_ptr<UpdateWindow>()>;

// Posts `update_window_visibility_on_main` and waits for its reply; a failed post or a closure
// dropped unanswered answers the failure code ("update_window_hide_failed" when hiding,
// "update_window_restore_failed" when showing).
util::Result<void> set_update_window_visible(const MainThreadPoster& post,
                                             const WindowLookup& window, bool visible);
util::Result<void> update_window_visibility_on_main(const WindowLookup& window, bool visible,
                                                    const std::string& failure_code);

// What the install drives, so that tests play each part.
struct InstallHooks {
  util::PoisonMutex* lifecycle_lock = nullptr;
  // The local servers: prepare finds and checks them (and keeps what it found for the other two).
  std::function<util::Result<void>()> prepare_services, stop_services, recover_services;
  std::function<util::Result<void>()> stop_sidecars;
  MainThreadPoster post_to_main;
  WindowLookup main_window;
  // Refuses, before anything is stopped, an installation that cannot be updated and a package
  // whose release record the installation could not start.
  std::function<util::Result<void>(const framework::components::updater::Update& update,
                                   const cache::Bytes& package)>
      check_install;
  // The install step: the package into place and committed; answers the executable to restart.
  std::function<util::Result<std::string>(const framework::components::updater::Update& update,
                                          const cache::Bytes& package)>
      install_package;
  // Replaces the process with the executable; only tests' stand-ins return.
  std::function<void(const std::string& executable)> restart;
};

// The hooks of the running application: the local servers, the sidecars, the window "main",
// the installed tree of /proc/self/exe and the in-place re-exec.
InstallHooks process_install_hooks(const framework::AppHandle& app);

util::Result<void> install_cached_update(const PendingDesktopUpdate& pending,
                                         const std::string& cache_dir, const UpdateEnv& env,
                                         DesktopUpdater& state, const InstallHooks& hooks);
util::Result<void> install_desktop_update_blocking(DesktopUpdater& state, const UpdateEnv& env,
                                                   const InstallHooks& hooks);

// At start, when running from an installed tree: stale staging and versions that are neither
// running, current nor previous are removed under `tree_lock` (skipped while an install holds
// it). `clean` stands in for that work in tests.
void clean_up_installed_versions(DesktopUpdater& state, const std::function<void()>& clean = {});
// The same as one job on the application's blocking pool.
void start_installed_versions_cleanup(const framework::AppHandle& app);

// The commands: the bodies above on the runtime's blocking pool.
framework::Task<util::Result<framework::Json>> check_desktop_update(framework::AppHandle app,
                                                                    UpdateEnv env,
                                                                    std::string service_base_url,
                                                                    std::string access_token,
                                                                    framework::Channel diagnostics);
framework::Task<util::Result<void>> download_desktop_update(framework::AppHandle app, UpdateEnv env,
                                                            framework::Channel progress,
                                                            framework::Channel diagnostics);
framework::Task<util::Result<void>> install_desktop_update(framework::AppHandle app, UpdateEnv env);

}  // namespace desktop_updater
