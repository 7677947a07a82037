import fc from 'fast-check';
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import {
  default_reactions,
  chosen_variant,
  emoji_image_path,
  forget_tone,
  is_nonstandard_emoji,
  recent_emoji,
  remember_emoji,
  remember_tone,
  remembered_tone,
  search_query,
  search_roots,
  set_emoji_index,
  split_emoji_runs,
} from '../../src/emoji/emoji.js';
import { CATEGORIES, ROWS } from '../../src/emoji/table.js';

const TABLE = { rows: ROWS, categories: CATEGORIES };
const runs = (text) => split_emoji_runs(text).map((r) => [r.text, r.emoji]);

// A set with what the real artwork lacks: a shortcode image and the private-use
// colour and form code points.
const FIXTURE = {
  codepoints: ['1f642', '263a-fe0f', '270b', '270b-1f3ff', '270b-101600', '270b-101600-101651'],
  shortcodes: ['soft'],
};

describe('image lookup', () => {
  test.each([
    ['\u{1F642}', '/emoji/1f642.webp'],
    ['\u{1F642}\uFE0F', '/emoji/1f642.webp'],
    ['\u263A', '/emoji/263a-fe0f.webp'],
    ['\u263A\uFE0F', '/emoji/263a-fe0f.webp'],
    ['\u270B\u{1F3FD}', '/emoji/270b-1f3fd.webp'],
    ['\u{1F469}\u200D\u{1F4BB}', '/emoji/1f469-200d-1f4bb.webp'],
    ['3\uFE0F\u20E3', '/emoji/33-fe0f-20e3.webp'],
    ['a', null],
    ['', null],
    [':slight_smile:', null], // the real set has no shortcode images
    ['\uFE0F', null],
  ])('%j → %s', (text, path) => {
    expect(emoji_image_path(text)).toBe(path);
  });

  test.each([
    [':soft:', true],
    ['\u{1F642}', false],
    ['\u270B\u{101600}', true],
    ['\u{F0000}', true],
    ['\u{EFFFF}', false],
  ])('%j is non-standard: %s', (text, expected) => {
    expect(is_nonstandard_emoji(text)).toBe(expected);
  });

  test('all fourteen default reactions have images, so the 7-by-2 menu is full', () => {
    expect(default_reactions()).toHaveLength(14);
  });
});

describe('emoji runs on the real set', () => {
  test.each([
    ['hello', [['hello', false]]],
    ['', []],
    ['hi \u{1F642}!', [['hi ', false], ['\u{1F642}', true], ['!', false]]],
    ['\u{1F642}\u{1F642}', [['\u{1F642}', true], ['\u{1F642}', true]]],
    ['3\uFE0F\u20E3 and 7', [['3\uFE0F\u20E3 and 7', false]]],
    ['\u{1F44D}\u{1F3FD}', [['\u{1F44D}\u{1F3FD}', true]]],
    ['\u{1F468}\u200D\u{1F469}\u200D\u{1F467}x', [['\u{1F468}\u200D\u{1F469}\u200D\u{1F467}', true], ['x', false]]],
    ['\u{1F1E9}\u{1F1EA}\u{1F1EB}\u{1F1F7}', [['\u{1F1E9}\u{1F1EA}', true], ['\u{1F1EB}\u{1F1F7}', true]]],
    ['\u263A text', [['\u263A', true], [' text', false]]],
    ['\u0645\u0631\u062D\u0628\u0627 \u{1F642} \u4F60\u597D', [['\u0645\u0631\u062D\u0628\u0627 ', false], ['\u{1F642}', true], [' \u4F60\u597D', false]]],
    [':soft: stays text', [[':soft: stays text', false]]],
  ])('%j', (text, expected) => {
    expect(runs(text)).toEqual(expected);
  });

  test('random text: the runs join back, alternate and are never empty', () => {
    const pieces = fc.constantFrom('a', ' ', ':', 'soft', '3', '\uFE0F', '\u20E3', '\u200D', '\u{1F642}', '\u{1F3FD}',
      '\u270B', '\u{1F1E9}', '\u{1F1EA}', '\u{1F468}', '\u{1F469}', '\u4F60', '\u{101600}', '\uD83D');
    fc.assert(
      fc.property(fc.array(fc.oneof(pieces, fc.string({ unit: 'binary' })), { maxLength: 30 }), (parts) => {
        const text = parts.join('');
        const out = split_emoji_runs(text);
        expect(out.map((r) => r.text).join('')).toBe(text);
        out.forEach((r, i) => {
          expect(r.text).not.toBe('');
          if (i > 0 && !r.emoji) expect(out[i - 1].emoji).toBe(true);
        });
      }),
      { numRuns: 500 },
    );
  });
});

