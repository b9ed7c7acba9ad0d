// The privileged half of the command bridge. It runs in a script world of its own, which the
// page's scripts cannot reach: this world has its own globals and prototypes (its fetch, JSON,
// Promise and Object are not the page's), and only the native side evaluates scripts in it. It
// holds the message handler, sends the requests, and hands answers, events and channel records
// to the page's half (bridge.js) through the page's own document (bytes answers through its
// window, as messages).
//
// Why the hand-over through the document is safe: WebKit injects this script only into the top
// frame of the application's own pages (an allow list on the script, checked again below), so
// the document is the application's. A frame inside it that is cross-origin or sandboxed cannot
// reach the top document: it can neither dispatch the call event nor listen for answers and
// events. Only primitive values cross the worlds as they are; an object detail is copied
// (structured clone) by WebKit, so neither world ever holds the other's objects.
//
// Nothing privileged is kept in the page: calls as messages need no secret (the handler exists
// only in this world), and a request carries a single-use ticket that this world asks the native
// side for and spends at once.
//
// The native side fills in every __NAME__ marker (as JSON) before injection.
'use strict';
(function () {
  // Decided before anything else is read; location and top are the document's own here.
  if (window.top !== window || location.protocol + '//' + location.host !== __APP_ORIGIN__) return;
  const events = __EVENTS__;
  // document.open() runs the user scripts again and erases the document's listeners: put ours
  // back and keep the state of the first run.
  if (globalThis.__shellBridge) {
    globalThis.__shellBridge.attach();
    return;
  }
  const handler = window.webkit.messageHandlers[__MESSAGE_HANDLER__];
  const post = (text) => handler.postMessage(text);
  const ticketHeader = __TICKET_HEADER__;
  const heldAnswer = __HELD_ANSWER_COMMAND__;
  const heldHeader = __HELD_ANSWER_HEADER__;
  // Text this long crosses in an event of its own, after one that names its call ("+<id>\n..."):
  // joined to that head it would be copied whole when the other world first read it. Both
  // halves use the same length. Arguments this long also go as a request, not a message.
  const ownEventFrom = 64 * 1024;

  // Answers go out in one event object, filled in again for each: a new event would need a new
  // wrapper in both worlds every time. Only text is passed this way (an object detail is copied
  // for the other world, and that copy is kept with the event). An answer dispatched while
  // another is gets an event of its own.
  let freeAnswer = new CustomEvent(events.answer);
  function toAnswer(detail) {
    const event = freeAnswer || new CustomEvent(events.answer, { detail });
    if (freeAnswer) event.initCustomEvent(events.answer, false, false, detail);
    freeAnswer = null;
    try {
      document.dispatchEvent(event);
    } finally {
      // A long text is not held once delivered; a short one stays until the next answer.
      if (detail.length >= ownEventFrom) event.initCustomEvent(events.answer, false, false, null);
      freeAnswer = event;
    }
  }
  // The answer's status character: '1' resolved, '0' rejected with the answer, '2' the call
  // itself failed here (the page rejects with an Error of that text).
  function answer(id, status, text) {
    if (text.length < ownEventFrom) return toAnswer(id + '\n' + status + text);
    toAnswer('+' + id + '\n' + status);
    toAnswer(text);
  }
  function hand(type, detail) {
    document.dispatchEvent(new CustomEvent(type, { detail }));
  }
  // A bytes answer goes to the page as a message to this window that hands the buffer over:
  // in an event's detail WebKit would copy it for the page's world, twice over. Only this
  // window's own scripts can send a message whose source is this window (see bridge.js).
  function answerBytes(id, buffer) {
    window.postMessage([events.answer, id, buffer], __APP_ORIGIN__, [buffer]);
  }

  // An empty message asks for a ticket. One is kept ready, so a request waits for none.
  function requestTicket() {
    return post('').then((a) => (String(a)[0] === '1' ? String(a).slice(1) : ''), () => '');
  }
  let spare = null;
  function takeTicket() {
    const ticket = spare || requestTicket();
    spare = requestTicket();
    return ticket;
  }

  const isText = (v) => typeof v === 'string';
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);

  // A JSON call without headers of its own goes as a message to the handler (fewer steps than
  // a request), unless it is large: a message is copied on the native main thread.
  // `message`: "<command, URI-encoded>\n<JSON arguments>", split at `split`.
  function call(id, message, split) {
    if (message.length - split - 1 >= ownEventFrom)
      return start(id, () => request(id, decodeURIComponent(message.slice(0, split)),
                                     message.slice(split + 1), []));
    post(message).then((reply) => {
      try {
        // The native side's reply starts with its status character already; '3' is a bytes
        // answer held for a request that fetches it by the token that follows.
        const text = typeof reply === 'string' ? reply : String(reply);
        if (text[0] === '1' && text.length <= ownEventFrom) return toAnswer(id + '\n' + text);
        if (text[0] === '3') return start(id, () => request(id, heldAnswer, new ArrayBuffer(0), [[heldHeader, text.slice(1)]]));
        answer(id, text[0] === '1' ? '1' : '0', text.slice(1));
      } catch (e) {
        failed(id)(e);
      }
    }, (e) => failed(id)(e));
  }

  async function request(id, command, args, headers) {
    const raw = isBytes(args);
    if (!raw && !isText(args)) throw new TypeError('invalid bridge call');
    const sent = new Headers();
    for (const [name, value] of headers) sent.append(name, value);
    sent.set('Content-Type', raw ? 'application/octet-stream' : 'application/json');
    sent.set(ticketHeader, await takeTicket());
    const response = await fetch('ipc://localhost/' + encodeURIComponent(command),
                                 { method: 'POST', body: args, headers: sent });
    if (response.ok && response.headers.get('Content-Type') === 'application/octet-stream')
      return answerBytes(id, await response.arrayBuffer());
    answer(id, response.ok ? '1' : '0', await response.text());
  }

  const failed = (id) => (e) => answer(id, '2', String(e && e.message !== undefined ? e.message : e));

  function start(id, send) {
    try {
      send().catch(failed(id));
    } catch (e) {
      failed(id)(e);
    }
  }

  // A call whose arguments come in the next event: { id, command }.
  let head = null;
  function onCall(event) {
    const detail = event.detail;
    const waiting = head;
    head = null;
    if (waiting && typeof detail === 'string')
      return start(waiting.id, () => request(waiting.id, waiting.command, detail, []));
    if (typeof detail === 'string') {
      const named = detail[0] === '+' ? 1 : 0;
      const split = detail.indexOf('\n');
      const id = Number(detail.slice(named, split));
      if (split <= named || !Number.isSafeInteger(id)) return;
      if (named) {
        try {
          head = { id, command: decodeURIComponent(detail.slice(split + 1)) };
        } catch (e) {
          failed(id)(e);
        }
        return;
      }
      const message = detail.slice(split + 1);
      try {
        return call(id, message, message.indexOf('\n'));
      } catch (e) {
        return failed(id)(e);
      }
    }
    // A copy made for this world: plain data, no getters of the page's.
    if (!detail || typeof detail !== 'object' || !Number.isSafeInteger(detail.id) ||
        !isText(detail.command) || !Array.isArray(detail.headers) ||
        !detail.headers.every((h) => Array.isArray(h) && h.length === 2 && h.every(isText))) {
      return;
    }
    request(detail.id, detail.command, detail.args, detail.headers).catch(failed(detail.id));
  }

  function attach() {
    document.addEventListener(events.call, onCall);
  }

  // The native side delivers through these, evaluated in this world.
  const own = () => window.top === window && location.protocol + '//' + location.host === __APP_ORIGIN__;
  globalThis.__shellBridge = Object.freeze({
    attach,
    _deliver(id, record) {
      if (own()) hand(events.record, [id, record]);
    },
    _event(name, payload) {
      if (own()) hand(events.event, [name, payload]);
    },
  });
  attach();
})();
