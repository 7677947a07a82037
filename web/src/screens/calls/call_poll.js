// The main screen's copy of the call view: asked once, then every second
// while a call or a ring exists; a failed refresh keeps the stored view. A
// reply equal to the stored view is dropped: during a call nearly every one
// is, and handing it on would redraw every screen that shows the call.
import { CommandApi } from '../../bridge/commands.js';

export const CALL_POLL_EVERY = 1000;
export const EMPTY_CALL_VIEW = Object.freeze({ call: null, rings: [], ongoing: [] });

const busy = (v) => !!v?.call || (Array.isArray(v?.rings) && v.rings.length > 0);

export function create_call_poller({ fetch = () => CommandApi.call_view(), on_view, timers = globalThis }) {
  let view = EMPTY_CALL_VIEW;
  let timer = null;
  let stopped = false;

  function plan() {
    if (timer !== null || stopped || !busy(view)) return;
    timer = timers.setTimeout(() => {
      timer = null;
      refresh();
    }, CALL_POLL_EVERY);
  }

  let text = JSON.stringify(view);
  function take(v) {
    const next = { call: v.call ?? null, rings: Array.isArray(v.rings) ? v.rings : [], ongoing: Array.isArray(v.ongoing) ? v.ongoing : [] };
    const next_text = JSON.stringify(next);
    if (next_text === text) return;
    view = next;
    text = next_text;
    on_view(view);
  }

  async function refresh() {
    try {
      const v = await fetch();
      if (v && typeof v === 'object' && !stopped) take(v);
    } catch {
      // the stored view stays
    }
    plan();
  }

  return {
    refresh,
    // A view handed over by a call command's reply.
    set(v) {
      if (v && typeof v === 'object') {
        take(v);
        plan();
      }
    },
    view: () => view,
    stop() {
      stopped = true;
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
    },
  };
}
