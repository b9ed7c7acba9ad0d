// The page side of the command bridge, and the scripts that deliver native records to it.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace framework {
// The bridge script (bridge/bridge.js) for pages of `scheme`, with the page's metadata
// (product, version, labels) and the channel prefix filled in.
// `key` is the process's ipc secret: the script keeps it in a closure and sends it with every
// call, and hands it to nothing else.
std::string bridge_script_with(std::string_view scheme, const nlohmann::ordered_json& metadata,
                               const std::string& key);
std::string channel_delivery_script(std::uint64_t id, const nlohmann::ordered_json& record);
std::string event_delivery_script(const std::string& event, const nlohmann::ordered_json& payload);
// Channel arguments arrive as this prefix followed by the channel id.
inline constexpr const char* kChannelPrefix = "__CHANNEL__:";
// The script-message handler (with reply) that carries JSON calls without headers of their own.
inline constexpr const char* kMessageHandler = "ipc";
}  // namespace framework
