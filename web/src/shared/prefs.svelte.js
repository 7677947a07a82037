// The page's preferences: one reactive object shared by every screen.
import {
  PREFS_KEY,
  default_prefs,
  font_variables,
  is_muted_in,
  mute_in,
  muted_until_in,
  parse_prefs,
  unmute_in,
} from './prefs_repair.js';

export const Prefs = $state(default_prefs());

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function load_prefs(now = Date.now()) {
  let text = null;
  let loaded;
  try {
    text = storage()?.getItem(PREFS_KEY) ?? null;
    loaded = parse_prefs(text, now);
  } catch {
    loaded = default_prefs();
  }
  for (const key of Object.keys(Prefs)) delete Prefs[key];
  Object.assign(Prefs, loaded);
}

export function save_prefs() {
  try {
    storage()?.setItem(PREFS_KEY, JSON.stringify(Prefs));
  } catch (e) {
    console.warn('preferences:', e);
  }
}

export function mute_chat(chat, duration) {
  mute_in(Prefs, chat, duration, Date.now());
  save_prefs();
}

export function unmute_chat(chat) {
  unmute_in(Prefs, chat);
  save_prefs();
}

export const is_muted = (chat) => is_muted_in(Prefs, chat, Date.now());
export const muted_until = (chat) => muted_until_in(Prefs, chat, Date.now());

export function apply_font_variables(root = globalThis.document?.documentElement) {
  if (!root) return;
  for (const [name, value] of Object.entries(font_variables(Prefs.font, Prefs.mono))) {
    root.style.setProperty(name, value);
  }
}
