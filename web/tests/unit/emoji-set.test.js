// The generated set as the program ships it: dist/ from `npm run build`.
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, test } from 'vitest';
import { build_table } from '../../scripts/emoji-generate.mjs';
import { default_reactions, emoji_image_path } from '../../src/emoji/emoji.js';
import { CODEPOINT_NAMES, SHORTCODE_NAMES } from '../../src/emoji/generated/index.js';
import { CATEGORIES, ROWS } from '../../src/emoji/table.js';

const WEB = path.resolve(import.meta.dirname, '../..');
const DIST = path.join(WEB, 'dist', 'emoji');
const SVG = path.join(WEB, 'node_modules', '@twemoji', 'svg');
const LEFT_OUT = JSON.parse(fs.readFileSync(path.join(WEB, 'src/emoji/generated/left-out.json'), 'utf8'));
const data = (f) => JSON.parse(fs.readFileSync(path.join(WEB, 'node_modules/emojibase-data', f), 'utf8'));

describe('generated emoji set', () => {
  test('every row has its image in dist/emoji, a 128-pixel WebP', () => {
    const files = new Set(fs.readdirSync(DIST));
    const missing = ROWS.filter((r) => !files.has(`${r[5]}.webp`)).map((r) => r[5]);
    expect(missing).toEqual([]);
    const head = fs.readFileSync(path.join(DIST, '1f642.webp'));
    expect(head.subarray(0, 4).toString()).toBe('RIFF');
    expect(head.subarray(8, 16).toString()).toBe('WEBPVP8L');
    // lossless header: 14-bit width-1 and height-1 after the 0x2f signature
    const bits = head.readUInt32LE(21);
    expect([(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1]).toEqual([128, 128]);
  });

  test('every artwork file is drawn by exactly one row or listed as left out', () => {
    const svgs = fs.readdirSync(SVG).filter((f) => f.endsWith('.svg')).map((f) => f.slice(0, -4));
    expect(svgs.length).toBe(3720);
    const row_names = new Set(ROWS.map((r) => r[5]));
    expect(row_names.size).toBe(ROWS.length);
    expect(ROWS.length + LEFT_OUT.length).toBe(svgs.length);
    for (const f of LEFT_OUT) expect(svgs).toContain(f);
  });

  test('the index sets equal the table and shortcodes are unique', () => {
    expect(new Set(CODEPOINT_NAMES.split(' '))).toEqual(new Set(ROWS.map((r) => r[5])));
    expect(SHORTCODE_NAMES).toBe('');
    const codes = ROWS.map((r) => r[1]);
    expect(new Set(codes).size).toBe(codes.length);
    for (const c of codes) expect(c).toMatch(/^[a-z0-9_]+$/);
  });

  test('every row is in exactly one root of one category, in the fixed order', () => {
    const seen = new Array(ROWS.length).fill(0);
    for (const c of CATEGORIES) for (const root of c.roots) for (const n of root) seen[n] += 1;
    expect(seen.every((n) => n === 1)).toBe(true);
    const ids = CATEGORIES.map((c) => c.id);
    const order = ['expressions', 'people', 'nature', 'food_drink_herbs', 'activities_clothing',
      'travel_places', 'objects', 'symbols', 'gsr', 'utils'];
    expect(ids).toEqual(order.filter((id) => ids.includes(id)));
    expect(ids).not.toContain('extra');
    for (const c of CATEGORIES) for (const root of c.roots) {
      const tones = root.map((n) => ROWS[n][3]);
      if (root.length > 1) expect(tones[0]).toBe('default');
      for (const t of tones) expect(['', 'default', 'h1', 'h2', 'h3', 'h4', 'h5']).toContain(t);
    }
  });

  test('every emojibase row the set draws is found with and without U+FE0F', () => {
    const drawn = new Set(ROWS.map((r) => r[0]));
    const all = data('en/data.json').flatMap((r) => [r, ...(r.skins ?? [])]).filter((r) => drawn.has(r.emoji));
    expect(all.length).toBe(ROWS.length);
    const lost = all.filter((r) => {
      const want = `/emoji/${[...r.emoji].map((c) => c.codePointAt(0).toString(16)).join('-')}.webp`;
      return emoji_image_path(r.emoji) !== want;
    });
    expect(lost.map((r) => r.hexcode)).toEqual([]);
    // Without its selector: the lookup restores one U+FE0F after the first code
    // point, which covers every emoji whose only selector sits there; sequences
    // with a selector further in are found as typed by emoji keyboards only.
    const bare = (e) => e.replaceAll('\uFE0F', '');
    const restorable = all.filter((r) => {
      const [head, ...tail] = [...bare(r.emoji)];
      return r.emoji === bare(r.emoji) || r.emoji === [head, '\uFE0F', ...tail].join('');
    });
    expect(restorable.length).toBeGreaterThan(2800);
    expect(restorable.filter((r) => emoji_image_path(bare(r.emoji)) !== emoji_image_path(r.emoji)).map((r) => r.hexcode)).toEqual([]);
  });

  test('the default reactions, credit and notices ship with the images', () => {
    expect(default_reactions()).toHaveLength(14);
    for (const f of ['CREDITS.txt', 'LICENSE-twemoji-svg.txt', 'LICENSE-emojibase-data.txt']) {
      expect(fs.existsSync(path.join(DIST, f))).toBe(true);
    }
    const credit = fs.readFileSync(path.join(DIST, 'CREDITS.txt'), 'utf8');
    expect(credit).toContain('CC BY 4.0');
    expect(credit).toContain('https://creativecommons.org/licenses/by/4.0/');
  });
});

describe('table generator', () => {
  const categories = {
    order: [['expressions', 'Smileys and hands'], ['utils', 'Utilities']],
    groups: { smileys: 'expressions', '': 'utils' },
    subgroups: {},
    hexcodes: {},
  };
  const groups = { groups: { 0: 'smileys' }, subgroups: { 0: 'face' } };
  const row = (hexcode, emoji, label, extra = {}) => ({ hexcode, emoji, label, group: 0, subgroup: 0, order: 1, ...extra });

  test('files are matched under each spelling and filed under the full text', () => {
    const out = build_table({
      categories, groups,
      data: [
        row('263A', '\u263A\uFE0F', 'Smiling Face', { order: 1 }),
        row('270B', '\u270B\uFE0F', 'raised hand', {
          order: 2,
          skins: [
            { hexcode: '270B-1F3FF', emoji: '\u270B\u{1F3FF}', label: 'raised hand: dark', tone: 5 },
            { hexcode: '270B-1F3FB', emoji: '\u270B\u{1F3FB}', label: 'raised hand: light', tone: 1 },
          ],
        }),
        row('1F1E6', '\u{1F1E6}', 'regional indicator A', { group: undefined, subgroup: undefined, order: undefined }),
        row('1F999', '\u{1F999}', 'newer than the set', { order: 3 }),
      ],
      joypixels: { '263A': ['relaxed', 'smiling_face'], '270B': 'raised_hand' },
      emojibase: { '270B-1F3FF': ['raised_hand_tone5'], '1F1E6': ['regional-a'] },
      svg_names: ['1f1e6', '263a', '270b', '270b-1f3fb', '270b-1f3ff', 'e50a'],
    });
    expect(out.rows).toEqual([
      ['\u263A\uFE0F', 'relaxed', 'smiling face', '', '', '263a-fe0f'],
      ['\u270B\uFE0F', 'raised_hand', 'raised hand', 'default', '', '270b-fe0f'],
      ['\u270B\u{1F3FF}', 'raised_hand_tone5', 'raised hand: dark', 'h1', '', '270b-1f3ff'],
      ['\u270B\u{1F3FB}', 'raised_hand_h5', 'raised hand: light', 'h5', '', '270b-1f3fb'],
      ['\u{1F1E6}', 'regional_a', 'regional indicator a', '', '', '1f1e6'],
    ]);
    expect(out.categories).toEqual([
      { id: 'expressions', name: 'Smileys and hands', roots: [[0], [1, 2, 3]] },
      { id: 'utils', name: 'Utilities', roots: [[4]] },
    ]);
    expect(out.left_out).toEqual(['e50a']);
  });
});
