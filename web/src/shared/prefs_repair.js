// Preferences as stored: defaults, and the repair of a stored object.

export const TEXT_FONTS = ['Host Grotesk', 'Schibsted Grotesk', 'Inter', 'IBM Plex Sans', 'Atkinson Hyperlegible Next', 'System'];
export const MONO_FONTS = ['Commit Mono', 'IBM Plex Mono', 'JetBrains Mono', 'System'];

export const PREFS_KEY = 'lorvane.prefs';

export function default_prefs() {
  return {
    nerds: false,
    font: 'Host Grotesk',
    mono: 'Commit Mono',
    previews: true,
    notify: true,
    notifyText: true,
    muted: [],
    mutedUntil: {},
    notifySound: true,
    autoUpdate: true,
    mic: '',
    speaker: '',
    volumes: {},
  };
}

const is_plain = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

const keep_entries = (obj, ok) => Object.fromEntries(Object.entries(obj).filter(([k, v]) => k !== '__proto__' && ok(v)));

// Lays the stored members over the defaults (unknown members are kept) and
// repairs the fields that screens rely on. `text` is the stored JSON or null.
export function parse_prefs(text, now) {
  let stored;
  try {
    stored = text == null ? {} : JSON.parse(text);
  } catch {
    return default_prefs();
  }
  if (!is_plain(stored)) return default_prefs();
  // A stored "__proto__" member would replace the object's prototype once it
  // is assigned anywhere; it is no preference, so it goes.
  const p = Object.fromEntries([
    ...Object.entries(default_prefs()),
    ...Object.entries(stored).filter(([k]) => k !== '__proto__'),
  ]);
  if (!TEXT_FONTS.includes(p.font)) p.font = 'Host Grotesk';
  if (!MONO_FONTS.includes(p.mono)) p.mono = 'Commit Mono';
  if (!Array.isArray(p.muted)) p.muted = [];
  p.mutedUntil = is_plain(p.mutedUntil) ? keep_entries(p.mutedUntil, (v) => typeof v === 'number' && v > now) : {};
  if (typeof p.notifySound !== 'boolean') p.notifySound = true;
  if (typeof p.mic !== 'string') p.mic = '';
  if (typeof p.speaker !== 'string') p.speaker = '';
  p.volumes = is_plain(p.volumes) ? keep_entries(p.volumes, (v) => typeof v === 'number' && v >= 0 && v <= 2) : {};
  return p;
}

export function font_variables(font, mono) {
  return {
    '--font-sans': font === 'System' ? 'system-ui, sans-serif' : `'${font}', 'Helvetica Neue', Helvetica, Arial, sans-serif`,
    '--font-mono': mono === 'System' ? "ui-monospace, 'SF Mono', Menlo, monospace" : `'${mono}', ui-monospace, 'SF Mono', Menlo, monospace`,
  };
}

// Mute operations on a prefs object; the caller saves.
export function mute_in(p, chat, duration, now) {
  unmute_in(p, chat);
  if (duration === undefined || duration === null) p.muted.push(chat);
  else p.mutedUntil[chat] = now + duration;
}

export function unmute_in(p, chat) {
  p.muted = p.muted.filter((c) => c !== chat);
  if (Object.hasOwn(p.mutedUntil, chat)) delete p.mutedUntil[chat];
}

export function muted_until_in(p, chat, now) {
  const until = Object.hasOwn(p.mutedUntil, chat) ? p.mutedUntil[chat] : undefined;
  return typeof until === 'number' && until > now ? until : null;
}

export function is_muted_in(p, chat, now) {
  return p.muted.includes(chat) || muted_until_in(p, chat, now) !== null;
}
