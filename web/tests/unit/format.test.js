import { describe, expect, test } from 'vitest';
import { days_ago, format_clock, format_day, format_list_time, same_day, server_address, server_host, split_handle } from '../../src/shared/format.js';
import { PALETTE, avatar_color, avatar_initial, create_avatar_cache, is_picture_url } from '../../src/shared/avatar.js';

// The tests run in UTC (vite.config.js), in the en-US locale.
const L = 'en-US';
const NOW = Date.UTC(2026, 11, 15, 14, 30); // Tuesday 15 December 2026, 14:30
const at = (y, m, d, h = 12, min = 0) => Date.UTC(y, m - 1, d, h, min) / 1000;

test.each([
  ['kat.chat.example', { name: 'kat', domain: 'chat.example' }],
  ['kat', { name: 'kat', domain: '' }],
  ['.x', { name: '', domain: 'x' }],
])('split_handle(%j)', (handle, parts) => {
  expect(split_handle(handle)).toEqual(parts);
});

describe('times', () => {
  test.each([
    ['earlier today', at(2026, 12, 15, 0, 5), '12:05 AM'],
    ['yesterday', at(2026, 12, 14, 23, 59), 'Mon'],
    ['six days ago', at(2026, 12, 9), 'Wed'],
    ['seven days ago', at(2026, 12, 8), 'Dec 8'],
    ['last year', at(2025, 3, 2), 'Mar 2'],
  ])('list time %s', (_, ts, text) => {
    expect(format_list_time(ts, NOW, L)).toBe(text);
  });

  test.each([
    [at(2026, 12, 15, 9), 'Today'],
    [at(2026, 12, 14, 1), 'Yesterday'],
    [at(2026, 12, 13, 1), 'Sunday, December 13'],
  ])('day of %i is %s', (ts, text) => {
    expect(format_day(ts, NOW, L)).toBe(text);
  });

  test('clock has a numeric hour and two-digit minutes', () => {
    expect(format_clock(at(2026, 1, 1, 9, 7), L)).toBe('9:07 AM');
  });

  test('same_day compares calendar days, not 24-hour spans', () => {
    expect(same_day(at(2026, 12, 15, 0, 1), at(2026, 12, 15, 23, 59))).toBe(true);
    expect(same_day(at(2026, 12, 14, 23, 59), at(2026, 12, 15, 0, 1))).toBe(false);
    expect(days_ago(at(2026, 12, 14, 23, 59), NOW)).toBe(1);
  });
});

describe('server field', () => {
  test.each([
    ['chat.example', 'https://chat.example', 'chat.example'],
    ['  chat.example  ', 'https://chat.example', 'chat.example'],
    ['HTTPS://Chat.Example/path/x', 'HTTPS://Chat.Example/path/x', 'Chat.Example'],
    ['Http://127.0.0.1:8080/', 'Http://127.0.0.1:8080/', '127.0.0.1:8080'],
    ['', 'https://', 'chat.example'],
    ['https://', 'https://', 'chat.example'],
  ])('%j is sent as %j and shown as %j', (field, address, host) => {
    expect(server_address(field)).toBe(address);
    expect(server_host(field)).toBe(host);
  });
});

describe('avatar', () => {
  test('colour is a palette entry that depends on every character, the at sign included', () => {
    expect(avatar_color('kat.example')).toBe(avatar_color('kat.example'));
    expect(PALETTE).toContain(avatar_color('kat.example'));
    // 7*31 + 'a' = 314; 314 % 8 = 2.
    expect(avatar_color('a')).toBe(PALETTE[2]);
    // Reference for a long handle, computed with arbitrary-precision integers.
    let h = 7n;
    for (const ch of 'someone.with.a.long.handle.example') h = (h * 31n + BigInt(ch.charCodeAt(0))) % 2n ** 32n;
    expect(avatar_color('someone.with.a.long.handle.example')).toBe(PALETTE[Number(h % 8n)]);
  });

  test('initial drops one at sign and is upper case', () => {
    expect(avatar_initial('@kat')).toBe('K');
    expect(avatar_initial('kat')).toBe('K');
    expect(avatar_initial('@@x')).toBe('@');
    expect(avatar_initial('')).toBe('');
  });

  test('only image data URLs count as pictures', () => {
    expect(is_picture_url('data:image/png;base64,AAAA')).toBe(true);
    expect(is_picture_url('javascript:alert(1)')).toBe(false);
    expect(is_picture_url('data:text/html;base64,AAAA')).toBe(false);
    expect(is_picture_url(null)).toBe(false);
  });

  test('the cache asks once per id and version, and asks again after no picture', async () => {
    const asked = [];
    let reply = null;
    const cache = create_avatar_cache((id) => {
      asked.push(id);
      return Promise.resolve(reply);
    });
    expect(await cache.load('gv:a', 1)).toBeNull();
    expect(await cache.load('gv:a', 1)).toBeNull();
    expect(asked).toEqual(['gv:a', 'gv:a']);
    reply = 'data:image/png;base64,AAAA';
    expect(await cache.load('gv:a', 1)).toBe(reply);
    expect(await cache.load('gv:a', 1)).toBe(reply);
    expect(cache.picture('gv:a', 1)).toBe(reply);
    expect(asked).toHaveLength(3);
    await cache.load('gv:a', 2);
    expect(asked).toHaveLength(4);
  });

  test('a failing request counts as no picture', async () => {
    const cache = create_avatar_cache(() => Promise.reject('offline'));
    const warn = console.warn;
    console.warn = () => {};
    expect(await cache.load('gv:a', 0)).toBeNull();
    console.warn = warn;
    expect(cache.picture('gv:a', 0)).toBeNull();
  });
});
