import { describe, expect, test } from 'vitest';
import {
  default_prefs,
  font_variables,
  is_muted_in,
  mute_in,
  muted_until_in,
  parse_prefs,
  unmute_in,
} from '../../src/shared/prefs_repair.js';

const NOW = 1_800_000_000_000;
const load = (stored) => parse_prefs(stored === undefined ? null : JSON.stringify(stored), NOW);

describe('loading preferences', () => {
  test.each([
    ['nothing stored', null],
    ['text that is not JSON', '{"font": '],
    ['a list', '[1,2]'],
    ['a number', '5'],
    ['null', 'null'],
  ])('%s gives the defaults', (_, text) => {
    expect(parse_prefs(text, NOW)).toEqual(default_prefs());
  });

  test('an unknown font becomes the default and the other fields keep their values', () => {
    const p = load({ font: 'Comic Sans', mono: 'JetBrains Mono', nerds: true, previews: false });
    expect(p.font).toBe('Host Grotesk');
    expect(p.mono).toBe('JetBrains Mono');
    expect(p.nerds).toBe(true);
    expect(p.previews).toBe(false);
  });

  test('members unknown to this version are kept for the next save', () => {
    expect(load({ future: { x: 1 } }).future).toEqual({ x: 1 });
  });

  test.each([
    ['muted', 'all', []],
    ['muted', null, []],
    ['mutedUntil', [1], {}],
    ['mutedUntil', null, {}],
    ['notifySound', 'yes', true],
    ['mic', 3, ''],
    ['speaker', null, ''],
    ['volumes', [], {}],
    ['mono', 'Courier', 'Commit Mono'],
  ])('%s stored as %j is repaired to %j', (field, stored, repaired) => {
    expect(load({ [field]: stored })[field]).toEqual(repaired);
  });

  test('expired and malformed mute times are dropped', () => {
    const p = load({ mutedUntil: { a: NOW + 1000, b: NOW - 1, c: NOW, d: 'soon', e: null } });
    expect(p.mutedUntil).toEqual({ a: NOW + 1000 });
  });

  test('volumes keep 0 to 2 and drop the rest', () => {
    const p = load({ volumes: { a: 0, b: 2, c: 2.5, d: '1', e: -0.1, f: 1.25 } });
    expect(p.volumes).toEqual({ a: 0, b: 2, f: 1.25 });
  });

  test('a stored "__proto__" member is dropped, never taken as a prototype', () => {
    const p = parse_prefs('{"volumes": {"__proto__": 1, "a": 1}, "__proto__": {"polluted": true}}', NOW);
    expect(p.volumes).toEqual({ a: 1 });
    expect(Object.hasOwn(p, '__proto__')).toBe(false);
    expect(Object.assign({}, p).polluted).toBeUndefined();
    expect(Object.getPrototypeOf(p.volumes)).toBe(Object.prototype);
    expect({}.polluted).toBeUndefined();
    expect(p.polluted).toBeUndefined();
  });

  test('defaults are fresh copies', () => {
    const a = default_prefs();
    a.muted.push('x');
    expect(default_prefs().muted).toEqual([]);
  });
});

describe('muting', () => {
  test('muting for an hour a chat muted without end leaves only the hour', () => {
    const p = default_prefs();
    mute_in(p, 'c1');
    expect(is_muted_in(p, 'c1', NOW)).toBe(true);
    mute_in(p, 'c1', 3_600_000, NOW);
    expect(p.muted).toEqual([]);
    expect(muted_until_in(p, 'c1', NOW)).toBe(NOW + 3_600_000);
    expect(is_muted_in(p, 'c1', NOW + 3_600_001)).toBe(false);
  });

  test('unmuting removes both forms', () => {
    const p = default_prefs();
    p.muted.push('c1');
    p.mutedUntil.c1 = NOW + 5;
    unmute_in(p, 'c1');
    expect(p.muted).toEqual([]);
    expect(p.mutedUntil).toEqual({});
    expect(is_muted_in(p, 'c1', NOW)).toBe(false);
    expect(muted_until_in(p, 'c1', NOW)).toBeNull();
  });
});

test.each([
  ['Inter', 'IBM Plex Mono', "'Inter', 'Helvetica Neue', Helvetica, Arial, sans-serif", "'IBM Plex Mono', ui-monospace, 'SF Mono', Menlo, monospace"],
  ['System', 'System', 'system-ui, sans-serif', "ui-monospace, 'SF Mono', Menlo, monospace"],
])('font variables for %s and %s', (font, mono, sans, monoVar) => {
  expect(font_variables(font, mono)).toEqual({ '--font-sans': sans, '--font-mono': monoVar });
});
