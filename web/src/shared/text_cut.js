// Cutting texts for previews and notifications. A cut never ends between the
// two halves of a surrogate pair: a lone half is not valid Unicode and breaks
// the UTF-8 the bridge and the system's notifications carry.

/** The first `n` UTF-16 code units of `text`, one less when that would split a pair. */
export function cut_units(text, n) {
  const s = String(text ?? '');
  if (s.length <= n) return s;
  let end = n;
  const last = s.charCodeAt(end - 1);
  if (end > 0 && last >= 0xd800 && last <= 0xdbff) end -= 1;
  return s.slice(0, end);
}

/** `text` cut to `n` code units with "…" after it when it was longer. */
export function cut_with_ellipsis(text, n) {
  const s = String(text ?? '');
  return s.length > n ? `${cut_units(s, n)}…` : s;
}
