/*
 * Checks how proxy settings are gathered from GNOME's settings or from environment variables and
 * brought to one form, a map of values plus a list of exceptions. Pure conversions are tested by
 * tables, the choice between the two sources by a fake GNOME source that counts its reads, and the
 * GIO reader by values written to GSettings' memory backend. Environment lookups are passed in as
 * functions, so apart from the GSettings test the process environment is left alone.
 */
#include "platform/system_proxy.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

namespace platform {
// GoogleTest finds this printer by argument-dependent lookup, so it has to live in the namespace
// of SystemProxyConfig.
void PrintTo(const SystemProxyConfig& config, std::ostream* out) {
  for (const auto& [key, value] : config.values) *out << key << "=" << value << " ";
  *out << "except:";
  for (const auto& entry : config.exceptions) *out << " " << entry;
}
}  // namespace platform

namespace {

using platform::GnomeProxySettings;
using platform::SystemProxyConfig;
using Values = std::map<std::string, std::string>;

// Builds the three entries expected for one proxy: proxy("HTTP", "p", "3128") gives HTTPEnable=1,
// HTTPProxy=p and HTTPPort=3128. The port is text, as in the converted values.
Values proxy(const std::string& prefix, const std::string& host, const std::string& port) {
  return {{prefix + "Enable", "1"}, {prefix + "Proxy", host}, {prefix + "Port", port}};
}
// insert keeps the entry already there, so on a repeated key the earlier part wins.
Values merged(std::initializer_list<Values> parts) {
  Values out;
  for (const auto& part : parts) out.insert(part.begin(), part.end());
  return out;
}

TEST(SystemProxy, GnomeSettings) {
  // Endpoints left out stay default-built, which the cases use for a proxy that isn't set.
  const auto manual = [](platform::GnomeProxyEndpoint http, platform::GnomeProxyEndpoint https,
                         platform::GnomeProxyEndpoint socks = {}) {
    GnomeProxySettings s;
    s.mode = "manual";
    s.http = std::move(http);
    s.https = std::move(https);
    s.socks = std::move(socks);
    return s;
  };
  struct Case {
    const char* name;
    GnomeProxySettings settings;
    Values values;
  };
  // Holds a usable host on purpose: the mode alone has to switch it off.
  GnomeProxySettings none = manual({"p", 3128}, {});
  none.mode = "none";
  GnomeProxySettings pac;
  pac.mode = "auto";
  pac.autoconfig_url = "http://wpad/proxy.pac";
  GnomeProxySettings wpad;
  wpad.mode = "auto";
  // With an empty https endpoint, HTTPS borrows the HTTP one. The spaces around " p.example " are
  // trimmed, and fd00::1 gains brackets so that a port after it stays unambiguous. In automatic
  // mode the presence of a script URL decides between configuration and discovery.
  const std::vector<Case> cases = {
      {"mode none ignores the hosts", none, {}},
      {"http also serves https", manual({" p.example ", 3128}, {}),
       merged({proxy("HTTP", "p.example", "3128"), proxy("HTTPS", "p.example", "3128")})},
      {"separate https", manual({"p", 3128}, {"s", 8443}),
       merged({proxy("HTTP", "p", "3128"), proxy("HTTPS", "s", "8443")})},
      {"port 0 turns a proxy off", manual({"p", 0}, {"s", 8443}), proxy("HTTPS", "s", "8443")},
      {"socks only", manual({}, {}, {"sock", 1080}), proxy("SOCKS", "sock", "1080")},
      {"ipv6 host", manual({"fd00::1", 3128}, {}),
       merged({proxy("HTTP", "[fd00::1]", "3128"), proxy("HTTPS", "[fd00::1]", "3128")})},
      {"automatic configuration", pac, {{"ProxyAutoConfigEnable", "1"}}},
      {"automatic discovery", wpad, {{"ProxyAutoDiscoveryEnable", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::config_from_gnome(c.settings).values, c.values);
  }
  GnomeProxySettings hosts;
  // The blank entry is dropped and the spaces around the network are trimmed; the order is kept.
  hosts.ignore_hosts = {"localhost", " 127.0.0.0/8 ", "", "*.corp.example"};
  EXPECT_EQ(platform::config_from_gnome(hosts).exceptions,
            (std::vector<std::string>{"localhost", "127.0.0.0/8", "*.corp.example"}));
}

TEST(SystemProxy, EnvironmentVariables) {
  struct Case {
    const char* name;
    Values env;
    std::optional<SystemProxyConfig> expected;  // none: network_proxy_system_invalid
  };
  // A missing port comes from the scheme: 80 for http, 1080 for socks5h. Lower-case names win over
  // upper-case ones unless they are empty, and all_proxy serves just the schemes without a
  // variable of their own. A * in the exceptions yields the same result as nothing set.
  const std::vector<Case> cases = {
      {"nothing set", {}, SystemProxyConfig{}},
      {"http url",
       {{"http_proxy", "http://p.example:3128/"}},
       SystemProxyConfig{proxy("HTTP", "p.example", "3128"), {}}},
      {"bare host and port",
       {{"https_proxy", " p:8080 "}},
       SystemProxyConfig{proxy("HTTPS", "p", "8080"), {}}},
      {"default port",
       {{"HTTP_PROXY", "http://p"}},
       SystemProxyConfig{proxy("HTTP", "p", "80"), {}}},
      {"lower case wins",
       {{"http_proxy", "a:1"}, {"HTTP_PROXY", "b:2"}},
       SystemProxyConfig{proxy("HTTP", "a", "1"), {}}},
      {"empty lower case falls back",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "b:2"}},
       SystemProxyConfig{proxy("HTTPS", "b", "2"), {}}},
      {"all_proxy fills the gaps",
       {{"all_proxy", "http://all:9"}, {"https_proxy", "s:1"}},
       SystemProxyConfig{merged({proxy("HTTP", "all", "9"), proxy("HTTPS", "s", "1")}), {}}},
      {"socks",
       {{"ALL_PROXY", "socks5h://sock"}},
       SystemProxyConfig{proxy("SOCKS", "sock", "1080"), {}}},
      {"exceptions",
       {{"http_proxy", "p:1"}, {"no_proxy", " .corp, ,10.0.0.0/8"}},
       SystemProxyConfig{proxy("HTTP", "p", "1"), {".corp", "10.0.0.0/8"}}},
      {"no_proxy * turns every proxy off",
       {{"http_proxy", "p:1"}, {"NO_PROXY", "*"}},
       SystemProxyConfig{}},
      {"ipv6",
       {{"http_proxy", "http://[::1]:3128"}},
       SystemProxyConfig{proxy("HTTP", "[::1]", "3128"), {}}},
      // Left for the proxy rules to refuse: the host carries the credentials.
      {"credentials",
       {{"http_proxy", "http://u:pw@p:1"}},
       SystemProxyConfig{proxy("HTTP", "u:pw@p", "1"), {}}},
      {"a TLS proxy", {{"https_proxy", "https://p:443"}}, std::nullopt},
      {"not UTF-8", {{"http_proxy", "p\xff:1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tells an unset name (nullopt) from one set to an empty text, which the fallback case needs.
    const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto config = platform::config_from_environment(lookup);
    if (c.expected) {
      ASSERT_TRUE(config) << config.error();
      EXPECT_EQ(*config, *c.expected);
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error(), "network_proxy_system_invalid");
    }
  }
}

// GNOME's settings only where GIO's resolver reads them too (a GNOME-family desktop); on other
// desktops the environment, even with the schema installed.
TEST(SystemProxy, GnomeSettingsOnGnomeFamilyDesktopsElseTheEnvironment) {
  struct Case {
    std::optional<std::string> desktop;
    bool gnome;
  };
  for (const auto& [desktop, gnome_read] :
       {Case{"GNOME", true}, Case{"ubuntu:GNOME", true}, Case{"Budgie:GNOME", true},
        Case{"GNOME-Classic:GNOME", true}, Case{"KDE", false}, Case{"XFCE", false},
        Case{"sway", false}, Case{"", false}, Case{std::nullopt, false}}) {
    SCOPED_TRACE(desktop.value_or("(unset)"));
    const auto env = [desktop](const std::string& name) -> std::optional<std::string> {
      if (name == "https_proxy") return "envproxy:1";
      if (name == "XDG_CURRENT_DESKTOP") return desktop;
      return std::nullopt;
    };
    // Counts its reads, so the test can tell that other desktops don't even ask GNOME.
    platform::FakeGnomeProxySource gnome;
    gnome.settings = GnomeProxySettings{};  // installed, mode "none"
    auto answer = platform::read_system_proxy(gnome, env);
    ASSERT_TRUE(answer);
    EXPECT_EQ(gnome.reads, gnome_read ? 1 : 0);
    EXPECT_EQ(answer->values, gnome_read ? Values{} : proxy("HTTPS", "envproxy", "1"));
  }
}

TEST(SystemProxy, OnGnomeTheSchemaWhenInstalledElseTheEnvironment) {
  const auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "http_proxy") return "envproxy:1";
    if (name == "XDG_CURRENT_DESKTOP") return "GNOME";
    return std::nullopt;
  };
  platform::FakeGnomeProxySource gnome;
  // No settings in the fake means a schema that isn't installed.
  auto from_env = platform::read_system_proxy(gnome, env);
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->values, proxy("HTTP", "envproxy", "1"));

