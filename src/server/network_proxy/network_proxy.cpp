/*
 * Turns a proxy setting into proxy variables, and moves that setting between JSON, disk and
 * memory. Reading goes from text through strict JSON and settings_from_json to, in manual mode,
 * proxy_url; writing applies the same URL rules and hands the output of settings_to_json to the
 * private-file writer. resolve picks a route by mode: the system reader's values through
 * environment_from_system, a fixed direct environment, or the typed URL. Errors travel as strings
 * in std::expected, and nothing is kept between calls, so the system reader is called anew for
 * each resolution.
 */
#include "server/network_proxy/network_proxy.h"

#include <array>
#include <filesystem>
#include <utility>

#include "server/runtime_control_store/runtime_control_store.h"
#include "util/atomic_file.h"
#include "util/decimal.h"
#include "util/error.h"
#include "util/json_strict.h"
#include "util/utf8_text.h"
#include "util/web_url.h"

namespace server::network_proxy {

namespace {

namespace fs = std::filesystem;

// Shared by parsing and naming, so a name accepted from JSON is also the name written back. A new
// mode needs a row here as well as a case in resolve.
constexpr std::array<std::pair<std::string_view, ProxyMode>, 3> kModes = {
    {{"system", ProxyMode::System}, {"direct", ProxyMode::Direct}, {"manual", ProxyMode::Manual}}};

std::unexpected<std::string> fail(std::string_view code) {
  return std::unexpected(std::string(code));
}

// A bare string and a one-member object with a null value both end as a name looked up in kModes:
// {"direct": null} gives "direct". The size test comes before begin() is dereferenced, so an empty
// object falls through to the type error.
std::expected<ProxyMode, std::string> mode_from_json(const nlohmann::json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return std::unexpected(util::type_error(value, "enum ProxyMode"));
  }
  for (const auto& [text, mode] : kModes)
    if (text == name) return mode;
  return std::unexpected("unknown variant `" + name +
                         "`, expected one of `system`, `direct`, `manual`");
}

std::expected<std::string, std::string> url_from_json(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(util::type_error(value, "a string"));
  return value.get<std::string>();
}

// Both parts arrive already decoded, so when both are wrong the mode's error is the one reported.
std::expected<ProxySettings, std::string> settings_from(
    std::expected<ProxyMode, std::string> mode, std::expected<std::string, std::string> url) {
  if (!mode) return std::unexpected(mode.error());
  if (!url) return std::unexpected(url.error());
  return ProxySettings{*mode, std::move(*url)};
}

// One optional '+', then decimal digits; nothing when the text is no port from 0 to 65535.
std::optional<unsigned> parse_port(std::string_view text) {
  auto value = util::decimal::parse(text, util::decimal::kProxyPort);
  if (!value) return std::nullopt;
  return static_cast<unsigned>(*value);
}

}  // namespace

std::string_view mode_name(ProxyMode mode) {
  for (const auto& [text, m] : kModes)
    if (m == mode) return text;
  // Reached only for an enum value that has no row in kModes.
  return "system";
}

std::expected<ProxySettings, std::string> settings_from_json(const nlohmann::json& value) {
  if (value.is_array()) {
    if (value.empty() || value.size() > 2)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected 1 or 2 elements");
    // A one-element array gives an empty url, as does an object without that member. The URL's
    // syntax is not checked here; read_settings and write_settings do that in manual mode.
    return settings_from(mode_from_json(value[0]),
                         value.size() == 2 ? url_from_json(value[1]) : std::string());
  }
  if (!value.is_object()) return std::unexpected(util::type_error(value, "struct ProxySettings"));
  // Unknown members are looked for before the mode, so {"url": "", "port": 1} is reported for
  // `port` and not for its missing mode.
  for (const auto& member : value.items())
    if (member.key() != "mode" && member.key() != "url")
      return std::unexpected("unknown field `" + member.key() + "`, expected `mode` or `url`");
  const auto mode = value.find("mode");
  if (mode == value.end()) return std::unexpected(std::string("missing field `mode`"));
  const auto url = value.find("url");
  return settings_from(mode_from_json(*mode),
                       url == value.end() ? std::string() : url_from_json(*url));
}

