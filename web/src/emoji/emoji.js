// Emoji lookup, emoji runs, the recent list and the remembered tone. The image
// index ships with the main screen as two texts, made into sets and tries only
// when a lookup first needs them (text without an emoji never does); the table
// (names, variants, categories) stays in table.js, which only the picker loads.
import { CODEPOINT_NAMES, SHORTCODE_NAMES } from './generated/index.js';
import { CHUNK } from '../shared/chunks.js';

const FE0F = 0xfe0f;
const MAX_SEQUENCE = 12;
const RECENT_KEY = 'lorvane.recentEmoji';
const TONE_KEY = 'lorvane.emojiTone';
const RECENT_MAX = 32;

const split_names = (text) => new Set(text ? text.split(' ') : []);
let codepoint_names;
let shortcode_names;
// The image names as two tries of code points, for the runs' longest-first
// search: `exact_trie` holds each name as it is spelled; `bare_trie` holds,
// with U+FE0F dropped, the names a text matches once its U+FE0F are dropped
// (a name without U+FE0F) or put back after its first code point alone (a
// name with one U+FE0F, second). A node is {end, next: Map | null}.
let exact_trie;
let bare_trie;

const trie_node = () => ({ end: false, next: null });
function trie_add(root, cps) {
  let node = root;
  for (const cp of cps) {
    node.next ??= new Map();
    let child = node.next.get(cp);
    if (!child) node.next.set(cp, (child = trie_node()));
    node = child;
  }
  node.end = true;
}

function use_index(codepoints, shortcodes) {
  codepoint_names = new Set(codepoints);
  shortcode_names = new Set(shortcodes);
  exact_trie = trie_node();
  bare_trie = trie_node();
  for (const name of codepoint_names) {
    const cps = name.split('-').map((h) => parseInt(h, 16));
    trie_add(exact_trie, cps);
    const selectors = cps.filter((c) => c === FE0F).length;
    if (selectors === 0) trie_add(bare_trie, cps);
    else if (selectors === 1 && cps[1] === FE0F) trie_add(bare_trie, [cps[0], ...cps.slice(2)]);
  }
}

function index_ready() {
  if (!codepoint_names) use_index(split_names(CODEPOINT_NAMES), split_names(SHORTCODE_NAMES));
}

/** Swaps the image index (tests use small fixture sets); returns the previous one. */
export function set_emoji_index(index) {
  index_ready();
  const previous = { codepoints: codepoint_names, shortcodes: shortcode_names };
  use_index(index.codepoints, index.shortcodes);
  return previous;
}

const hex = (cp) => cp.toString(16);

function image_for_codepoints(cps) {
  const a = cps.map(hex).join('-');
  if (codepoint_names.has(a)) return a;
  const bare = cps.filter((c) => c !== FE0F);
  const b = bare.map(hex).join('-');
  if (b !== a && codepoint_names.has(b)) return b;
  if (bare.length === 0) return null;
  const c = [hex(bare[0]), 'fe0f', ...bare.slice(1).map(hex)].join('-');
  return codepoint_names.has(c) ? c : null;
}

/** "/emoji/…webp" for an emoji text, or null when the set has no image for it. */
export function emoji_image_path(text) {
  if (typeof text !== 'string' || text === '') return null;
  index_ready();
  if (text.startsWith(':')) {
    const code = text.slice(1, -1);
    return text.length > 2 && text.endsWith(':') && shortcode_names.has(code) ? `/emoji/s/${code}.webp` : null;
  }
  const name = image_for_codepoints([...text].map((c) => c.codePointAt(0)));
  return name ? `/emoji/${name}.webp` : null;
}

/** True for emoji that other apps can't draw: shortcode images and private-use forms. */
export function is_nonstandard_emoji(text) {
  if (text.startsWith(':')) return true;
  for (const c of text) if (c.codePointAt(0) >= 0xf0000) return true;
  return false;
}

// Where an emoji can start: Extended_Pictographic, private use, regional indicators.
const EMOJI_START = /[\p{Extended_Pictographic}\u{F0000}-\u{FFFFD}\u{100000}-\u{10FFFD}\u{1F1E6}-\u{1F1FF}]/gu;
const SHORTCODE_TOKEN = /:[a-z0-9_]+:/g;
// The same, for a test of the whole text (no position kept between uses).
const MAY_START_EMOJI = new RegExp(EMOJI_START.source, 'u');

// Length in UTF-16 units of the longest sequence in text[at, to) with an
// image, or 0: the same answer as trying every length from 12 down with
// image_for_codepoints, each spelling followed in its trie as the code points
// come (U+FE0F moves only the exact one).
function emoji_length_at(text, at, to) {
  let exact = exact_trie;
  let bare = bare_trie;
  let longest = 0;
  for (let i = at, count = 0; i < to && count < MAX_SEQUENCE && (exact || bare); count += 1) {
    const cp = text.codePointAt(i);
    i += cp > 0xffff ? 2 : 1;
    exact = exact?.next?.get(cp) ?? null;
    if (cp !== FE0F) bare = bare?.next?.get(cp) ?? null;
    if (exact?.end || bare?.end) longest = i - at;
  }
  return longest;
}

