import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import {
  active_unread,
  background_notifications,
  create_auto_away,
  message_notification,
  request_notification,
  shown_unread,
} from '../../src/screens/chat-list/notify.js';

const CHATS = [
  { chat: 'd', kind: 'direct', nickname: '', profile_name: 'Ann Lee', unread: 2 },
  { chat: 'n', kind: 'direct', nickname: 'Annie', profile_name: 'Ann', unread: 1 },
  { chat: 'g', kind: 'group', title: 'Team', unread: 5 },
];
const ctx = (over = {}) => ({
  prefs: { notify: true, notifyText: true, notifySound: true, ...(over.prefs ?? {}) },
  dnd: false,
  focused: false,
  open_id: null,
  chats: CHATS,
  is_muted: (chat) => chat === 'muted',
  ...over,
  ...(over.prefs ? { prefs: { notify: true, notifyText: true, notifySound: true, ...over.prefs } } : {}),
});
const msg = (chat, body = 'hi **there**') => ({ chat, from: 'ann.chat.example', body });

describe('message notifications', () => {
  test.each([
    ['direct chat by published name', ctx(), msg('d'), { title: 'Ann Lee', body: 'hi there' }],
    ['nickname first', ctx(), msg('n'), { title: 'Annie' }],
    ['group: name in title', ctx(), msg('g'), { title: 'ann in Team' }],
    ['unknown chat: the handle name part', ctx(), msg('x'), { title: 'ann' }],
    ['text off', ctx({ prefs: { notifyText: false } }), msg('d'), { body: 'New message' }],
    ['sound off is silent', ctx({ prefs: { notifySound: false } }), msg('d'), { silent: true }],
    ['open chat without focus still notifies', ctx({ open_id: 'd' }), msg('d'), { chat: 'd', account: null }],
    ['open chat with focus: none', ctx({ open_id: 'd', focused: true }), msg('d'), null],
    ['another chat with focus notifies', ctx({ open_id: 'g', focused: true }), msg('d'), { title: 'Ann Lee' }],
    ['muted: none', ctx(), msg('muted'), null],
    ['do not disturb: none', ctx({ dnd: true }), msg('d'), null],
    ['notifications off: none', ctx({ prefs: { notify: false } }), msg('d'), null],
  ])('%s', (_n, c, m, want) => {
    const got = message_notification(c, m);
    if (want === null) expect(got).toBe(null);
    else expect(got).toMatchObject(want);
  });

  test('the body is flattened, then cut at 200 code units, never inside an emoji', () => {
    const body = `**${'x'.repeat(199)}\u{1F642}tail**`;
    const got = message_notification(ctx(), msg('d', body));
    expect(got.body).toBe('x'.repeat(199));
    expect(message_notification(ctx(), msg('d', `${'y'.repeat(198)}\u{1F642}`)).body).toBe(`${'y'.repeat(198)}\u{1F642}`);
  });

  test('contact requests: only without focus; mutes do not apply', () => {
    expect(request_notification(ctx(), { handle: 'bob.example' })).toEqual({ title: '@bob.example', body: 'Wants to add you', chat: null, account: null, silent: false });
    expect(request_notification(ctx({ focused: true }), { handle: 'b' })).toBe(null);
    expect(request_notification(ctx({ dnd: true }), { handle: 'b' })).toBe(null);
  });
});

describe('another account', () => {
  test('its messages, requests and rings in order; mutes shared; text off keeps full sentences', () => {
    const updates = [
      { kind: 'message', chat: 'c1', from: 'ann.example', body: '*hi*' },
      { kind: 'typing', chat: 'c1' },
      { kind: 'message', chat: 'muted', from: 'ann.example', body: 'hush' },
      { kind: 'contact-request', handle: 'bob.example' },
      { kind: 'call', chat: 'c2', state: 'ringing' },
      { kind: 'call', chat: 'c2', state: 'ended' },
    ];
    const got = background_notifications(ctx({ prefs: { notifyText: false } }), { index: 1, handle: 'kat.example', updates });
    expect(got).toEqual([
      { title: 'ann, to @kat.example', body: 'New message', chat: null, account: 'kat.example', silent: false },
      { title: '@kat.example', body: '@bob.example wants to add you. Switch to this account to answer.', chat: null, account: 'kat.example', silent: false },
      { title: '@kat.example', body: 'Incoming call. Switch to this account to answer.', chat: null, account: 'kat.example', silent: false },
    ]);
    expect(background_notifications(ctx({ dnd: true }), { handle: 'k', updates })).toEqual([]);
    expect(background_notifications(ctx(), { handle: 'k', updates: 'junk' })).toEqual([]);
  });
});

describe('unread counts', () => {
  test('the open chat counts 0 only while the window has the focus; muted chats count', () => {
    const chats = [...CHATS, { chat: 'muted', unread: 4 }, { chat: 'bad', unread: -3 }, { chat: 'none' }];
    expect(active_unread(chats, 'd', true)).toBe(1 + 5 + 4);
    expect(active_unread(chats, 'd', false)).toBe(2 + 1 + 5 + 4);
    expect(shown_unread(CHATS[0], 'g', true)).toBe(2);
  });
});

describe('auto-away with a fake clock', () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  test('after 300 s without activity, noticed at the 30 s check, then back on activity', async () => {
    const sets = [];
    let presence = { state: 'available', status: 'here' };
    const away = create_auto_away({ presence: () => presence, set_presence: async (...a) => sets.push(a) });
    vi.advanceTimersByTime(300000);
    await Promise.resolve();
    expect(sets).toEqual([]); // 300 s is not more than 300 s
    vi.advanceTimersByTime(30000);
    await Promise.resolve();
    expect(sets).toEqual([['away', 'here', true]]);
    vi.advanceTimersByTime(60000);
    await Promise.resolve();
    expect(sets.length).toBe(1);
    away.activity();
    await Promise.resolve();
    expect(sets.at(-1)).toEqual(['available', 'here', true]);
    away.activity();
    await Promise.resolve();
    expect(sets.length).toBe(2);
    away.stop();
  });

  test.each(['away', 'busy', 'offline'])('a chosen %s is never changed', async (state) => {
    const sets = [];
    const away = create_auto_away({ presence: () => ({ state, status: '' }), set_presence: async (...a) => sets.push(a) });
    vi.advanceTimersByTime(400000);
    await Promise.resolve();
    expect(sets).toEqual([]);
    away.stop();
  });

  test('a failed "away" is tried again at the next check', async () => {
    let n = 0;
    const away = create_auto_away({
      presence: () => ({ state: 'online', status: '' }),
      set_presence: async () => {
        n += 1;
        if (n === 1) throw 'offline';
      },
    });
    await vi.advanceTimersByTimeAsync(330000);
    expect(n).toBe(1);
    expect(away.marked()).toBe(false);
    await vi.advanceTimersByTimeAsync(30000);
    expect(n).toBe(2);
    expect(away.marked()).toBe(true);
    away.stop();
  });
});
