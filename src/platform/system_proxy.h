// The desktop's proxy configuration, from the source GIO's resolver (what the web view uses)
// takes on this desktop: GNOME's proxy settings through GSettings on a GNOME-family desktop
// when that schema is installed, else the standard proxy variables (http_proxy, https_proxy,
// all_proxy, no_proxy). Both fill one neutral form, a dictionary keyed "HTTPEnable", "HTTPProxy",
// "HTTPPort", "HTTPS...", "SOCKSEnable", "ProxyAutoConfigEnable", "ProxyAutoDiscoveryEnable"
// (an enable key is on when its value is "1"), plus the hosts that bypass the proxies.
// No program is run and nothing is looked up on the search path.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct SystemProxyConfig {
  std::map<std::string, std::string> values;
  std::vector<std::string> exceptions;  // in the order the system lists them
  bool operator==(const SystemProxyConfig&) const = default;
};

inline constexpr char kSystemProxyUnavailable[] = "network_proxy_system_unavailable";
inline constexpr char kSystemProxyInvalid[] = "network_proxy_system_invalid";

// The keys of "org.gnome.system.proxy" and its children that matter here.
struct GnomeProxyEndpoint {
  std::string host;
  int port = 0;
};
struct GnomeProxySettings {
  std::string mode = "none";  // "none", "manual" or "auto"
  std::string autoconfig_url;
  GnomeProxyEndpoint http, https, socks;
  std::vector<std::string> ignore_hosts;
};

class GnomeProxySource {
 public:
  virtual ~GnomeProxySource() = default;
  // Nothing when the schema is not installed; an error text when it cannot be read.
  virtual std::expected<std::optional<GnomeProxySettings>, std::string> read() const = 0;
};

// GIO's settings; a missing or incomplete schema is detected before any settings object is
// made, so it never aborts the process.
const GnomeProxySource& system_gnome_proxy_source();

// Canned settings for tests; counts its reads.
class FakeGnomeProxySource : public GnomeProxySource {
 public:
  std::optional<GnomeProxySettings> settings;  // none: schema not installed
  std::string error;                           // when set, every read fails with it
  mutable int reads = 0;
  std::expected<std::optional<GnomeProxySettings>, std::string> read() const override;
};

// Looks up one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> process_environment(const std::string& name);

// GNOME's rules: a proxy is on when its host is set and its port is not 0; an HTTP proxy also
// serves HTTPS when no HTTPS proxy is set; mode "auto" is automatic configuration (from the
// URL, or discovered when there is none).
SystemProxyConfig config_from_gnome(const GnomeProxySettings& settings);
// The lower-case variable first, then the upper-case one. A value without scheme is an HTTP
// proxy; socks schemes count as SOCKS; a value that is not UTF-8, has another scheme or carries
// credentials is "network_proxy_system_invalid". no_proxy "*" turns every proxy off.
std::expected<SystemProxyConfig, std::string> config_from_environment(const EnvLookup& env);

// As glib-networking decides whether GNOME's settings apply: XDG_CURRENT_DESKTOP (a
// colon-separated list) names GNOME, alone or beside a desktop that follows it
// ("ubuntu:GNOME", "Budgie:GNOME"). KDE, XFCE, sway or no desktop at all: the environment.
bool gnome_family_desktop(const EnvLookup& env);

std::expected<SystemProxyConfig, std::string> read_system_proxy(
    const GnomeProxySource& gnome = system_gnome_proxy_source(),
    const EnvLookup& env = process_environment);

}  // namespace platform
