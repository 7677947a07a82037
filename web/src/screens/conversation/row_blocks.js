// The drawn messages of a conversation in blocks of BLOCK, by their place in
// the chat's history, each with its items. The list draws one element per
// block, so the web view can keep the layout and painting of every block
// that did not change; a step drawing older rows changes only the top block,
// and working its items out again costs the rows drawn, not the history.
import { message_items } from './items.js';

export const BLOCK = 20;

const same_list = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

function same_item(a, b) {
  if (!a || a.type !== b.type) return false;
  if (b.type === 'run') return a.continued === b.continued && same_list(a.messages, b.messages);
  return b.type !== 'note' || a.message === b.message;
}

// The block again, keeping every item that did not change (and the block
// itself when none did), so a reload leaves the rows drawn as they are.
function kept_block(old, key, items) {
  if (!old) return { key, items };
  const by_key = new Map(old.items.map((it) => [it.key, it]));
  const kept = items.map((it) => (same_item(by_key.get(it.key), it) ? by_key.get(it.key) : it));
  return same_list(kept, old.items) ? old : { key, items: kept };
}

/**
 * A function of (messages, start, first drawn index, marker) giving the
 * blocks {key, items} of messages[first…], oldest first; a block whose
 * messages, the message above them and the marker are as before is the same
 * object as before.
 */
export function create_row_blocks(same) {
  let kept = new Map();
  return (messages, start, first, marker) => {
    const next = new Map();
    const out = [];
    const end = start + messages.length;
    for (let b = Math.floor((start + first) / BLOCK); b * BLOCK < end; b += 1) {
      const from = Math.max(first, b * BLOCK - start);
      const to = Math.min(messages.length, (b + 1) * BLOCK - start);
      const before = from > first ? messages[from - 1] : null;
      const key = `b${b}`;
      const old = kept.get(key);
      let memo = old;
      if (!(old && old.source === messages && old.from === from && old.to === to && old.before === before && old.marker === marker)) {
        const part = messages.slice(from, to);
        const same_place = old && old.before === before && old.marker === marker && same_list(old.part, part);
        const block = same_place ? old.block : kept_block(old?.block, key, message_items(part, marker, same, { before, offset: start + from }));
        memo = { source: messages, from, to, before, marker, part, block };
      }
      next.set(key, memo);
      out.push(memo.block);
    }
    kept = next;
    return out;
  };
}