nlohmann::ordered_json settings_to_json(const ProxySettings& settings) {
  nlohmann::ordered_json out;
  out["mode"] = std::string(mode_name(settings.mode));
  out["url"] = settings.url;
  return out;
}

nlohmann::ordered_json snapshot_to_json(const ProxySnapshot& snapshot) {
  // Absent values become JSON null, so the keys are present whatever the snapshot holds.
  const auto optional = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out;
  out["settings"] = settings_to_json(snapshot.settings);
  out["httpProxy"] = optional(snapshot.http_proxy);
  out["httpsProxy"] = optional(snapshot.https_proxy);
  out["resolutionError"] = optional(snapshot.resolution_error);
  return out;
}

std::expected<std::string, std::string> proxy_url(std::string_view text) {
  auto url = util::web_url::parse(util::utf8_text::trim(text));
  if (!url) return fail(kInvalid);
  const bool ok = (url->scheme == "http" || url->scheme == "https") && url->host &&
                  !url->host->empty() && url->username.empty() && url->password.empty() &&
                  url->path == "/" && !url->query && !url->fragment &&
                  (!url->port || *url->port != 0);
  if (!ok) return fail(kInvalid);
  return url->serialize();
}

std::string settings_path(const std::string& home) {
  return (fs::path(home) / "desktop" / "network-proxy.json").string();
}

std::expected<ProxySettings, std::string> read_settings(const std::string& home) {
  const auto path = settings_path(home);
  std::error_code ec;
  // Only a file that is not there means the default. Other status problems fall through to
  // read_file, whose failure gives kReadFailed, so an unreadable setting is not mistaken for mode
  // system.
  if (fs::status(path, ec).type() == fs::file_type::not_found) return ProxySettings{};
  auto text = util::read_file(path);
  if (!text) return fail(kReadFailed);
  auto json = util::parse_strict(*text);
  if (!json) return fail(kConfigInvalid);
  auto settings = settings_from_json(*json);
  if (!settings) return fail(kConfigInvalid);
  // A url stored under another mode is not checked, so leftover text there does not make the
  // setting invalid.
  if (settings->mode == ProxyMode::Manual) {
    if (auto checked = proxy_url(settings->url); !checked) return std::unexpected(checked.error());
  }
  return settings;
}

std::expected<void, std::string> write_settings(const std::string& home,
                                                const ProxySettings& settings) {
  // Checked before the file is touched, so a bad manual URL leaves the previous setting in place.
  if (settings.mode == ProxyMode::Manual) {
    if (auto checked = proxy_url(settings.url); !checked) return std::unexpected(checked.error());
  }
  if (!server::runtime_control_store::write_private_json(settings_path(home),
                                                         settings_to_json(settings)))
    return fail(kWriteFailed);
  return {};
}

// Lowers ASCII letters only, whatever the locale: HTTP_PROXY is also stored as http_proxy. The
// first assignment copies the value because the second moves it away; an earlier value under
// either name is replaced.
void set_proxy_env_var(ProxyEnvironment& env, std::string_view name, std::string value) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  env[std::string(name)] = value;
  env[lower] = std::move(value);
}

ProxyEnvironment direct_proxy_env() {
  ProxyEnvironment env;
  set_proxy_env_var(env, "NO_PROXY", "*");
  return env;
}

SystemProxyReader system_proxy_reader() {
  return [] { return platform::read_system_proxy(); };
}

