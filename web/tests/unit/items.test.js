import { describe, expect, test } from 'vitest';
import { count_new_incoming, last_editable, message_items, new_marker, quote_text, read_mark_message } from '../../src/screens/conversation/items.js';
import { cut_units, cut_with_ellipsis } from '../../src/shared/text_cut.js';
import { BLOCK, create_row_blocks } from '../../src/screens/conversation/row_blocks.js';

// The unit tests run in UTC (vite.config.js), so days end at multiples of 86,400 s.
const DAY = 86400 * 20000;
const m = (id, ts, over = {}) => ({ id, ts, from: 'a', ...over });
const shape = (items) => items.map((it) => (it.type === 'run' ? `run:${it.messages.map((x) => x.id).join(',')}` : it.type === 'note' ? `note:${it.message.id}` : it.type));

describe('runs and day items', () => {
  test.each([
    ['300 s apart share a run', [m('1', DAY + 10), m('2', DAY + 310)], ['day', 'run:1,2']],
    ['301 s apart do not', [m('1', DAY + 10), m('2', DAY + 311)], ['day', 'run:1', 'run:2']],
    ['after midnight a day item and a new run, 10 s later', [m('1', DAY - 5), m('2', DAY + 5)], ['day', 'run:1', 'day', 'run:2']],
    ['another sender starts a run', [m('1', DAY), m('2', DAY + 1, { from: 'b' })], ['day', 'run:1', 'run:2']],
    ['a system message splits one sender', [m('1', DAY), m('s', DAY + 1, { system: true }), m('2', DAY + 2)], ['day', 'run:1', 'note:s', 'run:2']],
    ['an add request is a note and splits too', [m('1', DAY), m('q', DAY + 1, { add_who: 'z' }), m('2', DAY + 2)], ['day', 'run:1', 'note:q', 'run:2']],
  ])('%s', (_n, list, want) => {
    expect(shape(message_items(list))).toEqual(want);
  });

  test('the marker puts the divider before its message, which starts no run of its own', () => {
    const list = [m('1', DAY), m('2', DAY + 1), m('3', DAY + 2)];
    expect(shape(message_items(list, '2'))).toEqual(['day', 'run:1', 'new', 'run:2,3']);
  });

  test('keys stay across reloads: day by time, runs by first id, else by index', () => {
    const items = message_items([{ ts: DAY, from: 'a' }, m('x', DAY + 400), { ts: DAY + 401, system: true }]);
    expect(items.map((i) => i.key)).toEqual([`d${DAY}`, 'r0', 'x', 'n2']);
    // The core sends its notes with an empty id: each still gets a key of its own.
    const notes = message_items([m('', DAY, { system: true }), m('', DAY + 1, { system: true }), m('', DAY + 2)]);
    expect(notes.map((i) => i.key)).toEqual([`d${DAY}`, 'n0', 'n1', 'r2']);
  });
});

describe('new-messages marker and the jump count', () => {
  const list = [
    m('a', 1), m('b', 2), m('own', 3, { outgoing: true }), m('sys', 4, { system: true }), m('del', 5, { deleted: true }), m('c', 6), m('d', 7),
  ];
  test.each([
    [0, null],
    [1, 'd'],
    [2, 'c'],
    [3, 'b'],
    [4, 'a'],
    [5, null],
  ])('unread %i marks %s', (u, want) => {
    expect(new_marker(list, u)).toBe(want);
  });
  test.each([
    [null, 0],
    ['gone', 0],
    ['b', 4], // own messages are not counted; system and deleted incoming ones are
    ['d', 0],
  ])('after %s: %i new', (remembered, n) => {
    expect(count_new_incoming(list, remembered)).toBe(n);
  });
});

describe('quotes, cuts, editing and read marks', () => {
  const smile = '\u{1F642}';
  test.each([
    [null, 'a message'],
    [{ deleted: true, body: 'x' }, 'a deleted message'],
    [{ body: 'hi' }, 'hi'],
    [{ body: 'a **bold** and `code` reply' }, 'a bold and code reply'],
    [{ body: '', files: [{ name: 'a.png' }, { name: 'b.pdf' }] }, '📎 a.png, 📎 b.pdf'],
    [{ body: 'x'.repeat(80) }, 'x'.repeat(80)],
    [{ body: 'x'.repeat(81) }, `${'x'.repeat(80)}…`],
    // The 80th unit is the first half of an emoji: the cut keeps the pair whole by leaving it out.
    [{ body: `${'x'.repeat(79)}${smile}y` }, `${'x'.repeat(79)}…`],
    [{ body: `${'x'.repeat(78)}${smile}y` }, `${'x'.repeat(78)}${smile}…`],
  ])('%j', (msg, want) => {
    expect(quote_text(msg)).toBe(want);
  });

  test('cuts by code units never leave half a pair', () => {
    const s = `ab${smile}`;
    expect([cut_units(s, 2), cut_units(s, 3), cut_units(s, 4), cut_units(s, 9)]).toEqual(['ab', 'ab', s, s]);
    expect(cut_with_ellipsis('abc', 3)).toBe('abc');
  });

  test('ArrowUp edits the newest own message that is not a note, deleted or without id', () => {
    const list = [m('1', 1, { outgoing: true }), m('2', 2, { outgoing: true, deleted: true }), { outgoing: true, ts: 3 }, m('s', 4, { outgoing: true, system: true }), m('5', 5)];
    expect(last_editable(list).id).toBe('1');
    expect(last_editable([m('x', 1)])).toBe(null);
  });

  test('"Read" goes under the newest own message with readers only', () => {
    const list = [m('1', 1, { outgoing: true, read_by: ['b'] }), m('2', 2, { outgoing: true, read_by: ['b'] }), m('3', 3, { outgoing: true, read_by: [] }), m('4', 4)];
    expect(read_mark_message(list).id).toBe('2');
    expect(read_mark_message([m('1', 1, { outgoing: true })])).toBe(null);
  });
});