/** Splits text into alternating plain and emoji runs, {text, emoji}; none is empty. */
export function split_emoji_runs(text) {
  // Most texts hold no emoji start, nor a colon where the set has shortcode
  // images: one plain run, and no index needed.
  const shortcodes = codepoint_names ? shortcode_names.size > 0 : SHORTCODE_NAMES !== '';
  if (!MAY_START_EMOJI.test(text) && !(shortcodes && text.includes(':'))) return text === '' ? [] : [{ text, emoji: false }];
  index_ready();
  const runs = [];
  let plain_from = 0; // start of the pending plain run
  const emit = (from, to) => {
    if (from > plain_from) runs.push({ text: text.slice(plain_from, from), emoji: false });
    runs.push({ text: text.slice(from, to), emoji: true });
    plain_from = to;
  };
  const walk = (from, to) => {
    EMOJI_START.lastIndex = from;
    for (let m = EMOJI_START.exec(text); m !== null && m.index < to; m = EMOJI_START.exec(text)) {
      const len = emoji_length_at(text, m.index, to);
      if (len) {
        emit(m.index, m.index + len);
        EMOJI_START.lastIndex = m.index + len;
      }
    }
  };
  let at = 0;
  if (shortcode_names.size > 0 && text.includes(':')) {
    for (const m of text.matchAll(SHORTCODE_TOKEN)) {
      if (!shortcode_names.has(m[0].slice(1, -1))) continue;
      walk(at, m.index);
      emit(m.index, m.index + m[0].length);
      at = m.index + m[0].length;
    }
  }
  walk(at, text.length);
  if (text.length > plain_from) runs.push({ text: text.slice(plain_from), emoji: false });
  return runs;
}

/**
 * The text of `runs` (split_emoji_runs) when it needs no run blocks: '' for
 * none, the text of one plain run short enough for one text node; else null.
 */
export function plain_text_of(runs) {
  if (runs.length === 0) return '';
  return runs.length === 1 && !runs[0].emoji && runs[0].text.length <= CHUNK ? runs[0].text : null;
}

const REACTIONS = [
  '\u{1F970}', '\u{1F916}', '\u{1FA77}', '\u{1F494}', '\u{1F633}', '\u{1F602}', '\u{1F605}',
  '\u{1F4AF}', '\u{2705}', '\u{1F6AB}', '\u{1F643}', '\u{1F97A}', '\u{1F974}', '\u{1F92D}',
];
let default_reactions_list = null;

/** The reactions offered first, in menu order; only those the set draws. */
export function default_reactions() {
  default_reactions_list ??= REACTIONS.filter((e) => emoji_image_path(e));
  return default_reactions_list;
}

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null; // storage refused (e.g. a sandboxed page): nothing is remembered
  }
}

function read_json(key) {
  try {
    const text = storage()?.getItem(key);
    return text == null ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

function write(key, value) {
  try {
    storage()?.setItem(key, JSON.stringify(value));
  } catch {
    // a full or refused storage only loses the memory, never the pick
  }
}

/** The recently picked emoji, newest first; texts without an image are dropped. */
export function recent_emoji() {
  const list = read_json(RECENT_KEY);
  if (!Array.isArray(list)) return [];
  return list.filter((e) => typeof e === 'string' && emoji_image_path(e)).slice(0, RECENT_MAX);
}

export function remember_emoji(text) {
  const list = read_json(RECENT_KEY);
  const rest = Array.isArray(list) ? list.filter((e) => e !== text) : [];
  write(RECENT_KEY, [text, ...rest].slice(0, RECENT_MAX));
}

/** The remembered tone and form, {c, m}; empty texts when none is chosen. */
export function remembered_tone() {
  const v = read_json(TONE_KEY);
  return {
    c: typeof v?.c === 'string' ? v.c : '',
    m: typeof v?.m === 'string' ? v.m : '',
  };
}

export function remember_tone(c, m) {
  write(TONE_KEY, { c, m });
}

export function forget_tone() {
  try {
    storage()?.removeItem(TONE_KEY);
  } catch {
    // nothing to forget when storage is refused
  }
}

const TONE = 3;
const FORM = 4;

/** The row of a root the grid shows, given the remembered tone and form. */
export function chosen_variant(rows, root, { c, m }) {
  if (!c && !m) return root[0];
  const find = (ok) => root.find((n) => ok(rows[n]));
  return (
    find((r) => r[TONE] === c && r[FORM] === m) ??
    find((r) => r[TONE] === c && r[FORM] === '') ??
    find((r) => r[TONE] === '' && r[FORM] === m) ??
    root[0]
  );
}

export const SEARCH_LIMIT = 240;

/** The query as searched: trimmed, lower-case, one colon off each end. */
export function search_query(text) {
  let q = text.trim().toLowerCase();
  if (q.startsWith(':')) q = q.slice(1);
  if (q.endsWith(':')) q = q.slice(0, -1);
  return q;
}

/** Roots whose first row's name or shortcode holds the query, in table order. */
export function search_roots(table, query) {
  const code = query.replace(/\s/g, '_');
  const found = [];
  for (const category of table.categories) {
    for (const root of category.roots) {
      const row = table.rows[root[0]];
      if (row[2].toLowerCase().includes(query) || row[1].includes(code)) {
        found.push(root);
        if (found.length === SEARCH_LIMIT) return found;
      }
    }
  }
  return found;
}

let table_promise = null;

/** The emoji table, loaded once per page. */
export function load_emoji_table() {
  table_promise ??= import('./table.js').then((m) => ({ rows: m.ROWS, categories: m.CATEGORIES }));
  return table_promise;
}
