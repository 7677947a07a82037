import { describe, expect, test } from 'vitest';
import * as R from '../../src/bridge/readers.js';

// Replies as a hostile or broken native side could give them.
const JUNK = [undefined, null, 0, 'x', [], true, { kind: 7 }];

describe('reply readers', () => {
  test.each([
    ['read_me', [{ id: 'gv:a', handle: 'kat.x' }], { id: 'gv:a', handle: 'kat.x' }, null],
    ['read_chats', [[{ chat: 'd:a' }, null, { chat: 3 }, 'x']], [{ chat: 'd:a' }], null],
    ['read_link', [{ code: 'link-1', qr: 7 }, 'kat.x'], { code: 'link-1', qr: '', handle: 'kat.x' }, null],
    ['read_presence', [{ state: 'away', status: 5 }], { state: 'away', status: '' }, null],
    ['read_call_settings', [{ direct: true, relay: false }], { direct: true, relay: false }, { direct: false, relay: null }],
    ['read_verify_qr', [{ qr: '<svg/>', text: 'gv:me' }], { qr: '<svg/>', text: 'gv:me' }, { qr: '', text: '' }],
    ['read_invite_code', [{ code: 'inv' }], 'inv', ''],
    ['read_members', [[{ id: 'gv:a' }, { id: 1 }, null]], [{ id: 'gv:a' }], []],
    ['read_level', [0.5], 0.5, 0],
    ['read_text', ['hello'], 'hello', ''],
    ['read_text_or_null', ['hello'], 'hello', null],
    ['read_chat_ref', [{ chat: 'g:t' }], 'g:t', null],
    ['read_background', [{ index: 1, handle: 'ann.x', updates: [{ kind: 'message' }, 3] }], { index: 1, handle: 'ann.x', updates: [{ kind: 'message' }] }, null],
    ['read_version_start', [{ updated: true, version: '0.1.1-rc.5' }], { updated: true, version: '0.1.1-rc.5' }, { updated: false, version: null }],
  ])('%s: a good reply normalised, junk to its fallback', (name, args, want, fallback) => {
    const read = R[name];
    expect(read(...args)).toEqual(want);
    for (const j of JUNK) {
      const got = read(j);
      // A text is itself a chat reference; every other junk gets the fallback.
      if (name === 'read_chat_ref' && typeof j === 'string') expect(got).toBe(j);
      else if ((name === 'read_text' || name === 'read_text_or_null' || name === 'read_invite_code') && typeof j === 'string') expect(got).toBe(j);
      // An empty list is a list of no chats; any object is a link without its parts.
      else if (name === 'read_chats' && Array.isArray(j)) expect(got).toEqual([]);
      else if (name === 'read_link' && j && typeof j === 'object' && !Array.isArray(j)) expect(got).toEqual({ code: '', qr: '', handle: '' });
      else expect(got, JSON.stringify(j)).toEqual(fallback);
    }
  });

  test('accounts: each row with its me (null without a handle) and its storage as text', () => {
    expect(R.read_accounts([{ index: 0, me: { handle: 'a.x' }, storage: 'plain' }, { index: 1, me: { id: 'gv:b' } }, null])).toEqual([
      { index: 0, me: { handle: 'a.x' }, storage: 'plain' },
      { index: 1, me: null, storage: '' },
    ]);
    expect(R.read_accounts('x')).toEqual([]);
  });

  test('an update keeps its members, typed, and reads its level, link and topic', () => {
    const u = R.read_update({ kind: 'account-alert', level: 'alarm', text: 'Hi.', open: 'settings', topic: 'history', extra: 1 });
    expect(u).toEqual({ kind: 'account-alert', level: 'alarm', text: 'Hi.', open: 'settings', topic: 'history', extra: 1, chat: null, from: null });
    expect(R.read_update({ kind: 'account-alert', level: 'loud', open: 'elsewhere', text: 3 })).toMatchObject({ level: 'notice', open: '', text: '' });
    for (const j of JUNK) expect(R.read_update(j)).toBe(null);
  });
});