std::expected<ProxyEnvironment, std::string> environment_from_system(
    const platform::SystemProxyConfig& config) {
  const auto value = [&](const std::string& key) -> const std::string* {
    const auto it = config.values.find(key);
    return it == config.values.end() ? nullptr : &it->second;
  };
  // Only the exact text "1" switches a setting on; a missing key or "true" counts as off.
  const auto on = [&](const std::string& key) {
    const auto* v = value(key);
    return v != nullptr && *v == "1";
  };
  // Fixed proxy variables cannot express a script that chooses per URL, so this fails even when an
  // HTTP proxy is enabled as well.
  if (on("ProxyAutoConfigEnable") || on("ProxyAutoDiscoveryEnable"))
    return fail("network_proxy_pac_unsupported");

  ProxyEnvironment env;
  bool any = false;
  for (const auto& [prefix, variable] :
       {std::pair{"HTTP", "HTTP_PROXY"}, std::pair{"HTTPS", "HTTPS_PROXY"}}) {
    const std::string p = prefix;
    if (!on(p + "Enable")) continue;
    const auto* host = value(p + "Proxy");
    const auto* port_text = value(p + "Port");
    // An enabled proxy without a host or port fails the whole resolution, even if the other
    // protocol was good, instead of leaving this protocol silently direct.
    if (host == nullptr || port_text == nullptr) return fail(platform::kSystemProxyInvalid);
    const auto port = parse_port(*port_text);
    if (!port || *port == 0) return fail(platform::kSystemProxyInvalid);
    // These characters end the host or introduce a login in URL text, so they are refused before
    // the host is joined with scheme and port.
    if (host->find_first_of("/?#@") != std::string::npos)
      return fail(platform::kSystemProxyInvalid);
    auto url = TRY(proxy_url("http://" + *host + ":" + std::to_string(*port)));
    set_proxy_env_var(env, variable, std::move(url));
    any = true;
  }
  if (any) {
    std::string no_proxy(LOOPBACK_NO_PROXY);
    for (const auto& entry : config.exceptions) no_proxy += "," + entry;
    set_proxy_env_var(env, "NO_PROXY", std::move(no_proxy));
    return env;
  }
  // Reached only with neither HTTP nor HTTPS enabled; SOCKS beside one of them is ignored.
  if (on("SOCKSEnable")) return fail("network_proxy_socks_unsupported");
  return direct_proxy_env();
}

std::expected<ProxyEnvironment, std::string> resolve_system_proxy(const SystemProxyReader& system) {
  auto config = TRY(system());
  return environment_from_system(config);
}

std::expected<ProxyEnvironment, std::string> resolve(const ProxySettings& settings,
                                                     const SystemProxyReader& system) {
  switch (settings.mode) {
    case ProxyMode::System:
      return resolve_system_proxy(system);
    case ProxyMode::Direct:
      return direct_proxy_env();
    case ProxyMode::Manual:
      break;
  }
  // Normalised here because read_settings returns the url as stored. The one proxy then serves
  // both protocols.
  auto url = TRY(proxy_url(settings.url));
  ProxyEnvironment env;
  set_proxy_env_var(env, "HTTP_PROXY", url);
  set_proxy_env_var(env, "HTTPS_PROXY", url);
  set_proxy_env_var(env, "NO_PROXY", std::string(LOOPBACK_NO_PROXY));
  return env;
}

// Resolves the system's proxies whatever mode is stored. A direct system leaves both proxies and
// the error empty, since its environment holds only NO_PROXY.
ProxySnapshot snapshot(const ProxySettings& stored, const SystemProxyReader& system) {
  ProxySnapshot out{stored, std::nullopt, std::nullopt, std::nullopt};
  auto env = resolve_system_proxy(system);
  if (!env) {
    out.resolution_error = env.error();
    return out;
  }
  const auto get = [&](const char* name) -> std::optional<std::string> {
    const auto it = env->find(name);
    if (it == env->end()) return std::nullopt;
    return it->second;
  };
  out.http_proxy = get("HTTP_PROXY");
  out.https_proxy = get("HTTPS_PROXY");
  return out;
}

}  // namespace server::network_proxy
