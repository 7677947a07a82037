/*
 * Holds the two scripts that carry a page's invocations to the message handler and back, and
 * builds the JSON answer of a failed one. invoke() numbers a call, keeps its resolver under that
 * number and fires an event; the relay posts the text and fires the reply with the same number.
 * The shell's own events take another path: dispatch() passes them to the handlers that listen()
 * registered.
 */
#include "platform/bridge_script.h"

namespace lorvane::platform {

nlohmann::json bridge_error(const lv::Error& error) {
  nlohmann::json out = nlohmann::json::object();
  // A payload that isn't an object is ignored, leaving just the error's text.
  if (const auto* facts = error.payload<nlohmann::json>(); facts && facts->is_object())
    out = *facts;
  // Set after the facts, so a member of theirs named "err" can't replace the text. The page's
  // invoke() throws an object when "kind" is a string, and the bare text otherwise.
  out["err"] = error.text();
  return out;
}

// Requests travel as "lorvane-bridge:call" events on the window with the text
// {id, text}; each answer comes back as "lorvane-bridge:reply" {id, reply}.
// Only texts cross between the worlds.

const char* bridge_relay_script() {
  // An event that doesn't parse, or whose id or text has the wrong type, is dropped without a
  // reply. A rejected post is answered as {err: text}, so the waiting call still settles instead
  // of hanging.
  return R"JS((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.lorvane;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse, stringify = JSON.stringify;
  const answer = (id, reply) => window.dispatchEvent(
    new CustomEvent('lorvane-bridge:reply', { detail: stringify({ id, reply }) }));
  window.addEventListener('lorvane-bridge:call', (ev) => {
    let id, text;
    try {
      ({ id, text } = parse(ev.detail));
    } catch (e) {
      return;
    }
    if (typeof id !== 'number' || typeof text !== 'string') return;
    post(text).then(
      (reply) => answer(id, String(reply)),
      (e) => answer(id, stringify({ err: String(e && e.message || e) })));
  });
})();
)JS";
}

// A second run in the same window returns at once, which keeps the existing listeners and waiting
// calls. post() stores the resolver before it fires, because dispatchEvent runs its listeners
// synchronously. A reply's number is removed when used, so a duplicate reply finds nothing and is
// ignored.
const char* bridge_script() {
  // listen() adds the handler before it awaits the shell, so events arriving meanwhile reach it,
  // and takes it out again if the shell refuses. The returned function works once; later calls
  // find the id gone and send nothing. dispatch() loops over a copy, so handlers may unlisten
  // while it runs, and one that throws is logged without stopping the rest.
  return R"JS((() => {
  'use strict';
  if (window.__LORVANE__) return;
  // Captured before any page script runs, so later changes to these globals
  // can't redirect the bridge.
  const parse = JSON.parse, stringify = JSON.stringify;
  const fire = window.dispatchEvent.bind(window);
  const Custom = CustomEvent;
  const listeners = new Map();
  const waiting = new Map();
  let nextId = 1, nextCall = 1;

  window.addEventListener('lorvane-bridge:reply', (ev) => {
    let id, reply;
    try {
      ({ id, reply } = parse(ev.detail));
    } catch (e) {
      return;
    }
    const w = waiting.get(id);
    if (!w || typeof reply !== 'string') return;
    waiting.delete(id);
    w(reply);
  });

  function post(text) {
    return new Promise((resolve) => {
      const id = nextCall++;
      waiting.set(id, resolve);
      fire(new Custom('lorvane-bridge:call', { detail: stringify({ id, text }) }));
    });
  }

  async function invoke(cmd, args) {
    if (typeof cmd !== 'string') throw 'a command name is a text';
    let text;
    try {
      text = stringify({ cmd, args: args === undefined ? {} : args });
    } catch (e) {
      throw String(e && e.message || e);
    }
    let reply;
    try {
      reply = parse(await post(text));
    } catch (e) {
      throw String(e && e.message || e);
    }
    if (Object.prototype.hasOwnProperty.call(reply, 'err')) {
      if (typeof reply.kind !== 'string') throw reply.err;
      // A failure of a kind the page tells apart: its text and its facts.
      const { err, ...facts } = reply;
      throw Object.freeze({ ...facts, message: String(err) });
    }
    return reply.ok;
  }

  async function listen(event, handler) {
    if (typeof event !== 'string' || typeof handler !== 'function') throw 'listen takes an event name and a function';
    const id = nextId++;
    let set = listeners.get(event);
    if (!set) listeners.set(event, set = new Map());
    set.set(id, handler);
    try {
      await invoke('plugin:event|listen', { event });
    } catch (e) {
      set.delete(id);
      throw e;
    }
    return () => {
      const s = listeners.get(event);
      if (!s || !s.delete(id)) return;
      if (s.size === 0) listeners.delete(event);
      invoke('plugin:event|unlisten', { event }).catch(() => {});
    };
  }

  function dispatch(event, payloadText) {
    const set = listeners.get(event);
    if (!set) return;
    let payload;
    try { payload = parse(payloadText); } catch (e) { return; }
    for (const h of [...set.values()]) {
      try { h({ event, payload }); } catch (e) { console.error(e); }
    }
  }

  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__LORVANE__', fixed(Object.freeze({ invoke, listen })));
  Object.defineProperty(window, '__LORVANE_DISPATCH__', fixed(dispatch));
  // Links are the page's own business: its link guard hands web links to the
  // opener, so the bridge adds no second one.
})();
)JS";
}

}  // namespace lorvane::platform
