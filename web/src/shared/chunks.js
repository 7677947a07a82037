// Long text goes into the page as several adjacent text nodes. The web view
// breaks a line inside one very long word by shaping the text again from the
// word's start; with nodes of at most 200 units it shapes one node instead,
// so 20,000 characters without a space take as long as ordinary text.
export const CHUNK = 200;

export function text_chunks(text) {
  const s = String(text ?? '');
  if (s.length <= CHUNK) return [s];
  const out = [];
  for (let i = 0; i < s.length; ) {
    let end = Math.min(s.length, i + CHUNK);
    const c = s.charCodeAt(end - 1);
    if (end < s.length && c >= 0xd800 && c <= 0xdbff) end -= 1; // a pair stays in one node
    out.push(s.slice(i, end));
    i = end;
  }
  return out;
}
