// Client of the homeserver's WebSocket stream of inbox items. Items go to the
// core strictly one after another; only what the core applied is acknowledged.
import { StreamCommands } from './commands.js';
import { publish_updates, subscribe_updates } from './invoke.js';

export const SUBPROTOCOL = 'gostavel.v1';

export const TIMING = {
  backoff_start: 1000,
  backoff_max: 60000,
  ready_wait: 30000,
  ready_wait_call: 10000,
  ping_every: 30000,
  ping_every_call: 5000,
  ping_slack: 100,
  tick: 1000,
  pong_wait: 10000,
  pong_wait_call: 5000,
  info_retry: 5000,
  info_retry_call: 2000,
  unauthorized_retry: 60000,
  call_delay_cap: 2000,
  // A connection that stays up this long is sound again, whatever an item did.
  steady: 60000,
};

const has_cursor = (item) => item !== null && typeof item === 'object' && typeof item.cursor === 'string' && item.cursor !== '';

const CONNECTING = 0;
const OPEN = 1;
const NO_ANSWER = 1006;
const UNAUTHORIZED = 4401;
const FORBIDDEN = 4403;

// deps: cmds (StreamCommands shape), WebSocket, timers {setTimeout,
// clearTimeout, setInterval, clearInterval}, now (wall clock ms), hrnow
// (high-resolution ms), warn, subscribe_updates, publish_updates,
// on_online(handler) -> remover.
export function create_stream_client(deps) {
  const { cmds, timers, now, hrnow } = deps;
  const warn = deps.warn ?? ((...a) => console.warn(...a));

  let cur = null; // the current socket's record
  let stopped = true;
  let connecting = false;
  let backoff = TIMING.backoff_start;
  let retry = null;
  let tick = null;
  let chain = Promise.resolve();
  let outstanding = null;
  let last_ping = 0;
  let next_ping = 0;
  let in_call = false;
  // Set when an item was not applied: the next "ready" then keeps the back-off
  // growing, so an item that keeps failing is not retried every second. An
  // applied item, or a connection that stays up for a minute, clears it (the
  // refused item may never come again).
  let holding = false;
  // lost: the last connection ended because the server didn't answer a ping
  // or the handshake in time; cleared once a connection is ready again or the
  // server itself closes one.
  const status = { open: false, since: 0, rtt: null, lost: false, sent: new Map() };
  const watchers = new Set();
  let account;
  let stop_routine = null;
  // Set when the address being asked for may name a home the account has
  // left: its reply is dropped and the address asked for again.
  let ask_again = false;

  const snapshot = () => ({ open: status.open, since: status.since, rtt: status.rtt, lost: status.lost });
  // Every unanswered end is told, so a page that learned otherwise meanwhile
  // hears of the next one.
  function set_lost(lost) {
    if (status.lost === lost && !lost) return;
    status.lost = lost;
    const now_status = snapshot();
    for (const w of [...watchers]) {
      try {
        w(now_status);
      } catch (e) {
        warn('stream watcher:', e);
      }
    }
  }

  const drop = (p) => {
    Promise.resolve(p).catch(() => {});
  };
  const call = (fn) => {
    try {
      return Promise.resolve(fn());
    } catch (e) {
      return Promise.reject(e);
    }
  };

  function schedule(delay) {
    if (retry !== null) timers.clearTimeout(retry);
    retry = timers.setTimeout(() => {
      retry = null;
      connect();
    }, delay);
  }

  function send(rec, frame) {
    try {
      rec.ws.send(JSON.stringify(frame));
    } catch (e) {
      // A socket that fails to send reports its close through its own event.
    }
  }

  // A reply to an address asked for before a move is dropped for a new ask.
  function asked_again() {
    if (!ask_again) return false;
    ask_again = false;
    connect();
    return true;
  }

  function connect() {
    if (stopped || connecting) return;
    connecting = true;
    call(() => cmds.stream_info()).then(
      (info) => {
        account = info && typeof info.account === 'string' ? info.account : undefined;
        connecting = false;
        if (stopped || asked_again()) return;
        open_socket(info);
      },
      () => {
        connecting = false;
        if (stopped || asked_again()) return;
        schedule(in_call ? TIMING.info_retry_call : TIMING.info_retry);
      },
    );
  }

  function open_socket(info) {
    let ws;
    try {
      if (!info || typeof info.url !== 'string') throw new Error('no stream address');
      ws = new deps.WebSocket(info.url, SUBPROTOCOL);
    } catch (e) {
      schedule(in_call ? TIMING.info_retry_call : TIMING.info_retry);
      return;
    }
    const rec = { ws, ready: false, failed: false, account, ready_timer: null, pong_timer: null, steady_timer: null };
    cur = rec;
    rec.ready_timer = timers.setTimeout(
      () => {
        rec.ready_timer = null;
        if (cur === rec && !rec.ready) end(rec, NO_ANSWER, '', true);
      },
      in_call ? TIMING.ready_wait_call : TIMING.ready_wait,
    );
    ws.onopen = () => send(rec, { t: 'auth', token: info.token });
    ws.onclose = (ev) => end(rec, typeof ev?.code === 'number' ? ev.code : NO_ANSWER);
    ws.onerror = () => {};
    ws.onmessage = (ev) => on_message(rec, ev?.data);
  }

  function on_message(rec, data) {
    if (cur !== rec) return;
    let frame;
    try {
      frame = JSON.parse(typeof data === 'string' ? data : String(data));
    } catch {
      return;
    }
    if (!frame || typeof frame !== 'object' || Array.isArray(frame)) return;
    switch (frame.t) {
      case 'ready':
        return on_ready(rec);
      case 'item':
        return on_item(rec, frame.item);
      case 'presence':
        return on_presence(rec, frame);
      case 'pong':
        return on_pong(rec, frame);
      default:
        return;
    }
  }

  function on_ready(rec) {
    rec.ready = true;
    if (rec.ready_timer !== null) {
      timers.clearTimeout(rec.ready_timer);
      rec.ready_timer = null;
    }
    if (!holding) backoff = TIMING.backoff_start;
    else {
      if (rec.steady_timer !== null) timers.clearTimeout(rec.steady_timer);
      rec.steady_timer = timers.setTimeout(() => {
        rec.steady_timer = null;
        if (cur === rec) release_backoff();
      }, TIMING.steady);
    }
    drop(call(() => cmds.stream_state(true, rec.account)));
    drop(call(() => cmds.resume_presence(rec.account)));
    if (tick !== null) timers.clearInterval(tick);
    outstanding = null;
    status.open = true;
    status.since = now();
    set_lost(false);
    ping();
    tick = timers.setInterval(() => {
      const every = in_call ? TIMING.ping_every_call : TIMING.ping_every;
      if (now() - last_ping >= every - TIMING.ping_slack) ping();
    }, TIMING.tick);
  }

  function ping() {
    const rec = cur;
    if (!rec || rec.ws.readyState !== OPEN || outstanding !== null) return;
    const n = next_ping++;
    outstanding = n;
    last_ping = now();
    status.sent.set(n, hrnow());
    send(rec, { t: 'ping', n });
    if (rec.pong_timer !== null) timers.clearTimeout(rec.pong_timer);
    rec.pong_timer = timers.setTimeout(
      () => {
        rec.pong_timer = null;
        if (cur === rec && outstanding === n) end(rec, NO_ANSWER, '', true);
      },
      in_call ? TIMING.pong_wait_call : TIMING.pong_wait,
    );
  }

  function on_pong(rec, frame) {
    const sent = status.sent.get(Number(frame.n));
    if (sent !== undefined) status.rtt = Math.round(hrnow() - sent);
    status.sent.clear();
    outstanding = null;
    if (rec.pong_timer !== null) {
      timers.clearTimeout(rec.pong_timer);
      rec.pong_timer = null;
    }
  }

  function on_item(rec, item) {
    chain = chain.then(async () => {
      // Items after one the core refused stay unacknowledged on the server,
      // which hands them over again, in order, on the next connection.
      if (rec.failed) return;
      let reply;
      try {
        reply = await call(() => cmds.stream_items([item], rec.account));
      } catch (e) {
        warn('stream item:', e);
        // An item without a cursor was never stored (ephemeral): nothing can
        // cover it or bring it back, so the stream goes on.
        if (!has_cursor(item)) return;
        rec.failed = true;
        holding = true;
        // Any later ack on this socket would cover the refused item: end it.
        if (cur === rec) end(rec, 1000, ', an item was not applied');
        return;
      }
      release_backoff();
      const updates = reply?.updates;
      if (Array.isArray(updates) && updates.length > 0) deps.publish_updates(updates);
      const ack = reply?.ack;
      if (typeof ack === 'string' && ack !== '' && rec.ws.readyState === OPEN && !rec.failed) {
        send(rec, { t: 'ack', upto: ack });
      }
    });
  }

  function release_backoff() {
    if (!holding) return;
    holding = false;
    backoff = TIMING.backoff_start;
  }

  function on_presence(rec, frame) {
    chain = chain.then(async () => {
      try {
        const updates = await call(() => cmds.presence_frame(frame, rec.account));
        if (Array.isArray(updates) && updates.length > 0) deps.publish_updates(updates);
      } catch (e) {
        warn('presence:', e);
      }
    });
  }

  function detach(rec) {
    const ws = rec.ws;
    ws.onopen = ws.onclose = ws.onerror = ws.onmessage = null;
    if (rec.ready_timer !== null) timers.clearTimeout(rec.ready_timer);
    if (rec.pong_timer !== null) timers.clearTimeout(rec.pong_timer);
    if (rec.steady_timer !== null) timers.clearTimeout(rec.steady_timer);
    rec.ready_timer = rec.pong_timer = rec.steady_timer = null;
  }

  function close_socket(rec, code) {
    if (rec.ws.readyState === CONNECTING || rec.ws.readyState === OPEN) {
      try {
        if (code === undefined) rec.ws.close();
        else rec.ws.close(code);
      } catch {
        // Already closing.
      }
    }
  }

  // unanswered: ended by the page's own wait for "ready" or a pong.
  function end(rec, code, why = '', unanswered = false) {
    if (cur !== rec) return;
    const dropped = code === NO_ANSWER ? ', no answer or dropped' : '';
    drop(call(() => cmds.diag_note(`stream: ended (${code}${dropped}${why})${in_call ? ' during a call' : ''}`)));
    let delay;
    if (code === UNAUTHORIZED) delay = TIMING.unauthorized_retry;
    else if (in_call) delay = Math.min(backoff, TIMING.call_delay_cap);
    else delay = backoff;
    close_current(rec);
    set_lost(unanswered);
    if (stopped || code === FORBIDDEN) return;
    backoff = Math.min(backoff * 2, TIMING.backoff_max);
    schedule(delay);
  }

  function close_current(rec, code) {
    detach(rec);
    close_socket(rec, code);
    if (tick !== null) timers.clearInterval(tick);
    tick = null;
    outstanding = null;
    status.open = false;
    status.rtt = null;
    status.sent.clear();
    drop(call(() => cmds.stream_state(false, rec.account)));
    cur = null;
  }

  // After the account moved to another homeserver: the socket is held by the
  // old home, which no longer carries the account's inbox. Close it and
  // connect at once to the address the core gives now.
  function rehome() {
    if (stopped) return;
    const rec = cur;
    if (rec) {
      drop(call(() => cmds.diag_note('stream: ended (1000, the account moved)')));
      close_current(rec, 1000);
    }
    if (retry !== null) timers.clearTimeout(retry);
    retry = null;
    backoff = TIMING.backoff_start;
    if (connecting) ask_again = true;
    else connect();
  }

  function poke() {
    if (stopped) return;
    if (cur) {
      ping();
    } else if (!connecting) {
      if (retry !== null) timers.clearTimeout(retry);
      retry = null;
      backoff = TIMING.backoff_start;
      connect();
    }
  }

  function call_mode_check() {
    call(() => cmds.call_view()).then(
      (view) => {
        in_call = view?.call != null;
        const again = view?.call?.reconnecting;
        if (in_call && Array.isArray(again) && again.length > 0) poke();
      },
      () => {},
    );
  }

  function start() {
    if (!stopped && stop_routine) stop_routine();
    stopped = false;
    ask_again = false;
    connect();
    let unsubscribe = null;
    let ended = false;
    call(() =>
      deps.subscribe_updates((list) => {
        if (Array.isArray(list) && list.some((u) => u && u.kind === 'call')) call_mode_check();
      }),
    ).then(
      (u) => {
        if (ended) drop(call(u));
        else unsubscribe = u;
      },
      () => {},
    );
    const remove_online = deps.on_online ? deps.on_online(poke) : () => {};
    call_mode_check();

    const stop = () => {
      if (stopped || ended) return;
      ended = true;
      stopped = true;
      if (unsubscribe) drop(call(unsubscribe));
      unsubscribe = null;
      remove_online();
      if (retry !== null) timers.clearTimeout(retry);
      retry = null;
      if (tick !== null) timers.clearInterval(tick);
      tick = null;
      status.open = false;
      status.lost = false;
      const rec = cur;
      cur = null;
      if (rec) {
        detach(rec);
        close_socket(rec, 1000);
      }
      drop(call(() => cmds.stream_state(false, account)));
    };
    stop_routine = stop;
    return stop;
  }

  return {
    start,
    stop() {
      if (stop_routine) stop_routine();
    },
    status: snapshot,
    // fn(status) at every unanswered end and when `lost` clears; returns its remover.
    watch(fn) {
      watchers.add(fn);
      return () => watchers.delete(fn);
    },
    poke,
    rehome,
    // For tests: the work queued for the core so far.
    settled: () => chain,
    backoff: () => backoff,
    in_call: () => in_call,
  };
}

