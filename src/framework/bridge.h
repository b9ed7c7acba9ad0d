// The command bridge's two scripts, and the scripts that deliver native records to it.
//
// The page's half (bridge/bridge.js) defines window.__shell in the page's own world and holds
// nothing privileged. The other half (bridge/world.js) runs in the script world kBridgeWorld,
// which page scripts cannot reach: it owns the message handler, sends the requests with their
// single-use tickets, and is the only way native records reach a page. Both are injected only
// into the top frame of the application's own pages.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace framework {
// The page's half for pages of `app_origin` ("<scheme>://localhost"), with the page's metadata
// (product, version, labels) and the channel prefix filled in.
std::string bridge_script_with(std::string_view app_origin, const nlohmann::ordered_json& metadata);
// The privileged half, for the bridge's own script world.
std::string bridge_world_script(std::string_view app_origin);
// Scripts for the bridge's world; each hands its record to the page only while the page is the
// application's own.
std::string channel_delivery_script(std::uint64_t id, const nlohmann::ordered_json& record);
std::string event_delivery_script(const std::string& event, const nlohmann::ordered_json& payload);
// Channel arguments arrive as this prefix followed by the channel id.
inline constexpr const char* kChannelPrefix = "__CHANNEL__:";
// The script-message handler (with reply) that carries JSON calls without headers of their own,
// and hands out request tickets. It exists only in the bridge's world.
inline constexpr const char* kMessageHandler = "ipc";
// The script world of the bridge's privileged half.
inline constexpr const char* kBridgeWorld = "bridge";
}  // namespace framework
