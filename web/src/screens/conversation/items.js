// The message list's items: day separators, the new-messages divider, notes,
// and runs of one sender's messages under one header.
import { same_day } from '../../shared/format.js';
import { cut_with_ellipsis } from '../../shared/text_cut.js';
import { flatten_markup } from '../../shared/markup.js';

export const RUN_GAP_SECONDS = 300;

const is_note = (m) => !!m.system || !!m.add_who;

/** Whether `m` starts a new run after `prev`. */
export function starts_run(prev, m, same = same_day) {
  if (!prev || is_note(prev)) return true;
  if (prev.from !== m.from) return true;
  if (!same(prev.ts, m.ts)) return true;
  return m.ts - prev.ts > RUN_GAP_SECONDS;
}

/**
 * The items of `messages` in order. `before` is the message shown just above
 * them, if any (the items continue after it: a run of its sender goes on as a
 * `continued` run, drawn without a header), and `offset` the place of the
 * first one among the shown messages, for the keys of messages without id.
 */
export function message_items(messages, marker = null, same = same_day, { before = null, offset = 0 } = {}) {
  const items = [];
  // The run `before` ends, standing in for the last item until one is added.
  /** @type {any} */
  let last = before && !is_note(before) ? { type: 'run', before: true } : null;
  messages.forEach((m, i) => {
    const prev = i > 0 ? messages[i - 1] : before;
    if (!prev || !same(prev.ts, m.ts)) items.push((last = { type: 'day', key: `d${m.ts}`, ts: m.ts }));
    if (marker !== null && m.id === marker) items.push((last = { type: 'new', key: 'new' }));
    if (is_note(m)) {
      items.push((last = { type: 'note', key: m.id || `n${offset + i}`, message: m }));
    } else if (last?.type === 'run' && !starts_run(prev, m, same)) {
      if (last.before) items.push((last = { type: 'run', key: `~${m.id || offset + i}`, messages: [m], continued: true }));
      else last.messages.push(m);
    } else {
      items.push((last = { type: 'run', key: m.id || `r${offset + i}`, messages: [m] }));
    }
  });
  return items;
}

/** The id of the u-th newest incoming message that is neither a note nor deleted. */
export function new_marker(messages, unread) {
  if (!(unread > 0)) return null;
  let seen = 0;
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const m = messages[i];
    if (m.outgoing || m.system || m.deleted) continue;
    seen += 1;
    if (seen === unread) return m.id ?? null;
  }
  return null;
}

/** Incoming messages after the one that was newest before a reload. */
export function count_new_incoming(messages, remembered) {
  if (!remembered) return 0;
  const at = messages.findIndex((m) => m.id === remembered);
  if (at < 0) return 0;
  return messages.slice(at + 1).filter((m) => !m.outgoing).length;
}

export const QUOTE_LENGTH = 80;

/** How a message is quoted in a reply: its text as read, without the markup's signs. */
export function quote_text(m) {
  if (!m) return 'a message';
  if (m.deleted) return 'a deleted message';
  let text = flatten_markup(m.body ?? '');
  if (!text && Array.isArray(m.files) && m.files.length > 0) text = m.files.map((f) => `📎 ${f.name}`).join(', ');
  return cut_with_ellipsis(text, QUOTE_LENGTH);
}

/** The newest own message the composer's ArrowUp edits. */
export function last_editable(messages) {
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const m = messages[i];
    if (m.outgoing && !m.system && !m.deleted && m.id) return m;
  }
  return null;
}

/** The newest own message with readers: the only one that shows "Read". */
export function read_mark_message(messages) {
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const m = messages[i];
    if (m.outgoing && Array.isArray(m.read_by) && m.read_by.length > 0) return m;
  }
  return null;
}
