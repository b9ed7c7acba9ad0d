/*
 * Turns embedded JavaScript templates into finished scripts and writes the one-line calls that
 * deliver native records to them. A marker word in a template is replaced by a JSON value, which
 * also reads as a JavaScript literal. The page's script and the privileged one receive the same
 * origin and event names, so the two agree on how they talk. Delivery goes through the global
 * __shellBridge object.
 */
#include "framework/bridge.h"

#include "framework/ipc_guard.h"

namespace framework {

// The scripts (bridge/bridge.js, bridge/world.js), embedded at build time.
extern "C" const char framework_bridge_script[];
extern "C" const std::size_t framework_bridge_script_size;
extern "C" const char framework_bridge_world_script[];
extern "C" const std::size_t framework_bridge_world_script_size;

namespace {

using Json = nlohmann::ordered_json;

std::string text_of(const Json& value) {
  // Invalid UTF-8 becomes the replacement character here; the default handler would throw from
  // dump.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The DOM event types the two halves speak through.
const Json& event_types() {
  static const Json types = {{"call", "__shell:call"},
                             {"answer", "__shell:answer"},
                             {"event", "__shell:event"},
                             {"record", "__shell:record"}};
  return types;
}

// The JSON text brings its own quotes, so a marker stands bare in the template: ipc goes in as
// "ipc".
void fill(std::string& script, std::string_view marker, const Json& value) {
  for (auto at = script.find(marker); at != std::string::npos; at = script.find(marker, at)) {
    const std::string text = text_of(value);
    script.replace(at, marker.size(), text);
    // Continuing after the inserted text keeps a value that contains its own marker from being
    // filled again without end.
    at += text.size();
  }
}

}  // namespace

std::string bridge_script_with(std::string_view app_origin, const Json& metadata) {
  std::string script(framework_bridge_script, framework_bridge_script_size);
  // The fixed markers first: metadata text could itself look like a marker.
  fill(script, "__APP_ORIGIN__", std::string(app_origin));
  fill(script, "__EVENTS__", event_types());
  fill(script, "__CHANNEL_PREFIX__", std::string(kChannelPrefix));
  fill(script, "__METADATA__", metadata);
  return script;
}

std::string bridge_world_script(std::string_view app_origin) {
  std::string script(framework_bridge_world_script, framework_bridge_world_script_size);
  fill(script, "__APP_ORIGIN__", std::string(app_origin));
  fill(script, "__EVENTS__", event_types());
  fill(script, "__MESSAGE_HANDLER__", std::string(kMessageHandler));
  fill(script, "__TICKET_HEADER__", std::string(ipc_guard::kTicketHeader));
  fill(script, "__HELD_ANSWER_COMMAND__", std::string(ipc_guard::kHeldAnswerCommand));
  fill(script, "__HELD_ANSWER_HEADER__", std::string(ipc_guard::kHeldAnswerHeader));
  return script;
}

std::string channel_delivery_script(std::uint64_t id, const Json& record) {
  // Without the global, && yields undefined instead of throwing. Id 7 with record {"a":1} ends in
  // _deliver(7, {"a":1});
  return "globalThis.__shellBridge && __shellBridge._deliver(" + std::to_string(id) + ", " +
         text_of(record) + ");";
}

std::string event_delivery_script(const std::string& event, const Json& payload) {
  return "globalThis.__shellBridge && __shellBridge._event(" + text_of(Json(event)) + ", " +
         text_of(payload) + ");";
}

}  // namespace framework
