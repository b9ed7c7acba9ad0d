// "desktop/network-proxy.json" (also a command argument): the settings in either form, the
// rule for a typed proxy URL, and the proxy variables of the environment.
#include "fuzz_support.h"
#include "platform/system_proxy.h"
#include "server/network_proxy/network_proxy.h"
#include "util/json_strict.h"

#include <map>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (auto url = server::network_proxy::proxy_url(input)) {
    // A normalised proxy URL is accepted as it is.
    auto again = server::network_proxy::proxy_url(*url);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK_EQ(*again, *url);
  }
  // The lines of the input as the proxy variables, then what the settings make of them.
  {
    std::map<std::string, std::string> vars;
    const char* names[] = {"http_proxy", "HTTPS_PROXY", "all_proxy", "no_proxy"};
    std::string_view rest = input;
    for (const char* name : names) {
      const auto nl = rest.find('\n');
      vars[name] = std::string(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    auto config = platform::config_from_environment([&](const std::string& name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    if (config) (void)server::network_proxy::environment_from_system(*config);
  }
  auto json = util::parse_strict(input);
  if (!json) return 0;
  auto settings = server::network_proxy::settings_from_json(*json);
  if (!settings) return 0;
  auto written = util::parse_strict(server::network_proxy::settings_to_json(*settings).dump());
  FUZZ_CHECK(written.has_value());
  auto again = server::network_proxy::settings_from_json(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *settings);
  if (settings->mode == server::network_proxy::ProxyMode::Manual)
    (void)server::network_proxy::proxy_url(settings->url);
  return 0;
}
