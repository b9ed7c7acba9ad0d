// The one network setting: follow the system proxy configuration, go direct, or use a proxy
// URL the user typed. Its file "desktop/network-proxy.json" under the data home (the local
// server reads the same file when it starts), the rules for a typed proxy URL, and the
// resolution of a setting into proxy variables. Synchronous; called from the blocking pool.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/system_proxy.h"

namespace server::network_proxy {

enum class ProxyMode { System, Direct, Manual };
// "system", "direct", "manual".
std::string_view mode_name(ProxyMode mode);

struct ProxySettings {
  ProxyMode mode = ProxyMode::System;
  std::string url;  // the proxy URL of mode manual; empty when absent
  bool operator==(const ProxySettings&) const = default;
};

// Variable name to value, sorted; each variable under its upper- and lower-case name.
using ProxyEnvironment = std::map<std::string, std::string>;

inline constexpr std::string_view LOOPBACK_NO_PROXY = "localhost,127.0.0.1,::1,[::1]";

// What the settings screen shows: the stored setting beside what mode system would use now.
struct ProxySnapshot {
  ProxySettings settings;
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  std::optional<std::string> resolution_error;
};

// Failure codes.
inline constexpr std::string_view kInvalid = "network_proxy_invalid";
inline constexpr std::string_view kReadFailed = "network_proxy_read_failed";
inline constexpr std::string_view kConfigInvalid = "network_proxy_config_invalid";
inline constexpr std::string_view kWriteFailed = "network_proxy_write_failed";

// The JSON forms: {"mode", "url"} (no other member), or [mode] / [mode, url]; a mode is its
// name or the one-member object {"manual": null}. The error text says what was wrong.
std::expected<ProxySettings, std::string> settings_from_json(const nlohmann::json& value);
// {"mode", "url"}, mode always as its name.
nlohmann::ordered_json settings_to_json(const ProxySettings& settings);
// {"settings", "httpProxy", "httpsProxy", "resolutionError"}.
nlohmann::ordered_json snapshot_to_json(const ProxySnapshot& snapshot);

// The normalised proxy URL ("http://host:port/"), or "network_proxy_invalid".
std::expected<std::string, std::string> proxy_url(std::string_view text);

// home/desktop/network-proxy.json
std::string settings_path(const std::string& home);
// No file: mode system. The manual url is checked but returned as stored.
std::expected<ProxySettings, std::string> read_settings(const std::string& home);
// Writes the url as given (after checking it in mode manual), atomically, mode 0600.
std::expected<void, std::string> write_settings(const std::string& home,
                                                const ProxySettings& settings);

void set_proxy_env_var(ProxyEnvironment& env, std::string_view name, std::string value);
// Only NO_PROXY = "*".
ProxyEnvironment direct_proxy_env();

// The system configuration as read now (GSettings or the proxy variables).
using SystemProxyReader = std::function<std::expected<platform::SystemProxyConfig, std::string>()>;
SystemProxyReader system_proxy_reader();

// The proxy variables of a system configuration: HTTP and HTTPS proxies with the system's
// exceptions after the loopback list, a direct connection when neither is on.
std::expected<ProxyEnvironment, std::string> environment_from_system(
    const platform::SystemProxyConfig& config);
std::expected<ProxyEnvironment, std::string> resolve_system_proxy(
    const SystemProxyReader& system = system_proxy_reader());

std::expected<ProxyEnvironment, std::string> resolve(
    const ProxySettings& settings, const SystemProxyReader& system = system_proxy_reader());
// Never fails: a failed discovery is reported in `resolution_error`.
ProxySnapshot snapshot(const ProxySettings& stored,
                       const SystemProxyReader& system = system_proxy_reader());

}  // namespace server::network_proxy