describe('text chunks', () => {
  test('at most 200 units each, a surrogate pair never split, nothing lost', async () => {
    const { text_chunks } = await import('../../src/shared/chunks.js');
    expect(text_chunks('')).toEqual(['']);
    expect(text_chunks('x'.repeat(200))).toEqual(['x'.repeat(200)]);
    const s = `${'x'.repeat(199)}\u{1F642}${'y'.repeat(300)}`;
    const parts = text_chunks(s);
    expect(parts.join('')).toBe(s);
    expect(parts[0]).toBe('x'.repeat(199));
    expect(parts.every((p) => p.length <= 200)).toBe(true);
  });
});

describe('rows in blocks', () => {
  // From the start of block b4 of the history: blocks b4 and b5 in full and
  // half of b6; runs of three of one sender and one of four across the edge
  // of b4 and b5, a day ending inside b4, a note in b5 and the marker in b6.
  const B = BLOCK;
  const start = 4 * B;
  const sender = (i) => (i >= B - 2 && i <= B + 1 ? 'a' : Math.floor(i / 3) % 2 ? 'a' : 'b');
  const history = Array.from({ length: 2 * B + B / 2 }, (_, i) =>
    m(`h${i}`, DAY + (i - B / 2) * 60, { from: sender(i), system: i === B + 7 }),
  );
  const marker = `h${2 * B + 5}`;
  // Continued runs joined to the run before them: the items of the list as one.
  const joined = (blocks) =>
    blocks.flatMap((b) => b.items).reduce((out, it) => {
      if (it.continued) out.at(-1).messages.push(...it.messages);
      else out.push(it.type === 'run' ? { ...it, messages: [...it.messages] } : it);
      return out;
    }, []);

  test.each([0, 1, B - 1, B, B + 1, 2 * B - 1, 2 * B + B / 2 - 1])('drawn from %i: the items of the drawn messages, in blocks by their place', (first) => {
    const blocks = create_row_blocks()(history, start, first, marker);
    expect(shape(joined(blocks))).toEqual(shape(message_items(history.slice(first), marker)));
    expect(blocks.map((b) => b.key)).toEqual(['b4', 'b5', 'b6'].slice(Math.floor(first / B)));
  });

  test('a run going on past a block edge goes on without a header', () => {
    const [b4, b5] = create_row_blocks()(history, start, 0, null);
    expect(b4.items.at(-1).messages.slice(-2).map((x) => x.id)).toEqual([`h${B - 2}`, `h${B - 1}`]);
    expect(b5.items[0]).toMatchObject({ type: 'run', key: `~h${B}`, continued: true });
    expect(b5.items[0].messages[0].id).toBe(`h${B}`);
  });

  test('drawing older rows or reloading the same messages keeps every block that did not change', () => {
    const blocks = create_row_blocks();
    const lower = blocks(history, start, B + 6, null);
    const higher = blocks(history, start, B + 3, null);
    // Only the top block changed.
    expect(higher.map((b, i) => b === lower[i])).toEqual([false, true]);
    const above = blocks(history, start, B - 3, null);
    // A block above, and the one below it, drawn from its start now.
    expect(above.map((b, i) => (i === 0 ? 'new' : b === higher[i - 1]))).toEqual(['new', false, true]);
    // Older messages in front and the rest of the same objects: nothing to draw again.
    const older = Array.from({ length: 100 }, (_, i) => m(`o${i}`, DAY - 86400 + i));
    expect(blocks([...older, ...history], start - 100, 100 + B - 3, null).every((b, i) => b === above[i])).toBe(true);
    // A changed message changes its block only; an unchanged item in it keeps its object.
    const edited = history.map((x) => (x.id === `h${2 * B + 4}` ? { ...x, edited: true } : x));
    const after = blocks(edited, start, B - 3, null);
    expect(after.map((b, i) => b === above[i])).toEqual([true, true, false]);
    expect(after[2].items[0]).toBe(above[2].items[0]);
  });
});