// The rule as written, one lookup per candidate length: the fast walk must
// give the same runs.
function reference_runs(text) {
  const out = [];
  const push = (t, emoji) => {
    if (!emoji && out.length && !out.at(-1).emoji) out.at(-1).text += t;
    else out.push({ text: t, emoji });
  };
  const starts = (cp) => /\p{Extended_Pictographic}/u.test(String.fromCodePoint(cp)) ||
    (cp >= 0xf0000 && cp <= 0xffffd) || (cp >= 0x100000 && cp <= 0x10fffd) || (cp >= 0x1f1e6 && cp <= 0x1f1ff);
  const walk = (piece) => {
    const chars = [...piece];
    for (let i = 0; i < chars.length; ) {
      let n = starts(chars[i].codePointAt(0)) ? Math.min(12, chars.length - i) : 0;
      while (n > 0 && !emoji_image_path(chars.slice(i, i + n).join(''))) n -= 1;
      if (n) push(chars.slice(i, i + n).join(''), true);
      else push(chars[i], false);
      i += n || 1;
    }
  };
  let at = 0;
  for (const m of text.matchAll(/:[a-z0-9_]+:/g)) {
    if (!emoji_image_path(m[0])) continue;
    walk(text.slice(at, m.index));
    push(m[0], true);
    at = m.index + m[0].length;
  }
  walk(text.slice(at));
  return out;
}

const SAMPLE = fc.constantFrom('a', ' ', ':', 'soft', '3', '\uFE0F', '\u20E3', '\u200D', '\u{1F642}', '\u{1F3FD}',
  '\u270B', '\u{1F1E9}', '\u{1F1EA}', '\u{1F468}', '\u{1F469}', '\u{1F467}', '\u2764', '\u{1F48B}', '\u4F60',
  '\u{101600}', '\u{101651}', '\uD83D', '\u{1F3F3}', '\u{1F308}');

test.each([['the real set', null], ['a set with shortcodes and private-use forms', FIXTURE]])(
  'on %s the runs match the rule applied one length at a time',
  (_, index) => {
    const previous = index && set_emoji_index(index);
    try {
      fc.assert(
        fc.property(fc.array(SAMPLE, { maxLength: 40 }), (parts) => {
          const text = parts.join('');
          expect(split_emoji_runs(text)).toEqual(reference_runs(text));
        }),
        { numRuns: 400 },
      );
    } finally {
      if (previous) set_emoji_index(previous);
    }
  },
);

describe('emoji runs on a set with shortcodes and private-use forms', () => {
  let previous;
  beforeEach(() => {
    previous = set_emoji_index(FIXTURE);
  });
  afterEach(() => set_emoji_index(previous));

  test.each([
    [':soft:', [[':soft:', true]]],
    ['a:soft:b', [['a', false], [':soft:', true], ['b', false]]],
    [':hard: :soft:', [[':hard: ', false], [':soft:', true]]],
    ['\u270B\u{101600}\u{101651}', [['\u270B\u{101600}\u{101651}', true]]],
    ['\u270B\u{101601}', [['\u270B', true], ['\u{101601}', false]]],
    ['\u{101600}', [['\u{101600}', false]]],
  ])('%j', (text, expected) => {
    expect(runs(text)).toEqual(expected);
  });

  test('a shortcode finds its image and an unknown one none', () => {
    expect(emoji_image_path(':soft:')).toBe('/emoji/s/soft.webp');
    expect(emoji_image_path(':hard:')).toBeNull();
    expect(emoji_image_path(':')).toBeNull();
  });
});

