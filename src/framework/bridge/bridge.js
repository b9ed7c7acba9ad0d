// The page side of the command bridge (window.__shell), injected into the top frame of the
// application's own pages. It holds nothing privileged: calls are handed to the bridge's other
// half (world.js), which runs in a script world of its own, and answers, events and channel
// records come back from it through events on this document (bytes answers as messages to
// this window).
// The native side fills in every __NAME__ marker (as JSON) before injection.
'use strict';
(function () {
  // Decided before reading anything a page script could have defined.
  if (window.top !== window || location.protocol + '//' + location.host !== __APP_ORIGIN__) return;
  const events = __EVENTS__;
  // document.open() runs the user scripts again and erases the document's listeners.
  if (window.__shell) {
    if (typeof window.__shell._attach === 'function') window.__shell._attach();
    return;
  }
  const channelPrefix = __CHANNEL_PREFIX__;
  const metadata = Object.freeze(__METADATA__);
  const channels = new Map();
  const listeners = new Map();
  const pending = new Map();
  let nextId = 1;
  let nextCall = 1;
  // Arguments or answers this long cross in an event of their own, after one that names their
  // call (see world.js).
  const ownEventFrom = 64 * 1024;
  const noHeaders = Object.freeze([]);

  class Channel {
    constructor(onmessage) {
      this.id = nextId++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    toJSON() { return channelPrefix + this.id; }
    close() { channels.delete(this.id); }
  }

  // Text calls go out in one event object, filled in again for each (see world.js); a call
  // made while one is being dispatched, or with an object detail, gets an event of its own.
  let freeCall = new CustomEvent(events.call);
  function toWorld(detail) {
    if (typeof detail !== 'string' || !freeCall)
      return document.dispatchEvent(new CustomEvent(events.call, { detail }));
    const event = freeCall;
    event.initCustomEvent(events.call, false, false, detail);
    freeCall = null;
    try {
      document.dispatchEvent(event);
    } finally {
      // Long arguments are not held once handed over; short ones stay until the next call.
      if (detail.length >= ownEventFrom) event.initCustomEvent(events.call, false, false, null);
      freeCall = event;
    }
  }

  // Command names as they cross, URI-encoded: the page calls a few names many times.
  const encodedNames = new Map();
  function encodedName(command) {
    let name = encodedNames.get(command);
    if (name !== undefined) return name;
    name = encodeURIComponent(String(command));
    if (typeof command === 'string' && encodedNames.size < 256) encodedNames.set(command, name);
    return name;
  }

  function parse(text) {
    if (!text.length) return null;
    try { return JSON.parse(text); } catch (_) { return text; }
  }

  function invoke(command, args, options) {
    return new Promise((resolve, reject) => {
      const extra = options && options.headers;
      const headers = extra ? [] : noHeaders;
      if (extra) {
        for (const name of Object.keys(extra)) {
          if (String(name).toLowerCase() !== 'content-type')
            headers.push([String(name), String(extra[name])]);
        }
      }
      const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      const body = raw ? args : args === undefined ? '{}' : JSON.stringify(args);
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      const path = encodedName(command);
      // A JSON call without headers of its own crosses as one string (no copy between the
      // worlds): "<id>\n<command, URI-encoded>\n<JSON arguments>".
      if (!raw && !headers.length && body !== undefined && body.length >= ownEventFrom) {
        toWorld('+' + id + '\n' + path);
        return toWorld(body);
      }
      const detail = raw || headers.length
          ? { id, command: String(command), args: body, headers }
          : id + '\n' + path + '\n' + (body === undefined ? '' : body);
      toWorld(detail);
    });
  }

  function settle(id, status, text) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (status === '1') call.resolve(parse(text));
    else if (status === '2') call.reject(new Error(text));
    else call.reject(parse(text));
  }

  // An answer whose text comes in the next event: { id, status }.
  let head = null;
  function onAnswer(event) {
    const detail = event.detail;
    const waiting = head;
    head = null;
    if (typeof detail === 'string') {
      if (waiting) return settle(waiting.id, waiting.status, detail);
      const nl = detail.indexOf('\n');
      if (detail[0] === '+') {
        head = { id: Number(detail.slice(1, nl)), status: detail[nl + 1] };
        return;
      }
      return settle(Number(detail.slice(0, nl)), detail[nl + 1], detail.slice(nl + 2));
    }
  }

  // A bytes answer, [answer event type, id, ArrayBuffer], comes as a message to this window
  // (see world.js). It is not the page's own message: its other listeners never see it. A
  // message from any other window, a frame's included, is left alone unread.
  function onMessage(event) {
    if (event.source !== window) return;
    const data = event.data;
    if (!Array.isArray(data) || data.length !== 3 || data[0] !== events.answer) return;
    event.stopImmediatePropagation();
    const call = pending.get(data[1]);
    if (!call || !(data[2] instanceof ArrayBuffer)) return;
    pending.delete(data[1]);
    call.resolve(data[2]);
  }

  function onRecord(event) {
    const [id, record] = event.detail || [];
    const channel = channels.get(id);
    if (channel) channel.onmessage(record);
  }

  function onEvent(event) {
    const [name, payload] = event.detail || [];
    const set = listeners.get(name);
    if (!set) return;
    for (const handler of Array.from(set.values())) {
      try { handler({ event: name, payload }); } catch (e) { console.error(e); }
    }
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

  function attach() {
    // Before any of the page's own listeners: the bridge's scripts run first in a document.
    window.addEventListener('message', onMessage, true);
    document.addEventListener(events.answer, onAnswer);
    document.addEventListener(events.record, onRecord);
    document.addEventListener(events.event, onEvent);
  }
  attach();

  window.__shell = Object.freeze({ invoke, Channel, listen, emit, metadata, _attach: attach });
})();
