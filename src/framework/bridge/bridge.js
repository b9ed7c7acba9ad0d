// The page side of the command bridge, injected into the application's own top-level pages.
// The native side fills in every __NAME__ marker (as JSON) before injection.
(function () {
  const appProtocol = __APP_PROTOCOL__;
  const channelPrefix = __CHANNEL_PREFIX__;
  if (window.__shell || window.top !== window || location.protocol !== appProtocol) return;
  const metadata = Object.freeze(__METADATA__);
  // Taken before any page script runs, so no page code sees the key in a call's headers.
  const send = window.fetch.bind(window);
  const key = __KEY__;
  const keyHeader = __KEY_HEADER__;
  // A JSON call without headers of its own goes as a message to the handler (fewer steps than
  // a request); the answer is its status character ('1' ok, '0' failed) and the answer text.
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[__MESSAGE_HANDLER__];
  const postMessage = handler && handler.postMessage.bind(handler);
  const messageLimit = 64 * 1024;
  const channels = new Map();
  const listeners = new Map();
  let nextId = 1;

  class Channel {
    constructor(onmessage) {
      this.id = nextId++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    toJSON() { return channelPrefix + this.id; }
    close() { channels.delete(this.id); }
  }

  function parse(text) {
    if (!text.length) return null;
    try { return JSON.parse(text); } catch (_) { return text; }
  }

  async function invoke(command, args, options) {
    const extra = (options && options.headers) || {};
    const headers = [];
    for (const name of Object.keys(extra)) {
      const lower = String(name).toLowerCase();
      if (lower !== 'content-type' && lower !== keyHeader.toLowerCase())
        headers.push([name, String(extra[name])]);
    }
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const json = raw ? null : JSON.stringify(args === undefined ? {} : args);
    // Large arguments go as a request: a message is copied on the native main thread.
    if (postMessage && !raw && !headers.length && json !== undefined && json.length < messageLimit) {
      const answer = String(await postMessage(
          key + '\n' + encodeURIComponent(command) + '\n' + json));
      const value = parse(answer.slice(1));
      if (answer[0] === '1') return value;
      throw value;
    }
    let body;
    if (raw) {
      body = args;
      headers.push(['Content-Type', 'application/octet-stream']);
    } else {
      body = json;
      headers.push(['Content-Type', 'application/json']);
    }
    headers.push([keyHeader, key]);
    const response = await send('ipc://localhost/' + encodeURIComponent(command),
                                { method: 'POST', body, headers });
    const value = parse(await response.text());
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
