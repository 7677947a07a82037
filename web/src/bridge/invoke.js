// The page's only road to native code: the bridge the shell injects at
// document start (window.__LORVANE__ with invoke and listen).

// Shell commands invoked as themselves; every other name travels inside `call`.
export const DIRECT_COMMANDS = new Set([
  'open_chat',
  'chat_target',
  'keep_running',
  'set_keep_running',
  'tray_unread',
  'dnd',
  'set_dnd',
  'notify_show',
  'notify_take',
  'notify_permission',
]);

import { with_kind } from './errors.js';

export { error_text } from './errors.js';

// Looked up on every use: the shell may inject the bridge after this module loads.
function bridge() {
  const b = globalThis.__LORVANE__;
  if (!b || typeof b.invoke !== 'function' || typeof b.listen !== 'function') {
    throw 'the native bridge is missing';
  }
  return b;
}

// Invokes a framework or application command by its exact name.
// A failure rejects with the error's text, or with a CommandError (the text
// and its kind) when the shell told the kind.
export function invoke_raw(name, args) {
  try {
    return Promise.resolve(bridge().invoke(name, args)).catch((e) => {
      throw with_kind(e);
    });
  } catch (e) {
    return Promise.reject(with_kind(e));
  }
}

export function invoke_command(name, args) {
  if (DIRECT_COMMANDS.has(name)) return invoke_raw(name, args);
  return invoke_raw('call', { cmd: name, args: args ?? {} });
}


export function listen_event(name, handler) {
  try {
    return Promise.resolve(bridge().listen(name, (event) => handler(event?.payload)));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Update listeners: fed by the shell's "lorvane://updates" events and by the
// stream client, so a handler sees each update of the active account once.
const update_listeners = new Set();

export function publish_updates(list) {
  for (const entry of [...update_listeners]) {
    if (!update_listeners.has(entry)) continue;
    try {
      entry.handler(list);
    } catch (e) {
      console.error('update handler:', e);
    }
  }
}

export async function subscribe_updates(handler) {
  const entry = { handler };
  update_listeners.add(entry);
  let unlisten = null;
  try {
    unlisten = await listen_event('lorvane://updates', (payload) => {
      if (!update_listeners.has(entry)) return;
      if (Array.isArray(payload)) handler(payload);
    });
  } catch (e) {
    // Without the shell's events the stream's own updates still arrive.
  }
  return () => {
    update_listeners.delete(entry);
    if (unlisten) {
      const u = unlisten;
      unlisten = null;
      Promise.resolve()
        .then(u)
        .catch(() => {});
    }
  };
}

export const listen_background = (handler) => listen_event('lorvane://background', handler);
export const listen_dnd = (handler) => listen_event('lorvane://dnd', (p) => handler(p === true));
export const listen_notify_click = (handler) => listen_event('lorvane://notify-click', () => handler());
export const listen_offline = (handler) => listen_event('lorvane://offline', (p) => handler(String(p ?? '')));
export const listen_update_progress = (handler) => listen_event('lorvane://update-progress', handler);
// Long work the page named by a job: {job, unit ("bytes" or "lines"), done, total}.
export const listen_progress = (handler) => listen_event('lorvane://progress', handler);

// Framework operations the page uses besides commands.
export const framework = {
  app_version: () => invoke_raw('plugin:app|version', {}),
  set_badge_count: (count) => invoke_raw('plugin:window|set_badge_count', { value: count > 0 ? count : null }),
  open_url: (url) => invoke_raw('plugin:opener|open_url', { url, with: null }),
  restart: () => invoke_raw('plugin:process|restart', {}),
  message: (message, title, kind, buttons) =>
    invoke_raw('plugin:dialog|message', buttons === undefined ? { message, title, kind } : { message, title, kind, buttons }),
  // The shell's own OK/Cancel box: true for OK.
  confirm: (message, title = 'Lorvane', kind = 'warning') =>
    invoke_raw('plugin:dialog|message', { message, title, kind, buttons: 'OkCancel' }).then((ok) => ok === true),
};
