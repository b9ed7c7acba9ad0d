// The runtime control store: a directory tree shared with the local runtime process. Its
// directories are owner-only, changes are serialised through an advisory lock on
// "runtime/runtime.lock", and state files are replaced atomically with mode 0600.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.h"
#include "util/json_strict.h"

namespace server::runtime_control_store {

struct RuntimeAuthRecord;      // server/runtime_auth.h
struct RuntimeEndpointRecord;  // server/runtime_endpoint.h

// Looks up one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
std::optional<std::string> process_env(const std::string& name);

// What the store needs of the brand: `runtimeHomeOverrideEnv` and the "runtime" data home name.
struct RuntimeHomeNames {
  std::vector<std::string> override_env;
  std::string home_dir_name;
};

// Holds the exclusive lock while it lives; dropping it (or release()) unlocks.
class RuntimeStoreLock {
 public:
  RuntimeStoreLock() = default;
  explicit RuntimeStoreLock(int fd) : fd_(fd) {}
  RuntimeStoreLock(RuntimeStoreLock&& other) noexcept = default;
  RuntimeStoreLock& operator=(RuntimeStoreLock&& other) noexcept;
  RuntimeStoreLock(const RuntimeStoreLock&) = delete;
  RuntimeStoreLock& operator=(const RuntimeStoreLock&) = delete;
  ~RuntimeStoreLock() { release(); }
  void release();
  bool held() const { return static_cast<bool>(fd_); }

 private:
  util::Fd fd_;
};

struct RuntimeControlStore {
  std::filesystem::path root;
  std::filesystem::path runtime_dir;    // root/runtime
  std::filesystem::path clients_dir;    // root/runtime/clients
  std::filesystem::path logs_dir;       // root/runtime/logs
  std::filesystem::path desktop_dir;    // root/desktop
  std::filesystem::path endpoint_path;  // root/runtime/default.json (written by the runtime)
  std::filesystem::path auth_path;      // root/runtime/runtime-auth.json
  std::filesystem::path lock_path;      // root/runtime/runtime.lock
  std::filesystem::path install_path;   // root/install.json

  // The first override variable that is set and non-empty, else $HOME/<home_dir_name>.
  // Creates nothing.
  static std::expected<RuntimeControlStore, std::string> from_env(const EnvLookup& env,
                                                                  const RuntimeHomeNames& names);
  static RuntimeControlStore with_root(std::filesystem::path root);

  // Creates root, runtime, clients, logs and desktop, each owner-only (0700).
  std::expected<void, std::string> ensure_layout() const;
  // Runs ensure_layout, then tries the lock at once and every 50 ms until `timeout` has passed
  // since the first attempt. `display_name` is the brand's, for the time-out message.
  std::expected<RuntimeStoreLock, std::string> lock_with_timeout(
      std::chrono::nanoseconds timeout, std::string_view display_name) const;

  // server/runtime_auth.cpp: nothing only when the file does not exist.
  std::expected<std::optional<RuntimeAuthRecord>, std::string> read_auth() const;
  // The stored record, or a new one created exclusively when the file does not exist.
  std::expected<RuntimeAuthRecord, std::string> ensure_auth() const;
  // server/runtime_endpoint.cpp: nothing when no runtime has published an endpoint.
  std::expected<std::optional<RuntimeEndpointRecord>, std::string> read_endpoint() const;
};

// A path as messages show it, invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

// Creates the directory and missing ancestors, then sets it to 0700 (also when it existed).
std::expected<void, std::string> create_private_dir(const std::filesystem::path& path);

// Replaces `target` atomically by `record` pretty-printed (two spaces) and one line feed, mode
// 0600. The parent is created with ordinary permissions when missing. The temporary file is
// owner-only from the start and removed when a step fails; the old target stays untouched.
std::expected<void, std::string> write_private_json(const std::filesystem::path& target,
                                                    const util::OrderedJson& record);
// The same, but publishes only when `target` does not exist: false when it already did.
std::expected<bool, std::string> create_private_json(const std::filesystem::path& target,
                                                     const util::OrderedJson& record);

// RFC 3339 UTC with the nanoseconds, trailing zeros removed, only when not zero:
// "2026-03-01T08:15:30.123456Z"; "1970-01-01T00:00:00Z" outside the years 0 to 9999.
std::string current_timestamp();
std::string format_timestamp(std::chrono::system_clock::time_point time);
// Compact duration: "3s", "500ms", "1s 500ms", "0s".
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace server::runtime_control_store

namespace server {
using runtime_control_store::RuntimeControlStore;
using runtime_control_store::RuntimeStoreLock;
}  // namespace server