class MemoryStorage {
  #items = new Map();
  getItem(k) { return this.#items.has(k) ? this.#items.get(k) : null; }
  setItem(k, v) { this.#items.set(k, String(v)); }
  removeItem(k) { this.#items.delete(k); }
}

describe('recent list and remembered tone', () => {
  beforeEach(() => {
    globalThis.localStorage = new MemoryStorage();
  });
  afterEach(() => {
    delete globalThis.localStorage;
  });

  test.each([
    ['nothing stored', null],
    ['not JSON', '["\u{1F642}"'],
    ['not a list', '{"a":1}'],
  ])('%s reads as an empty list', (_, stored) => {
    if (stored !== null) localStorage.setItem('lorvane.recentEmoji', stored);
    expect(recent_emoji()).toEqual([]);
  });

  test('entries without an image or not texts are dropped when read', () => {
    localStorage.setItem('lorvane.recentEmoji', JSON.stringify(['\u{1F642}', 'x', 5, '\u263A']));
    expect(recent_emoji()).toEqual(['\u{1F642}', '\u263A']);
  });

  test('the 33rd pushes out the oldest and a listed one moves to the front', () => {
    const drawn = ROWS.slice(0, 33).map((r) => r[0]);
    for (const e of drawn) remember_emoji(e);
    const list = recent_emoji();
    expect(list).toHaveLength(32);
    expect(list[0]).toBe(drawn[32]);
    expect(list).not.toContain(drawn[0]);
    remember_emoji(drawn[10]);
    expect(recent_emoji()[0]).toBe(drawn[10]);
    expect(recent_emoji()).toHaveLength(32);
    expect(new Set(recent_emoji()).size).toBe(32);
  });

  test('the tone is remembered, forgotten, and a damaged value reads as none', () => {
    expect(remembered_tone()).toEqual({ c: '', m: '' });
    remember_tone('h1', 'hmn');
    expect(remembered_tone()).toEqual({ c: 'h1', m: 'hmn' });
    expect(JSON.parse(localStorage.getItem('lorvane.emojiTone'))).toEqual({ c: 'h1', m: 'hmn' });
    forget_tone();
    expect(localStorage.getItem('lorvane.emojiTone')).toBeNull();
    localStorage.setItem('lorvane.emojiTone', '{"c":5}');
    expect(remembered_tone()).toEqual({ c: '', m: '' });
  });
});

describe('chosen variant', () => {
  // rows: [emoji, shortcode, name, tone, form, file]
  const row = (name, tone, form) => ['', name, name, tone, form, name];
  const rows = [
    row('hand', 'default', ''), row('hand_h1', 'h1', ''), row('hand_h1_hmn', 'h1', 'hmn'),
    row('hand_r1_paw', 'r1', 'paw'), row('hand_paw', '', 'paw'),
    row('adult', 'default', ''), row('adult_h1', 'h1', ''), row('adult_h2', 'h2', ''),
    row('paws', '', 'hmn'), row('paws_paw', '', 'paw'), row('paws_r1_paw', 'r1', 'paw'),
    row('plain', '', ''),
  ];
  const hand = [0, 1, 2, 3, 4];
  const adult = [5, 6, 7];
  const forms_only = [8, 9, 10];
  const plain = [11];

  test.each([
    ['nothing remembered', '', '', [0, 5, 8, 11]],
    ['h1 with the human form', 'h1', 'hmn', [2, 6, 8, 11]],
    ['r1 with the paw form', 'r1', 'paw', [3, 5, 10, 11]],
    ['h1 without a form', 'h1', '', [1, 6, 8, 11]],
    ['only the paw form', '', 'paw', [4, 5, 9, 11]],
  ])('%s', (_, c, m, expected) => {
    expect([hand, adult, forms_only, plain].map((root) => chosen_variant(rows, root, { c, m }))).toEqual(expected);
  });

  test('on the real table a dark tone picks the raised hand and adult variants of that tone', () => {
    const root_of = (emoji) => CATEGORIES.flatMap((c) => c.roots).find((r) => ROWS[r[0]][0] === emoji);
    const choose = (emoji) => ROWS[chosen_variant(ROWS, root_of(emoji), { c: 'h1', m: '' })][0];
    expect(choose('\u270B\uFE0F')).toBe('\u270B\u{1F3FF}');
    expect(choose('\u{1F9D1}')).toBe('\u{1F9D1}\u{1F3FF}');
  });
});

describe('search', () => {
  const first = (text) => {
    const found = search_roots(TABLE, search_query(text));
    return found.length ? ROWS[found[0][0]] : null;
  };

  test.each([
    [':slight_smile:', 'slightly smiling face'],
    ['slight_smile', 'slightly smiling face'],
    ['slight smile', 'slightly smiling face'],
    ['  SLIGHTLY Smiling ', 'slightly smiling face'],
    ['pink heart', 'pink heart'],
  ])('%j finds %s first', (text, name) => {
    expect(first(text)?.[2]).toBe(name);
  });

  test('no match gives nothing and a broad query stops at 240 roots', () => {
    expect(first('zzzzqq')).toBeNull();
    expect(search_roots(TABLE, 'a').length).toBe(240);
  });
});
