// One update state for the whole page: the chat list's banner and the
// settings' Updates section show it, the automatic checks and "Check now" run
// its check. The shell fetches, verifies and installs; this only follows.
import { UpdateCommands } from '../../bridge/commands.js';
import { error_text, framework, listen_update_progress } from '../../bridge/invoke.js';

export const RELEASE_DOMAIN = 'releases.lorvane.app';

// Notes shown once after an update, by the version they came with.
export const release_notes = {
  '0.1.1-rc.6': [
    'Security fixes from an outside review of the protocol.',
    "When someone re-creates a group, you're asked first. You see who's missing and whether the admins changed, and your chat stays on the old group until you choose Switch.",
    'Replacing your only device no longer takes you out of your groups or costs you your admin role.',
    "Groups no longer get stuck for one member when people's copies of an account's history differ in age.",
    "If the server that orders a group's changes sends different people different changes, Lorvane notices and offers to re-create the group.",
  ],
  '0.1.1-rc.5': [
    'Calls come back after a Wi-Fi blip or a network change, instead of staying on \u201cReconnecting\u2026\u201d.',
    "Messages show the moment you send them. One that can't go out stays, marked, with Retry.",
    "Verify a contact from their profile or the chat header, or in person by scanning each other's QR code.",
    'Mute a chat for an hour, 8 hours, or until you turn it back on, from its \u22ee menu.',
    "Do not disturb, under your picture and in the tray menu: no notifications, and calls don't ring aloud.",
    'Requests on your other accounts show in the account switcher and notify you.',
    'Drafts are kept when Lorvane quits. Notifications can be silent.',
    'Settings > Diagnostics copies a log for reporting a problem, with nothing personal in it.',
  ],
};

export const SEEN_VERSION_KEY = 'lorvane.seen-version';

// The notes to show for `running` given the version the page stored before
// it, or null: a first start, an unchanged version and a version without
// notes show nothing. With nothing stored the page can't tell an update from
// a first start; `updated` is the shell's word on it (its record of the last
// version that ran the profile), so a release that left nothing in the page's
// storage still gets its notes shown once.
export function whats_new_notes(stored, running, notes = release_notes, { updated = false } = {}) {
  if (typeof running !== 'string' || running === '') return null;
  const none = typeof stored !== 'string' || stored === '';
  if ((none && !updated) || stored === running) return null;
  const list = Object.hasOwn(notes, running) ? notes[running] : null;
  return Array.isArray(list) && list.length > 0 ? list : null;
}

const percent = (p) => {
  const got = Number(p?.got);
  const total = p?.total;
  if (typeof total !== 'number' || !(total > 0) || !Number.isFinite(got)) return 0;
  return Math.max(0, Math.min(100, Math.round((got / total) * 100)));
};

export function create_update_flow({ cmds = UpdateCommands, listen = listen_update_progress, relaunch = () => framework.restart() } = {}) {
  const state = $state({ info: null, phase: 'idle', error: '', progress: 0, dismissed: false });
  let running = false;

  async function check(verbose = false) {
    if (running || state.phase === 'ready' || state.phase === 'installing') return;
    running = true;
    state.phase = 'checking';
    state.error = '';
    try {
      const info = await cmds.update_check();
      state.info = info && typeof info === 'object' ? info : null;
      if (!state.info?.available) {
        state.phase = 'current';
        return;
      }
      state.dismissed = false;
      if (state.info.kind === 'windows') {
        state.phase = 'downloading';
        state.progress = 0;
        let unlisten = null;
        try {
          unlisten = await listen((p) => (state.progress = percent(p))).catch(() => null);
          await cmds.update_install();
        } finally {
          if (typeof unlisten === 'function') Promise.resolve().then(unlisten).catch(() => {});
        }
        state.phase = 'ready';
      } else {
        state.phase = 'available';
      }
    } catch (e) {
      state.phase = 'error';
      state.error = verbose ? error_text(e) : '';
    } finally {
      running = false;
    }
  }

  async function install() {
    if (state.phase !== 'available') return;
    state.phase = 'installing';
    state.error = '';
    try {
      await cmds.update_install();
      state.phase = 'ready';
      await cmds.restart();
    } catch (e) {
      state.phase = 'available';
      state.error = error_text(e);
    }
  }

  async function restart() {
    if (state.info?.kind === 'windows') {
      state.error = '';
      try {
        await cmds.restart();
      } catch (e) {
        state.error = error_text(e);
      }
      return;
    }
    try {
      await relaunch();
    } catch (e) {
      state.error = error_text(e);
    }
  }

  return {
    state,
    check,
    install,
    restart,
    dismiss: () => (state.dismissed = true),
  };
}

export const UpdateFlow = create_update_flow();