// The page's one stream client.
let instance = null;
function page_client() {
  if (!instance) {
    instance = create_stream_client({
      cmds: StreamCommands,
      WebSocket: globalThis.WebSocket,
      timers: {
        setTimeout: (f, ms) => globalThis.setTimeout(f, ms),
        clearTimeout: (t) => globalThis.clearTimeout(t),
        setInterval: (f, ms) => globalThis.setInterval(f, ms),
        clearInterval: (t) => globalThis.clearInterval(t),
      },
      now: () => Date.now(),
      hrnow: () => globalThis.performance.now(),
      subscribe_updates,
      publish_updates,
      on_online: (handler) => {
        globalThis.addEventListener('online', handler);
        return () => globalThis.removeEventListener('online', handler);
      },
    });
  }
  return instance;
}

export const start_stream = () => page_client().start();
export const stop_stream = () => {
  if (instance) instance.stop();
};
// The account now lives at another homeserver: hold the stream there.
export const rehome_stream = () => {
  if (instance) instance.rehome();
};
// The server answers again: try the stream now rather than after its back-off.
export const poke_stream = () => {
  if (instance) instance.poke();
};
export const stream_status = () => (instance ? instance.status() : { open: false, since: 0, rtt: null, lost: false });
// fn(status) whenever the stream goes unanswered, and when it is answered again.
export const watch_stream = (fn) => page_client().watch(fn);
