// The call screen's rules without a screen: the timer's text, names and
// status lines of the people in a call, the per-person volume rule, the
// input meter's smoothing, the volume popover's placement and which mute
// sounds a new call view asks for.
import { split_handle } from '../../shared/format.js';

export const MAX_CALL_PEOPLE = 10;
export const LEVELS_EVERY = 150;
export const METER_EVERY = 40;
export const METER_AFTER_FAILURE = 3000;

const two = (n) => String(n).padStart(2, '0');

/** Seconds as m:ss, or h:mm:ss from one hour on. */
export function format_call_duration(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = s % 60;
  return h > 0 ? `${h}:${two(m)}:${two(rest)}` : `${m}:${two(rest)}`;
}

/** The head row's status: "ringing" and "connecting" wait with dots; else the time since connecting. */
export function call_status(call, now_s) {
  if (call.state === 'calling') return { text: 'ringing', busy: true, active: false };
  if (call.state === 'connecting') return { text: 'connecting', busy: true, active: false };
  const since = typeof call.connected_at === 'number' ? now_s - call.connected_at : 0;
  return { text: format_call_duration(since), busy: false, active: call.state === 'active' };
}

export const list_of = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);

/** The direct chat the user has with `handle`, if any. */
export const direct_chat_with = (handle, chats) =>
  (chats ?? []).find((c) => c?.kind === 'direct' && c.handle === handle) ?? null;

/** A person's shown name: nickname, else profile name, else the handle's name part. */
export function person_shown_name(handle, chats) {
  const c = direct_chat_with(handle, chats);
  return c?.nickname || c?.profile_name || split_handle(handle).name;
}

/** A person's picture as Avatar takes it, from the direct chat with them. */
export function person_picture(handle, chats) {
  const c = direct_chat_with(handle, chats);
  return c ? { id: c.peer ?? null, picture: !!c.has_avatar, version: c.profile_v ?? 0 } : { id: null, picture: false, version: 0 };
}

/** A chat's shown name: nickname, else profile name, else the handle's name part, else its title. */
export function chat_shown_name(chat) {
  if (!chat) return '';
  return chat.nickname || chat.profile_name || (chat.handle ? split_handle(chat.handle).name : '') || chat.title || '';
}

export const hangup_label = (call) => (call.direct || list_of(call.people).length <= 1 ? 'Hang up' : 'Leave call');

/** The own tile's line. */
export function own_status(call, levels) {
  if (call.muted) return { text: 'Muted', tone: 'danger' };
  if (levels?.me) return { text: 'Speaking', tone: 'ok' };
  return { text: 'Mic on', tone: '' };
}

/** Another person's status line. */
export function person_status(handle, call) {
  if (list_of(call.reconnecting).includes(handle)) return { text: 'Reconnecting…', tone: 'away' };
  if (list_of(call.muted_people).includes(handle)) return { text: 'Muted', tone: 'danger' };
  if (call.state === 'active') return { text: 'Connected', tone: 'ok' };
  return { text: 'Joining', tone: '' };
}

/**
 * A levels reply as the bar keeps it, or null for garbage. The round trips
 * are kept, rounded to the shown milliseconds, only while they are shown:
 * they change with nearly every reply, who is heard seldom does.
 */
export function levels_of(v, nerds) {
  if (!v || typeof v !== 'object') return null;
  const latency = {};
  if (nerds && v.latency && typeof v.latency === 'object') {
    for (const [handle, ms] of Object.entries(v.latency))
      if (typeof ms === 'number' && Number.isFinite(ms)) latency[handle] = Math.round(ms);
  }
  return { me: v.me === true, people: list_of(v.people), latency };
}

/** Whether two kept levels replies show the same. */
export function same_levels(a, b) {
  if (a.me !== b.me || a.people.length !== b.people.length || a.people.some((h, i) => h !== b.people[i])) return false;
  const ka = Object.keys(a.latency), kb = Object.keys(b.latency);
  return ka.length === kb.length && ka.every((h) => a.latency[h] === b.latency[h]);
}

/** A person's gain: the `volumes` entry, else 1. */
export function gain_of(volumes, handle) {
  const g = volumes?.[handle];
  return typeof g === 'number' && Number.isFinite(g) ? g : 1;
}

