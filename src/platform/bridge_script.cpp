#include "platform/bridge_script.h"

namespace lorvane::platform {

const char* bridge_script() {
  return R"JS((() => {
  'use strict';
  if (window.__LORVANE__) return;
  // Captured before any page script runs, so later changes to these globals
  // can't redirect the bridge.
  const handler = window.webkit.messageHandlers.lorvane;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse, stringify = JSON.stringify;
  const listeners = new Map();
  let nextId = 1;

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
    if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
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

  // Links that would open a new window (target _blank, or Ctrl/Shift held)
  // go to the system browser; the web view never navigates away.
  document.addEventListener('click', (ev) => {
    if (ev.defaultPrevented || ev.button !== 0 || ev.metaKey || ev.altKey) return;
    const a = ev.target && ev.target.closest ? ev.target.closest('a[href]') : null;
    if (!a) return;
    if (a.target !== '_blank' && !ev.ctrlKey && !ev.shiftKey) return;
    let url;
    try { url = new URL(a.href, location.href); } catch (e) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    ev.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch((e) => console.warn(e));
  }, true);
})();
)JS";
}

}  // namespace lorvane::platform
