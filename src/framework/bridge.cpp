#include "framework/bridge.h"

#include "framework/ipc_guard.h"

namespace framework {

// The script (bridge/bridge.js), embedded at build time.
extern "C" const char framework_bridge_script[];
extern "C" const std::size_t framework_bridge_script_size;

std::string bridge_script_with(std::string_view scheme, const nlohmann::ordered_json& metadata,
                               const std::string& key) {
  auto fill = [](std::string& script, std::string_view marker,
                 const nlohmann::ordered_json& value) {
    script.replace(script.find(marker), marker.size(),
                   value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  };
  std::string script(framework_bridge_script, framework_bridge_script_size);
  // The fixed markers first: metadata text could itself look like a marker.
  fill(script, "__APP_PROTOCOL__", std::string(scheme) + ":");
  fill(script, "__CHANNEL_PREFIX__", std::string(kChannelPrefix));
  fill(script, "__KEY_HEADER__", std::string(ipc_guard::kKeyHeader));
  fill(script, "__MESSAGE_HANDLER__", std::string(kMessageHandler));
  fill(script, "__KEY__", key);
  fill(script, "__METADATA__", metadata);
  return script;
}

std::string channel_delivery_script(std::uint64_t id, const nlohmann::ordered_json& record) {
  return "window.__shell && window.__shell._deliver(" + std::to_string(id) + ", " +
         record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ");";
}

std::string event_delivery_script(const std::string& event, const nlohmann::ordered_json& payload) {
  return "window.__shell && window.__shell._event(" +
         nlohmann::ordered_json(event).dump(-1, ' ', false,
                                            nlohmann::ordered_json::error_handler_t::replace) +
         ", " + payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
         ");";
}

}  // namespace framework