export const gain_percent = (gain) => Math.round(gain * 100);

/** " · N%" while the person's gain is not 1. */
export const gain_suffix = (gain) => (gain === 1 ? '' : ` · ${gain_percent(gain)}%`);

/** The round trip's text and colour while the `nerds` preference is on and one is known. */
export function latency_mark(ms, nerds) {
  if (!nerds || typeof ms !== 'number' || !Number.isFinite(ms)) return null;
  const tone = ms < 150 ? 'ok' : ms < 300 ? 'away' : 'danger';
  return { text: ` · ${Math.round(ms)} ms`, tone };
}

/**
 * The volume rule: the gain clamped to 0 … 2 and rounded to two decimals;
 * within 0.005 of 1 the person's entry goes, else it is stored. Changes
 * `volumes` in place and returns the gain that holds now.
 */
export function set_volume_in(volumes, handle, gain) {
  const g = Math.round(Math.min(2, Math.max(0, Number(gain) || 0)) * 100) / 100;
  if (Math.abs(g - 1) < 0.005) {
    delete volumes[handle];
    return 1;
  }
  volumes[handle] = g;
  return g;
}

/** One display frame of the input meter: half the way up, 0.15 of it down, 0 below 0.005. */
export function meter_step(shown, target) {
  const t = Math.min(1, Math.max(0, Number(target) || 0));
  const next = shown + (t - shown) * (t > shown ? 0.5 : 0.15);
  return next < 0.005 ? 0 : next;
}

export const meter_width = (level) => Math.round(level * 100);

/** The volume popover's corner at the pointer, kept 8 px inside the window. */
export function popover_at(x, y, width, height) {
  return {
    left: Math.max(8, Math.min(x, width - 268)),
    top: Math.max(8, Math.min(y, height - 140)),
  };
}

/**
 * The mute sounds a new view asks for: the own one when `muted` changed in
 * the same call (gain 0.09), else one for the others among the people in
 * both views (gain 0.05): muting when anyone newly muted, else unmuting when
 * anyone newly unmuted.
 */
export function mute_sounds(before, after) {
  const a = before?.call, b = after?.call;
  if (!a || !b || a.call !== b.call) return [];
  const out = [];
  if (!!a.muted !== !!b.muted) out.push({ muting: !!b.muted, gain: 0.09 });
  const was = list_of(a.muted_people), now = list_of(b.muted_people);
  const both = list_of(b.people).filter((h) => list_of(a.people).includes(h));
  if (both.some((h) => now.includes(h) && !was.includes(h))) out.push({ muting: true, gain: 0.05 });
  else if (both.some((h) => was.includes(h) && !now.includes(h))) out.push({ muting: false, gain: 0.05 });
  return out;
}

/** Device choice options: "System default" (with the marked default's name), the devices, a missing choice. */
export function device_options(list, chosen) {
  const devices = (Array.isArray(list) ? list : []).filter((d) => d && typeof d.id === 'string');
  const marked = devices.find((d) => d.default);
  const options = [{ value: '', label: marked ? `System default (${marked.name})` : 'System default' }];
  for (const d of devices) options.push({ value: d.id, label: String(d.name ?? d.id) });
  const missing = !!chosen && !devices.some((d) => d.id === chosen);
  if (missing) options.push({ value: chosen, label: `${chosen} (not connected)` });
  return { options, missing };
}

/**
 * Runs `ask` again and again, each time `ok_delay` after a reply or
 * `fail_delay` after a failure, until stopped; `on_reply` and `on_failure`
 * see each outcome.
 */
export function repeat_after_reply({ ask, on_reply, on_failure = (/** @type {unknown} */ _e) => {}, ok_delay, fail_delay = ok_delay, timers = globalThis }) {
  let stopped = false;
  let timer = null;
  async function once() {
    timer = null;
    let delay = ok_delay;
    try {
      const v = await ask();
      if (stopped) return;
      on_reply(v);
    } catch (e) {
      if (stopped) return;
      on_failure(e);
      delay = fail_delay;
    }
    if (!stopped) timer = timers.setTimeout(once, delay);
  }
  once();
  return () => {
    stopped = true;
    if (timer !== null) timers.clearTimeout(timer);
  };
}
