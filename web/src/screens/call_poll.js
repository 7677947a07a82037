// The main screen's copy of the call view: asked once, then every second
// while a call or a ring exists; a failed refresh keeps the stored view.
import { CommandApi } from '../bridge/commands.js';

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

  async function refresh() {
    try {
      const v = await fetch();
      if (v && typeof v === 'object' && !stopped) {
        view = { call: v.call ?? null, rings: Array.isArray(v.rings) ? v.rings : [], ongoing: Array.isArray(v.ongoing) ? v.ongoing : [] };
        on_view(view);
      }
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
        view = { call: v.call ?? null, rings: Array.isArray(v.rings) ? v.rings : [], ongoing: Array.isArray(v.ongoing) ? v.ongoing : [] };
        on_view(view);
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
