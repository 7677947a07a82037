// A conversation view's pending sends: shown under its messages until the
// core has taken them, run strictly one after another in the order sent.
// A send that never reached the server waits and is tried again: after a
// short back-off capped at a few seconds, and at once when the server is
// known to answer again (resume_sends). While the server is known not to
// answer (hold_sends), sends wait without a try: a request to a server that
// hangs would only stall until its time-out.
import { error_text } from '../../bridge/invoke.js';
import { error_kind } from '../../bridge/errors.js';
import { CANCELLED } from '../../shared/progress.js';

// Failures where the request went nowhere, so a new try can't deliver twice.
const UNREACHED = new Set(['transport.connect', 'transport.resolve']);
export const WAIT_MS = { first: 1000, cap: 3000 };

const live_queues = new Set();
let held = false;
/** The server answers again: every waiting send is tried now. */
export function resume_sends() {
  held = false;
  for (const q of live_queues) q.resume();
}
/** The server doesn't answer: sends wait for resume_sends. */
export function hold_sends() {
  held = true;
}

export function create_send_queue({ on_sent, timers = globalThis }) {
  const entries = $state([]);
  let next_key = 1;
  let chain = Promise.resolve();
  // key -> {timer, pause} of a send waiting for the server.
  const waits = new Map();
  // key -> the AbortController of a running send.
  const stoppers = new Map();

  function wait(entry) {
    const pause = Math.min((waits.get(entry.key)?.pause ?? WAIT_MS.first / 2) * 2, WAIT_MS.cap);
    const timer = timers.setTimeout(() => {
      const w = waits.get(entry.key);
      if (w && w.timer === timer) again(entry);
    }, pause);
    waits.set(entry.key, { timer, pause });
  }
  function stop_waiting(key) {
    const w = waits.get(key);
    if (w) timers.clearTimeout(w.timer);
    waits.delete(key);
  }

  // Waits for resume_sends alone.
  function park(entry) {
    const w = waits.get(entry.key);
    if (w) timers.clearTimeout(w.timer);
    waits.set(entry.key, { timer: null, pause: w?.pause ?? WAIT_MS.first / 2 });
  }

  function again(entry) {
    const w = waits.get(entry.key);
    if (w) w.timer = null;
    if (held) return;
    // Taken off the waiting list at once, so two calls queue one try.
    const live = entries.find((e) => e.key === entry.key);
    if (!live || live.state !== 'waiting') return;
    live.state = 'sending';
    run(entry);
  }

  function run(entry) {
    chain = chain.then(async () => {
      const live = entries.find((e) => e.key === entry.key);
      if (!live) return; // removed while it waited
      if (held) {
        live.state = 'waiting';
        park(entry);
        return;
      }
      live.state = 'sending';
      live.why = '';
      live.progress = null;
      // A job that can be stopped gets a signal; its progress shows on the entry.
      const stopper = new AbortController();
      stoppers.set(entry.key, stopper);
      try {
        await entry.job({
          signal: stopper.signal,
          report: (/** @type {any} */ p) => {
            live.progress = p;
          },
        });
      } catch (e) {
        stoppers.delete(entry.key);
        if (stopper.signal.aborted && error_kind(e) === CANCELLED) {
          // Stopped by the person: nothing went, nothing to retry.
          stop_waiting(entry.key);
          const at = entries.findIndex((x) => x.key === entry.key);
          if (at >= 0) entries.splice(at, 1);
          return;
        }
        live.progress = null;
        if (UNREACHED.has(error_kind(e) ?? '')) {
          live.state = 'waiting';
          live.why = error_text(e);
          wait(entry);
          return;
        }
        stop_waiting(entry.key);
        live.state = 'failed';
        live.why = error_text(e);
        return;
      }
      stoppers.delete(entry.key);
      stop_waiting(entry.key);
      // The history is reloaded before the entry goes, so the message never
      // vanishes between the two.
      await Promise.resolve()
        .then(on_sent)
        .catch(() => {});
      const at = entries.findIndex((e) => e.key === entry.key);
      if (at >= 0) entries.splice(at, 1);
    });
  }

  const queue = {
    entries,
    resume() {
      for (const entry of entries) {
        const w = waits.get(entry.key);
        if (!w || entry.state !== 'waiting') continue;
        // Keeps its pause, so a server that fails again isn't asked faster.
        timers.clearTimeout(w.timer);
        again(entry);
      }
    },
    // The view goes: nothing of it is tried again.
    close() {
      for (const key of [...waits.keys()]) stop_waiting(key);
      live_queues.delete(queue);
    },
    add({ text, files, reply, job }) {
      const entry = { key: next_key++, text, files, reply, state: 'sending', why: '', progress: null, job };
      entries.push(entry);
      run(entry);
    },
    retry(key) {
      const entry = entries.find((e) => e.key === key);
      if (entry) {
        stop_waiting(key);
        entry.state = 'sending';
        run(entry);
      }
    },
    // Stops a running send's transfers; it then goes from the list.
    cancel(key) {
      stoppers.get(key)?.abort();
    },
    remove(key) {
      stop_waiting(key);
      const at = entries.findIndex((e) => e.key === key);
      if (at >= 0) entries.splice(at, 1);
    },
  };
  live_queues.add(queue);
  return queue;
}
