#include "framework/bridge.h"

#include "framework/ipc_guard.h"

namespace framework {

namespace {
constexpr const char* kBridge = R"JS((function () {
  if (window.__shell || window.top !== window || location.protocol !== 'tevaro:') return;
  const metadata = Object.freeze(__METADATA__);
  // Taken before any page script runs, so no page code sees the key in a call's headers.
  const send = window.fetch.bind(window);
  const key = __KEY__;
  const keyHeader = __KEY_HEADER__;
  const channels = new Map();
  const listeners = new Map();
  let nextId = 1;

  class Channel {
    constructor(onmessage) {
      this.id = nextId++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
    close() { channels.delete(this.id); }
  }

  async function invoke(command, args, options) {
    const extra = (options && options.headers) || {};
    const headers = [];
    for (const name of Object.keys(extra)) {
      const lower = String(name).toLowerCase();
      if (lower !== 'content-type' && lower !== keyHeader.toLowerCase())
        headers.push([name, String(extra[name])]);
    }
    let body;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      body = args;
      headers.push(['Content-Type', 'application/octet-stream']);
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers.push(['Content-Type', 'application/json']);
    }
    headers.push([keyHeader, key]);
    const response = await send('ipc://localhost/' + encodeURIComponent(command),
                                { method: 'POST', body, headers });
    const text = await response.text();
    let value = null;
    if (text.length) {
      try { value = JSON.parse(text); } catch (_) { value = text; }
    }
    if (response.ok) return value;
    throw value;
  }

  async function listen(event, handler) {
    await invoke('plugin:event|listen', { event });
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => {
      const set = listeners.get(event);
      if (set) set.delete(id);
      return invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload });
  }

  window.__shell = Object.freeze({
    invoke, Channel, listen, emit, metadata,
    _deliver(id, record) {
      const channel = channels.get(id);
      if (channel) channel.onmessage(record);
    },
    _event(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const handler of Array.from(set.values())) {
        try { handler({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  });
})();
)JS";
}  // namespace

std::string bridge_script_with(const nlohmann::ordered_json& metadata, const std::string& key) {
  auto fill = [](std::string& script, std::string_view marker, const nlohmann::ordered_json& value) {
    script.replace(script.find(marker), marker.size(),
                   value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  };
  std::string script = kBridge;
  // The fixed markers first: metadata text could itself look like a marker.
  fill(script, "__KEY_HEADER__", std::string(ipc_guard::kKeyHeader));
  fill(script, "__KEY__", key);
  fill(script, "__METADATA__", metadata);
  return script;
}

std::string channel_delivery_script(std::uint64_t id, const nlohmann::ordered_json& record) {
  return "window.__shell && window.__shell._deliver(" + std::to_string(id) + ", " +
         record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ");";
}

std::string event_delivery_script(const std::string& event, const nlohmann::ordered_json& payload) {
  return "window.__shell && window.__shell._event(" + nlohmann::ordered_json(event).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ", " +
         payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ");";
}

}  // namespace framework
