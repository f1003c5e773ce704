// The page's bridge to the shell, injected at document start into the embedded front end's main
// frame. It takes the extension's native object and deletes it from `window` before any page
// script runs, so the page reaches the shell only through `window.velmo`:
//
//   velmo.invoke(command, args = {}, { headers } = {})  -> Promise
//     args: an object (JSON), or an ArrayBuffer / typed array / DataView (a raw body with headers)
//     resolves with the JSON answer or an ArrayBuffer; rejects with the command's failure value
//   new velmo.Channel(onmessage)  -> pass it inside args; all of its messages arrive before the
//     call settles
//   velmo.listen(event, handler)  -> unlisten(); handler({ event, payload })
//
// Drag regions: a press of the primary button on an element marked `data-velmo-drag-region`, or
// on one inside it, moves the window once the pointer goes on past the drag threshold with the
// button held (the host watches for that: a click stays a click), and a second press within the
// double-click time maximises or restores it instead. Presses on buttons, links, labels,
// summaries, form fields, editable text and elements marked `data-velmo-drag-region="false"` (and
// anything inside those) are the page's own.
(() => {
  "use strict";
  const NATIVE = "__velmoNative";
  const native = window[NATIVE];
  try {
    delete window[NATIVE];
  } catch (_) {
    // A page that redefined the name cannot hide it from this closure either.
  }
  if (!native || typeof native.invoke !== "function") return;

  const invokeNative = native.invoke;
  const JSONstringify = JSON.stringify;
  const JSONparse = JSON.parse;

  let nextCallId = 1;
  let nextChannelId = 1;
  const calls = new Map(); // call id -> pending call
  const listeners = new Map(); // event name -> Set of handlers

  class Channel {
    #id = nextChannelId++;
    constructor(onmessage) {
      this.onmessage = typeof onmessage === "function" ? onmessage : null;
    }
    get id() {
      return this.#id;
    }
  }

  function deliver(channel, json) {
    if (!channel.onmessage) return;
    try {
      channel.onmessage(JSONparse(json));
    } catch (error) {
      console.error("velmo channel handler failed", error);
    }
  }

  // Settles once the answer is in and every counted message has been delivered.
  function trySettle(call) {
    if (!call.answer) return;
    for (const state of call.channels.values()) {
      if (state.delivered < state.expected) return;
    }
    calls.delete(call.id);
    const { ok, value } = call.answer;
    call.answer = null; // the page alone holds the answer from here on
    if (ok) call.resolve(value);
    else call.reject(value);
  }

  function onChannelMessage(callId, channelId, seq, json) {
    const call = calls.get(callId);
    const state = call && call.channels.get(channelId);
    if (!state) return;
    // Messages are delivered by sequence number; one that overtakes waits for its turn.
    state.early.set(seq, json);
    while (state.early.has(state.delivered)) {
      const next = state.early.get(state.delivered);
      state.early.delete(state.delivered);
      state.delivered += 1;
      deliver(state.channel, next);
    }
    trySettle(call);
  }

  function onEvent(name, json) {
    const handlers = listeners.get(name);
    if (!handlers) return;
    const payload = JSONparse(json);
    for (const handler of [...handlers]) {
      try {
        handler({ event: name, payload });
      } catch (error) {
        console.error("velmo event listener failed", error);
      }
    }
  }

  native.onPush((kind, ...rest) => {
    if (kind === "channel") onChannelMessage(...rest);
    else if (kind === "event") onEvent(...rest);
  });

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  function invoke(command, args = {}, options = {}) {
    return new Promise((resolve, reject) => {
      const id = nextCallId++;
      const call = { id, resolve, reject, channels: new Map(), answer: null };
      let json = "null";
      let body = null;
      const headers = [];
      if (isBytes(args)) {
        body = args instanceof DataView
          ? new Uint8Array(args.buffer, args.byteOffset, args.byteLength)
          : args;
        for (const [key, value] of Object.entries(options.headers || {})) {
          headers.push(String(key), String(value));
        }
      } else {
        json = JSONstringify(args === undefined ? {} : args, (key, value) => {
          if (!(value instanceof Channel)) return value;
          if (!call.channels.has(value.id)) {
            call.channels.set(value.id, { channel: value, delivered: 0, expected: 0, early: new Map() });
          }
          return { __velmoChannel: value.id };
        });
      }
      calls.set(id, call);
      try {
        invokeNative(id, String(command), json, headers, body, (error, kind, text, buffer, counts) => {
          if (error !== null) {
            const message = error === "unhandled" ? `${command} ended without an answer` : error;
            call.answer = { ok: false, value: message };
          } else {
            for (const [channelId, sent] of JSONparse(counts)) {
              const state = call.channels.get(channelId);
              if (state) state.expected = sent;
            }
            if (kind === 1) call.answer = { ok: true, value: buffer };
            else if (kind === 2) call.answer = { ok: false, value: JSONparse(text) };
            else call.answer = { ok: true, value: JSONparse(text) };
          }
          trySettle(call);
        });
      } catch (error) {
        calls.delete(id);
        reject(String(error && error.message ? error.message : error));
      }
    });
  }

  function listen(event, handler) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return () => {
      const handlers = listeners.get(name);
      if (handlers) handlers.delete(handler);
    };
  }

  const DRAG_REGION = "data-velmo-drag-region";
  const INTERACTIVE =
    "button, [role=button], a[href], [role=link], label, summary, input, select, textarea, " +
    "option, optgroup";

  // The press's path from its target outwards decides: the first element that is interactive or
  // marked either way.
  function inDragRegion(event) {
    for (const node of event.composedPath()) {
      if (!(node instanceof Element)) continue;
      const mark = node.getAttribute(DRAG_REGION);
      if (mark === "false") return false;
      if (node.matches(INTERACTIVE) || node.isContentEditable) return false;
      if (mark !== null) return true;
    }
    return false;
  }

  window.addEventListener(
    "mousedown",
    (event) => {
      if (event.button !== 0 || !event.isTrusted || !inDragRegion(event)) return;
      const command = event.detail === 2 ? "internal_toggle_maximize" : "start_dragging";
      invoke(`plugin:window|${command}`).catch((error) => {
        console.error(`velmo ${command} failed`, error);
      });
    },
    true,
  );

  Object.defineProperty(window, "velmo", {
    value: Object.freeze({ invoke, listen, Channel }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
