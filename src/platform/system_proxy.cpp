/*
 * Builds one proxy configuration from either GNOME's settings or the proxy environment variables.
 * The desktop check picks the source; on GNOME the settings are read through a replaceable source
 * object and translated, and the environment is used when that source reports nothing. Both
 * translations write their entries through the same helper, so keys and host formatting agree. The
 * environment lookup is passed in as a function, which lets the whole path run without touching
 * the real process environment.
 */
#include "platform/system_proxy.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <tuple>

#include "util/ascii.h"
#include "util/error.h"
#include "util/gobject_ptr.h"
#include "util/no_proxy.h"
#include "util/utf8_text.h"

namespace platform {

namespace {

// A bare IPv6 address becomes a URL host only inside brackets.
std::string url_host(std::string host) {
  // "::1" becomes "[::1]", while a host that already has brackets fails the character test and
  // stays as it is.
  const bool ipv6 = host.find(':') != std::string::npos &&
                    host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
  return ipv6 ? "[" + host + "]" : host;
}

const std::string kOn = "1";

// Prefix "HTTP" fills HTTPEnable, HTTPProxy and HTTPPort; a second call with the same prefix
// replaces all three.
void put_proxy(SystemProxyConfig& config, const std::string& prefix, const std::string& host,
               const std::string& port) {
  config.values[prefix + "Enable"] = kOn;
  config.values[prefix + "Proxy"] = url_host(host);
  config.values[prefix + "Port"] = port;
}

// A host of blanks only counts as unset. The endpoint keeps its raw text, so the host is trimmed
// again when it is stored.
bool gnome_endpoint_on(const GnomeProxyEndpoint& endpoint) {
  return !util::ascii::trim(endpoint.host).empty() && endpoint.port != 0;
}

// ---- GIO ---------------------------------------------------------------------------------

struct SchemaUnref {
  // unique_ptr calls this only for a non-null pointer, so a failed schema lookup needs no extra
  // check.
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;
using SettingsPtr = util::GObjectPtr<GSettings>;

struct KeySpec {
  const char* name;
  const char* type;
};

// True when the schema has every key with the expected type: reading a key that is missing or
// of another type would abort the process.
bool has_keys(GSettingsSchema* schema, std::initializer_list<KeySpec> keys) {
  for (const auto& key : keys) {
    // This test has to come first, since g_settings_schema_get_key must not be asked for a key
    // that does not exist.
    if (!g_settings_schema_has_key(schema, key.name)) return false;
    GSettingsSchemaKey* k = g_settings_schema_get_key(schema, key.name);
    const bool same =
        g_variant_type_equal(g_settings_schema_key_get_value_type(k), G_VARIANT_TYPE(key.type));
    // The value type belongs to the key, so it is compared before this reference is dropped, and
    // the drop precedes both ways out.
    g_settings_schema_key_unref(k);
    if (!same) return false;
  }
  return true;
}

// Copies GLib's string and frees the original, so callers own nothing from GLib. The key must have
// passed has_keys as type "s".
std::string take_string(GSettings* settings, const char* key) {
  gchar* value = g_settings_get_string(settings, key);
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

class GioGnomeProxySource : public GnomeProxySource {
 public:
  // A missing root schema gives nothing, which lets the caller turn to the environment. A root
  // schema that lacks a key, or a child schema that is absent or incomplete, gives an error
  // instead, so half-read settings are never returned.
  std::expected<std::optional<GnomeProxySettings>, std::string> read() const override {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return std::nullopt;
    SchemaPtr root(g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE));
    if (!root) return std::nullopt;
    if (!has_keys(root.get(), {{"mode", "s"}, {"autoconfig-url", "s"}, {"ignore-hosts", "as"}}))
      return std::unexpected(std::string(kSystemProxyUnavailable));

    GnomeProxySettings out;
    SettingsPtr settings(g_settings_new_full(root.get(), nullptr, nullptr));
    out.mode = take_string(settings.get(), "mode");
    out.autoconfig_url = take_string(settings.get(), "autoconfig-url");
    gchar** hosts = g_settings_get_strv(settings.get(), "ignore-hosts");
    for (gchar** h = hosts; h != nullptr && *h != nullptr; ++h) out.ignore_hosts.emplace_back(*h);
    g_strfreev(hosts);

    // Each child schema id is paired with the field of the result it fills, so one loop checks and
    // reads all three.
    const std::array<std::pair<const char*, GnomeProxyEndpoint*>, 3> children = {
        {{"org.gnome.system.proxy.http", &out.http},
         {"org.gnome.system.proxy.https", &out.https},
         {"org.gnome.system.proxy.socks", &out.socks}}};
    for (const auto& [id, endpoint] : children) {
      SchemaPtr schema(g_settings_schema_source_lookup(source, id, TRUE));
      if (!schema || !has_keys(schema.get(), {{"host", "s"}, {"port", "i"}}))
        return std::unexpected(std::string(kSystemProxyUnavailable));
      SettingsPtr child(g_settings_new_full(schema.get(), nullptr, nullptr));
      endpoint->host = take_string(child.get(), "host");
      endpoint->port = g_settings_get_int(child.get(), "port");
    }
    return out;
  }
};

// ---- proxy variables ---------------------------------------------------------------------

struct EnvProxy {
  bool socks = false;
  std::string host;
  std::string port;
};

std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The first non-empty of the lower-case and the upper-case variable.
std::expected<std::optional<std::string>, std::string> variable(const EnvLookup& env,
                                                                const std::string& lower) {
  // A lower-case variable that is set but blank falls through to the upper-case one. Text that is
  // not UTF-8 fails at once, even if the other spelling would be usable.
  for (const auto& name : {lower, ascii_upper(lower)}) {
    auto value = env(name);
    if (!value) continue;
    if (!util::utf8_text::is_valid(*value))
      return std::unexpected(std::string(kSystemProxyInvalid));
    auto text = std::string(util::ascii::trim(*value));
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

// "[scheme://]host[:port][/]"; host and port are checked later, with the system's rules.
std::expected<EnvProxy, std::string> parse_env_proxy(const std::string& text) {
  EnvProxy proxy;
  std::string scheme = "http";
  std::string rest = text;
  if (const auto pos = text.find("://"); pos != std::string::npos) {
    scheme = util::ascii::lower(text.substr(0, pos));
    rest = text.substr(pos + 3);
  }
  static constexpr std::array<std::string_view, 5> kSocks = {"socks", "socks4", "socks4a", "socks5",
                                                             "socks5h"};
  // The socks variants all collapse into one flag, so the protocol version is not kept. An "https"
  // scheme is refused below.
  proxy.socks = std::find(kSocks.begin(), kSocks.end(), scheme) != kSocks.end();
  if (!proxy.socks && scheme != "http") return std::unexpected(std::string(kSystemProxyInvalid));
  if (rest.ends_with('/')) rest.pop_back();

  std::string port;
  // Brackets are handled first because the colons inside them do not separate a port. "[::1]:9050"
  // gives host "[::1]" and port "9050"; "[::1]" alone gets 1080 for SOCKS or 80 for HTTP.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string::npos) return std::unexpected(std::string(kSystemProxyInvalid));
    proxy.host = rest.substr(0, close + 1);
    const auto after = rest.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::unexpected(std::string(kSystemProxyInvalid));
    if (!after.empty())
      port = after.substr(1);
    else
      port = proxy.socks ? "1080" : "80";
  } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    // The last colon divides the text: "proxy.lan:3128" gives host "proxy.lan" and port "3128".
    proxy.host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  } else {
    proxy.host = rest;
    port = proxy.socks ? "1080" : "80";
  }
  proxy.port = port;
  return proxy;
}

}  // namespace

std::expected<std::optional<GnomeProxySettings>, std::string> FakeGnomeProxySource::read() const {
  // Counted before the error check, so failing reads are included; a set error wins over any
  // settings.
  ++reads;
  if (!error.empty()) return std::unexpected(error);
  return settings;
}

// The source is built on the first call and lives until the program ends, so the reference may be
// kept.
const GnomeProxySource& system_gnome_proxy_source() {
  static const GioGnomeProxySource source;
  return source;
}

// A variable set to an empty string comes back as an empty string, not as nothing; variable()
// later treats both alike.
std::optional<std::string> process_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

SystemProxyConfig config_from_gnome(const GnomeProxySettings& settings) {
  SystemProxyConfig config;
  // Exceptions are gathered before the mode is looked at, so they are present even when no proxy
  // is on.
  for (const auto& host : settings.ignore_hosts) {
    auto entry = std::string(util::ascii::trim(host));
    if (!entry.empty()) config.exceptions.push_back(std::move(entry));
  }
  if (settings.mode == "auto") {
    config.values[util::ascii::trim(settings.autoconfig_url).empty() ? "ProxyAutoDiscoveryEnable"
                                                                     : "ProxyAutoConfigEnable"] =
        kOn;
    return config;
  }
  // Any mode other than "auto" and "manual" ends here, with the exceptions and no proxy values.
  if (settings.mode != "manual") return config;
  const auto put = [&](const std::string& prefix, const GnomeProxyEndpoint& endpoint) {
    put_proxy(config, prefix, std::string(util::ascii::trim(endpoint.host)),
              std::to_string(endpoint.port));
  };
  if (gnome_endpoint_on(settings.http)) put("HTTP", settings.http);
  // With only HTTP set to "proxy.lan" and 3128, both the HTTP and HTTPS entries carry that host
  // and port.
  if (gnome_endpoint_on(settings.https))
    put("HTTPS", settings.https);
  else if (gnome_endpoint_on(settings.http))
    put("HTTPS", settings.http);
  if (gnome_endpoint_on(settings.socks)) put("SOCKS", settings.socks);
  return config;
}

std::expected<SystemProxyConfig, std::string> config_from_environment(const EnvLookup& env) {
  SystemProxyConfig config;
  auto no_proxy = variable(env, "no_proxy");
  if (!no_proxy) return std::unexpected(no_proxy.error());
  // This returns before the proxy variables are read, so a malformed http_proxy does no harm when
  // "*" is set.
  if (no_proxy->value_or("") == "*") return config;
  if (*no_proxy) {
    for (std::string_view entry : util::no_proxy::split(**no_proxy, util::ascii::trim))
      if (!entry.empty()) config.exceptions.emplace_back(entry);
  }

  // These record which schemes got an HTTP-type proxy. A SOCKS value in http_proxy leaves its flag
  // false, so all_proxy may still fill the HTTP entry.
  bool http = false, https = false;
  for (const auto& [name, prefix, seen] :
       {std::tuple{"http_proxy", "HTTP", &http}, std::tuple{"https_proxy", "HTTPS", &https}}) {
    auto value = TRY(variable(env, name));
    if (!value) continue;
    auto proxy = parse_env_proxy(*value);
    if (!proxy) return std::unexpected(proxy.error());
    put_proxy(config, proxy->socks ? "SOCKS" : prefix, proxy->host, proxy->port);
    *seen = !proxy->socks;
  }
  // all_proxy serves the schemes that have no proxy of their own.
  auto all = TRY(variable(env, "all_proxy"));
  if (all) {
    auto proxy = TRY(parse_env_proxy(*all));
    if (proxy.socks) {
      put_proxy(config, "SOCKS", proxy.host, proxy.port);
    } else {
      if (!http) put_proxy(config, "HTTP", proxy.host, proxy.port);
      if (!https) put_proxy(config, "HTTPS", proxy.host, proxy.port);
    }
  }
  return config;
}

bool gnome_family_desktop(const EnvLookup& env) {
  const auto desktops = env("XDG_CURRENT_DESKTOP");
  // The search is case-sensitive and covers the whole value: "ubuntu:GNOME" matches, "gnome" does
  // not.
  return desktops && desktops->find("GNOME") != std::string::npos;
}

std::expected<SystemProxyConfig, std::string> read_system_proxy(const GnomeProxySource& gnome,
                                                                const EnvLookup& env) {
  if (gnome_family_desktop(env)) {
    auto settings = TRY(gnome.read());
    // Settings with mode "none" still count as an answer: the result has no proxies and the
    // environment is not consulted.
    if (settings) return config_from_gnome(*settings);
  }
  return config_from_environment(env);
}

}  // namespace platform