  gnome.settings = GnomeProxySettings{};
  auto from_gnome = platform::read_system_proxy(gnome, env);
  ASSERT_TRUE(from_gnome);
  // Mode "none" is an answer of its own: http_proxy is set, yet the result stays empty.
  EXPECT_TRUE(from_gnome->values.empty());

  gnome.error = "network_proxy_system_unavailable";
  // An error comes back as it is, without falling back to the environment.
  EXPECT_EQ(platform::read_system_proxy(gnome, env).error(), "network_proxy_system_unavailable");
  EXPECT_EQ(gnome.reads, 3);
}

// The GIO reader against the installed schema, with settings held in memory.
TEST(SystemProxy, ReadsGSettings) {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  // g_settings_new ends the process when a schema isn't installed, so the lookup comes first. The
  // default backend is chosen once per process, hence the variable is set before the first
  // GSettings object.
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
  if (schema == nullptr) GTEST_SKIP() << "org.gnome.system.proxy is not installed";
  g_settings_schema_unref(schema);

  GSettings* root = g_settings_new("org.gnome.system.proxy");
  GSettings* http = g_settings_new("org.gnome.system.proxy.http");
  g_settings_set_string(root, "mode", "manual");
  const gchar* hosts[] = {"intranet.example", nullptr};
  g_settings_set_strv(root, "ignore-hosts", hosts);
  g_settings_set_string(http, "host", "proxy.example");
  g_settings_set_int(http, "port", 3128);

  // Both objects stay alive across the read, and the writes are visible to the reader's own
  // objects because they share the in-memory backend of this process.
  auto read = platform::system_gnome_proxy_source().read();
  g_object_unref(http);
  g_object_unref(root);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->mode, "manual");
  EXPECT_EQ((*read)->http.host, "proxy.example");
  EXPECT_EQ((*read)->http.port, 3128);
  EXPECT_EQ((*read)->ignore_hosts, std::vector<std::string>{"intranet.example"});
}

}  // namespace
