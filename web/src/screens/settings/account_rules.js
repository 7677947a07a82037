// The rules of the account sections that need no page: the typed handle's
// normal form, the recovery-word count, the passphrase meter and the links of
// the identity chain.

// "  @Me.Example.COM. " is the domain "me.example.com".
export function normalise_handle(text) {
  let t = String(text ?? '').trim();
  if (t.startsWith('@')) t = t.slice(1);
  if (t.endsWith('.')) t = t.slice(0, -1);
  return t.toLowerCase();
}

// Only a text with a dot is worth asking about.
export const handle_worth_asking = (normalised) => normalised.includes('.');

// Exactly twelve words, however they are spaced.
export function twelve_words(text) {
  const t = String(text ?? '').trim();
  return t !== '' && t.split(/\s+/).length === 12;
}

export const STRENGTH_LABELS = ['Very weak', 'Weak', 'Fair', 'Good', 'Strong'];

export function strength_label(score) {
  return STRENGTH_LABELS[Math.max(0, Math.min(4, score | 0))];
}

// Five bars for the scores 0 to 4: "ok" when the score is 4, "danger" below,
// "off" past the score.
export function strength_bars(score) {
  const s = Math.max(0, Math.min(4, score | 0));
  return Array.from({ length: 5 }, (_, i) => (i > s ? 'off' : s === 4 ? 'ok' : 'danger'));
}

export function strength_text(score) {
  return `${strength_label(score)}. ${
    score >= 4
      ? 'Write it down: you need it to restore, unless you use your recovery code.'
      : 'Your server could try guesses offline, so it has to be strong. The suggested six words are.'
  }`;
}

// Unpadded base64url to lower-case hex; null when it doesn't decode.
export function base64url_hex(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) return null;
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (text.length % 4)) % 4);
  let bin;
  try {
    bin = atob(b64);
  } catch {
    return null;
  }
  let hex = '';
  for (let i = 0; i < bin.length; i += 1) hex += bin.charCodeAt(i).toString(16).padStart(2, '0');
  return hex;
}

// Whether each entry follows from the one before: the first always does; a
// later one when its `prev`, as hex, is the previous entry's `hash`.
export function chain_links(entries) {
  const list = Array.isArray(entries) ? entries : [];
  return list.map((e, i) => {
    if (i === 0) return true;
    const prev = base64url_hex(e?.prev);
    return prev !== null && prev === list[i - 1]?.hash;
  });
}

export function entry_heading(entry, index) {
  if (index === 0) return 'Genesis';
  if (entry?.by_recovery) return 'Recovery entry';
  return `Entry ${entry?.seq}`;
}

const first = (text, n) => String(text ?? '').slice(0, n);

// One row of an entry card: label, dot colour, main and small text.
export function op_row(op) {
  const o = op && typeof op === 'object' ? op : {};
  switch (o.op) {
    case 'add-device':
      return { label: 'Added device', dot: 'ok', main: o.name ? String(o.name) : 'A device', small: first(o.key, 10) };
    case 'remove-device':
      return { label: 'Removed device', dot: 'danger', main: first(o.key, 10), small: '' };
    case 'set-handle':
      return { label: 'Handle', dot: 'accent', main: `@${o.handle ?? ''}`, small: '' };
    case 'set-home':
      return { label: 'Homeserver', dot: 'avail', main: String(o.home ?? ''), small: '' };
    case 'set-recovery':
      return { label: 'Next recovery key', dot: 'away', main: 'committed', small: `${first(o.next, 10)}\u2026` };
    default: {
      const name = String(o.op ?? '');
      return { label: name, dot: 'muted', main: name, small: '' };
    }
  }
}

// The four head cells from the last entry's state.
export function chain_cells(state) {
  const s = state && typeof state === 'object' ? state : {};
  const uses = Number(s.recovery_uses) || 0;
  return [
    { label: 'Handle', value: `@${s.handle ?? ''}` },
    { label: 'Home', value: String(s.home ?? '') },
    { label: 'Devices', value: String(s.devices ?? 0) },
    { label: 'Recovery used', value: uses === 0 ? 'Never' : `${uses}\u00d7` },
  ];
}
