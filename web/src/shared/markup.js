// The small fixed markup of message bodies: blocks (paragraphs, quotes, fenced
// code, blank lines) and inline spans. Bodies come from other people, so every
// step is linear in the text: closing delimiters are found through tables
// built once per text, never by rescanning from each opening.
//
// Blocks: {type: 'paragraph' | 'quote', nodes} | {type: 'code', text} | {type: 'blank'}
// Inline: {type: 'text' | 'code', text} | {type: 'link', url} | {type: 'br'}
//       | {type: 'bold' | 'italic' | 'strike', nodes}

const FENCE = '```';
const ESCAPABLE = '\\*_~`>';
const LINK_START = 'https://';
const LINK_TRAILING = '.,:;!?\'"';

const is_space = (ch) => ch === ' ' || ch === '\t';
// Letters and digits of any script; every code unit from 128 up counts, so
// the ASCII test is enough.
function is_word(ch) {
  if (ch === undefined) return false;
  const c = ch.charCodeAt(0);
  return c >= 128 || (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
}

function push_text(nodes, text) {
  if (text === '') return;
  const last = nodes[nodes.length - 1];
  if (last && last.type === 'text') last.text += text;
  else nodes.push({ type: 'text', text });
}

// Span kinds by their delimiter, in the order they are tried.
const SPANS = [
  { delim: '**', kind: 'bold' },
  { delim: '~~', kind: 'strike' },
  { delim: '*', kind: 'italic' },
  { delim: '_', kind: 'italic' },
];

// For each position, the index of the next backtick at or after it (or -1).
function next_of(text, ch) {
  const next = new Int32Array(text.length + 1);
  next[text.length] = -1;
  for (let i = text.length - 1; i >= 0; i -= 1) next[i] = text[i] === ch ? i : next[i + 1];
  return next;
}

// The scan that looks for a closing delimiter moves from r to a next position
// that depends on r alone, so every scan of one kind follows the same chain;
// close[r] is the first closing delimiter on the chain from r (or -1), with no
// "not at the start" condition, which the caller applies.
function closing_table(text, delim, next_tick) {
  const n = text.length;
  const close = new Int32Array(n + 1);
  close[n] = -1;
  const single_star = delim === '*';
  for (let r = n - 1; r >= 0; r -= 1) {
    const ch = text[r];
    if (ch === '\\' && r + 1 < n && ESCAPABLE.includes(text[r + 1])) {
      close[r] = r + 2 <= n ? close[r + 2] : -1;
    } else if (ch === '`' && next_tick[r + 1] >= 0) {
      close[r] = close[next_tick[r + 1] + 1];
    } else if (single_star && ch === '*' && text[r + 1] === '*') {
      close[r] = close[r + 2];
    } else if (closes_at(text, r, delim)) {
      close[r] = r;
    } else {
      close[r] = close[r + 1];
    }
  }
  return close;
}

function delim_at(text, r, delim) {
  return delim.length === 1 ? text[r] === delim : text[r] === delim[0] && text[r + 1] === delim[1];
}

// Whether the delimiter at r may close a span (apart from the span being empty).
function closes_at(text, r, delim) {
  if (!delim_at(text, r, delim)) return false;
  if (r === 0 || is_space(text[r - 1])) return false;
  return delim !== '_' || !is_word(text[r + 1]);
}

// Where a link starting at i ends, or -1: up to the first space, without a
// trailing run of punctuation and without closing parentheses beyond the
// opening ones.
function link_end(text, i, next_space) {
  const stop = next_space[i] < 0 ? text.length : next_space[i];
  let opens = 0;
  let closes = 0;
  for (let k = i; k < stop; k += 1) {
    if (text[k] === '(') opens += 1;
    else if (text[k] === ')') closes += 1;
  }
  let end = stop;
  for (;;) {
    const last = text[end - 1];
    if (LINK_TRAILING.includes(last) && end > i) end -= 1;
    else if (last === ')' && opens < closes) {
      end -= 1;
      closes -= 1;
    } else break;
  }
  return end - i > LINK_START.length ? end : -1;
}

function spaces_table(text) {
  const next = new Int32Array(text.length + 1);
  next[text.length] = -1;
  for (let i = text.length - 1; i >= 0; i -= 1) next[i] = is_space(text[i]) ? i : next[i + 1];
  return next;
}

/** Inline nodes of one line; `active` holds the span kinds around it. */
export function parse_inline(text, active = new Set()) {
  const nodes = [];
  const n = text.length;
  const next_tick = next_of(text, '`');
  let next_space = null;
  const tables = new Map();
  const closing = (delim) => {
    let t = tables.get(delim);
    if (!t) tables.set(delim, (t = closing_table(text, delim, next_tick)));
    return t;
  };
  let plain_from = 0; // start of text not yet pushed
  let i = 0;
  const take_plain = (to) => {
    push_text(nodes, text.slice(plain_from, to));
  };
  while (i < n) {
    const ch = text[i];
    if (ch === '\\') {
      if (i + 1 < n && ESCAPABLE.includes(text[i + 1])) {
        take_plain(i);
        push_text(nodes, text[i + 1]);
        i += 2;
        plain_from = i;
      } else i += 1;
      continue;
    }
    if (ch === '`') {
      const end = next_tick[i + 1];
      if (end >= 0) {
        take_plain(i);
        nodes.push({ type: 'code', text: text.slice(i + 1, end) });
        i = end + 1;
        plain_from = i;
      } else i += 1;
      continue;
    }
    if (ch === 'h' && text.startsWith(LINK_START, i)) {
      next_space ??= spaces_table(text);
      const end = link_end(text, i, next_space);
      if (end >= 0) {
        take_plain(i);
        nodes.push({ type: 'link', url: text.slice(i, end) });
        i = end;
        plain_from = i;
        continue;
      }
    }
    const span = ch === '*' ? (text[i + 1] === '*' ? SPANS[0] : SPANS[2]) : ch === '~' ? (text[i + 1] === '~' ? SPANS[1] : null) : ch === '_' ? SPANS[3] : null;
    if (span) {
      const len = span.delim.length;
      const after = text[i + len];
      const opens =
        !active.has(span.kind) &&
        after !== undefined &&
        !is_space(after) &&
        (span.delim !== '_' || i === 0 || !is_word(text[i - 1]));
      if (opens) {
        const s = i + len;
        const table = closing(span.delim);
        // No empty span: a delimiter right at the start is passed over.
        const close = closes_at(text, s, span.delim) ? table[s + 1] : table[s];
        if (close >= 0) {
          take_plain(i);
          const inner = new Set(active).add(span.kind);
          nodes.push({ type: span.kind, nodes: parse_inline(text.slice(s, close), inner) });
          i = close + len;
          plain_from = i;
          continue;
        }
      }
      i += len; // an unmatched delimiter is text as a whole
      continue;
    }
    i += 1;
  }
  take_plain(n);
  return nodes;
}

/** The blocks of a message body. */
export function parse_markup(body) {
  const blocks = [];
  if (!body) return blocks;
  const lines = body.split('\n').map((l) => (l.endsWith('\r') ? l.slice(0, -1) : l));
  let paragraph = null;
  let quote = null;
  const flush = () => {
    if (paragraph) blocks.push({ type: 'paragraph', nodes: paragraph });
    if (quote) blocks.push({ type: 'quote', nodes: quote });
    paragraph = quote = null;
  };
  const add = (open, line) => {
    const nodes = parse_inline(line);
    if (!open) return nodes;
    open.push({ type: 'br' });
    for (const node of nodes) {
      if (node.type === 'text') push_text(open, node.text);
      else open.push(node);
    }
    return open;
  };
  for (let k = 0; k < lines.length; k += 1) {
    const line = lines[k];
    if (line.startsWith(FENCE)) {
      flush();
      const code = [];
      for (k += 1; k < lines.length && lines[k].replace(/ +$/, '') !== FENCE; k += 1) code.push(lines[k]);
      blocks.push({ type: 'code', text: code.join('\n') });
    } else if (line.startsWith('>')) {
      if (paragraph) flush();
      const rest = line.startsWith('> ') ? line.slice(2) : line.slice(1);
      quote = add(quote, rest);
    } else if (line === '') {
      flush();
      blocks.push({ type: 'blank' });
    } else {
      if (quote) flush();
      paragraph = add(paragraph, line);
    }
  }
  flush();
  return blocks;
}

function next_pair(text, a, b) {
  const next = new Int32Array(text.length + 2).fill(-1);
  for (let i = text.length - 1; i >= 0; i -= 1) next[i] = text[i] === a && text[i + 1] === b ? i : next[i + 1];
  return next;
}

/** A body as one line of plain text for previews: quote signs and span delimiters gone. */
export function flatten_markup(text) {
  const joined = String(text ?? '')
    .split('\n')
    .map((l) => (l.endsWith('\r') ? l.slice(0, -1) : l))
    .map((l) => (l.startsWith('>') ? l.slice(/^>\s/.test(l) ? 2 : 1) : l))
    .join(' ');
  const n = joined.length;
  const stars = next_pair(joined, '*', '*');
  const tildes = next_pair(joined, '~', '~');
  const star = next_of(joined, '*');
  const tick = next_of(joined, '`');
  const at = (table, i) => (i <= n ? table[i] : -1);
  const out = [];
  let i = 0;
  while (i < n) {
    const ch = joined[i];
    let end = -1;
    let len = 0;
    if (ch === '*' && joined[i + 1] === '*' && (end = at(stars, i + 3)) >= 0) len = 2;
    else if (ch === '*' && (end = at(star, i + 2)) >= 0) len = 1;
    else if (ch === '~' && joined[i + 1] === '~' && (end = at(tildes, i + 3)) >= 0) len = 2;
    else if (ch === '`' && (end = at(tick, i + 1)) >= i + 2) len = 1;
    else end = -1;
    if (end >= 0) {
      out.push(joined.slice(i + len, end));
      i = end + len;
    } else {
      // plain text up to the next character that may open a span
      let k = i + 1;
      while (k < n && joined[k] !== '*' && joined[k] !== '~' && joined[k] !== '`') k += 1;
      out.push(joined.slice(i, k));
      i = k;
    }
  }
  return out.join('').replaceAll(FENCE, '');
}
