import { ChatList, route_updates } from '../../src/screens/chat-list/chat_list.svelte.js';
import { describe, expect, test, vi } from 'vitest';
import { chat_preview_text, chat_row_view, contact_chats, shown_chats } from '../../src/screens/chat-list/chat_list.js';

const chat = (over) => ({ chat: 'c', kind: 'direct', title: 't', state: 'contact', chat_ready: true, ...over });

describe('chat_preview_text', () => {
  test.each([
    [{ state: 'pending-in', last: { ts: 1, body: 'x' } }, 'Wants to add you'],
    [{ state: 'pending-out' }, 'Request sent'],
    [{ state: 'blocked' }, 'Blocked'],
    [{ chat_ready: false }, 'Setting up encryption…'],
    [{ chat_ready: false, last: { ts: 1, body: 'old' } }, 'old'],
    [{ stuck: true }, "Can't change members: re-create it"],
    [{ stuck: true, left: true }, 'Say hi'],
    [{ receipt_question: true }, 'Asked for read receipts'],
    [{ last: { add_who: 'z.example', outgoing: true } }, 'You asked to add @z.example'],
    [{ last: { add_who: 'z.example', from_handle: 'y.example' } }, '@y.example asked to add @z.example'],
    [{ last: { body: 'x', deleted: true, outgoing: true } }, 'You: Message deleted'],
    [{ last: { body: 'x', unsupported: true } }, 'Unsupported message'],
    [{ last: { body: '**joined**', system: true } }, 'joined'],
    [{ kind: 'group', last: { body: '> a\nb', from_handle: 'cy.chat.example' } }, 'cy: a b'],
    [{ kind: 'group' }, 'No messages yet'],
    [{}, 'Say hi'],
  ])('%j', (over, want) => {
    expect(chat_preview_text(chat(over))).toBe(want);
  });
});

describe('a row of the list', () => {
  const NO_CALL = { call: null, ongoing: [] };
  const PIC = 'data:image/png;base64,AAAA';
  const view = (over, ctx = {}) =>
    chat_row_view(chat(over), { open_id: null, focused: true, call: NO_CALL, muted: () => false, picture: () => null, ...ctx });

  test.each([
    ['a handle splits into name and dimmed domain', { handle: 'ann.chat.example' }, {}, { name: 'ann', domain: '.chat.example' }],
    ['a nickname has no domain', { handle: 'ann.chat.example', nickname: 'Annie' }, {}, { name: 'Annie', domain: '' }],
    ['no last message: no time, the empty preview', {}, {}, { time: '', preview: 'Say hi', plain: 'Say hi' }],
    ['unread counts, capped', { unread: 1200 }, {}, { unread: 1200, badge: '999+', muted: false }],
    ['a muted chat with unread', { unread: 2 }, { muted: (c) => c === 'c' }, { badge: '2', muted: true }],
    ['the open chat of a focused window shows no count', { unread: 2 }, { open_id: 'c' }, { open: true, unread: 0, badge: '' }],
    ['the open chat of an unfocused window keeps it', { unread: 2 }, { open_id: 'c', focused: false }, { open: true, unread: 2 }],
    ['the call of this chat', {}, { call: { call: { chat: 'c' }, ongoing: [] } }, { call: true, preview: 'In a call' }],
    ['a call going on elsewhere in the chat', {}, { call: { call: null, ongoing: [{ chat: 'c' }] } }, { call: true, preview: 'Say hi' }],
    ['a request to add', { state: 'pending-in' }, {}, { away: true, preview: 'Wants to add you' }],
    ['emoji take the images', { last: { ts: 1, body: 'hi \u{1F642}' } }, {}, { plain: null, preview: 'hi \u{1F642}' }],
    ['a long text takes its chunks', { last: { ts: 1, body: 'x'.repeat(201) } }, {}, { plain: null }],
  ])('%s', (_, over, ctx, want) => {
    expect(view(over, ctx)).toMatchObject(want);
  });

  test.each([
    ['an initial on its colour', { handle: 'ann.chat.example' }, () => null, { picture: null, group: false, initial: 'A', presence: null }],
    ['a group mark', { kind: 'group', title: 'Knots' }, () => null, { picture: null, group: true, initial: '', color: null }],
    ['a loaded picture', { peer: 'gv:ann', has_avatar: true, profile_v: 3 }, (id, v) => (id === 'gv:ann' && v === 3 ? PIC : null), { picture: `url("${PIC}")`, group: false, initial: '', color: null }],
    ['a picture not loaded yet', { peer: 'gv:ann', has_avatar: true }, () => null, { picture: null, initial: 'T' }],
    ['no picture asked for without one', { peer: 'gv:ann', has_avatar: false }, () => PIC, { picture: null }],
    ['a contact online', { presence: { state: 'online' } }, () => null, { presence: { label: 'Online', color: 'var(--color-ok)' } }],
    ['offline shows no dot', { presence: { state: 'offline' } }, () => null, { presence: null }],
    ['a request shows no dot', { state: 'pending-in', presence: { state: 'online' } }, () => null, { presence: null }],
  ])('face: %s', (_, over, picture, want) => {
    const face = view(over, { picture }).avatar;
    expect(face).toMatchObject(want);
    if (!face.group && !face.picture) expect(face.color).toMatch(/^#[0-9a-f]{6}$/);
  });
});

describe('list order', () => {
  const list = [
    chat({ chat: 'old', title: 'b', last: { ts: 10 } }),
    chat({ chat: 'tie', title: 'a', last: { ts: 10 } }),
    chat({ chat: 'none', title: 'c' }),
    chat({ chat: 'new', title: 'z', last: { ts: 99 } }),
    chat({ chat: 'req', title: 'r', state: 'pending-in', last: { ts: 1 } }),
  ];
  test.each([
    ['', ['req', 'new', 'tie', 'old', 'none']],
    ['@A', ['tie']],
    ['  Z ', ['new']],
    ['@', ['req', 'new', 'tie', 'old', 'none']],
  ])('search %j', (search, want) => {
    expect(shown_chats(list, search).map((c) => c.chat)).toEqual(want);
  });

  test('only the title is searched, never the handle or nickname', () => {
    const c = chat({ title: 'Team', handle: 'zed.example', nickname: 'Zed' });
    expect(shown_chats([c], 'zed')).toEqual([]);
  });

  test('contacts are the direct chats in contact state with a handle, by handle', () => {
    const got = contact_chats([
      chat({ chat: '2', handle: 'b.x' }),
      chat({ chat: '1', handle: 'a.x' }),
      chat({ chat: 'g', kind: 'group', handle: 'c.x' }),
      chat({ chat: 'p', state: 'pending-out', handle: 'd.x' }),
      chat({ chat: 'n' }),
    ]);
    expect(got.map((c) => c.chat)).toEqual(['1', '2']);
  });
});

describe('routing of an update batch', () => {
  const m = (chat) => ({ kind: 'message', chat, from: 'ann.chat.example', body: 'hi' });
  test.each([
    ['typing alone', [{ kind: 'typing', chat: 'a', on: true }], { reload_list: false }],
    ['empty or garbage', [null, 7], { reload_list: false }],
    ['a message in the open chat', [m('a')], { reload_list: true, reload_open: true, messages: [m('a')] }],
    ['a message elsewhere', [m('b')], { reload_list: true, reload_open: false, messages: [m('b')] }],
    ['sent and chat events reload only the open chat', [{ kind: 'sent', chat: 'b' }, { kind: 'chat-event', chat: 'a' }], { reload_open: true, messages: [] }],
    ['a call elsewhere refreshes the calls', [{ kind: 'call', chat: 'b' }], { calls: true, reload_open: false }],
    ['alerts keep their level, notice by default', [{ kind: 'account-alert', text: 'x', level: 'alarm' }, { kind: 'account-alert', text: 'y' }, { kind: 'account-alert' }],
      { alerts: [{ text: 'x', level: 'alarm' }, { text: 'y', level: 'notice' }] }],
    ['requests and notes', [{ kind: 'contact-request', from: 'bob' }, { kind: 'note', text: 'n' }], { requests: [{ kind: 'contact-request', from: 'bob' }], notes: ['n'] }],
    ['typing beside a message still routes', [{ kind: 'typing', chat: 'a' }, m('b')], { reload_list: true, messages: [m('b')] }],
  ])('%s', (_, batch, want) => {
    expect(route_updates(batch, 'a')).toMatchObject(want);
  });
});

describe('the chat list manager', () => {
  test('reloads keep valid chats, a failure keeps the old list; routing reloads and raises the tick', async () => {
    let answer = [{ chat: 'a', unread: 2 }, null, { chat: 7 }, { chat: 'b', unread: 1, last: { outgoing: true } }];
    let asked = 0;
    const list = new ChatList({
      chats: async () => {
        asked += 1;
        if (answer instanceof Error) throw answer;
        return answer;
      },
    });
    await list.reload();
    expect(list.chats.map((c) => c.chat)).toEqual(['a', 'b']);
    expect(list.unread).toBe(2); // b's newest message is one's own
    answer = new Error('offline');
    await list.reload();
    expect(list.chats.length).toBe(2);
    list.open_id = 'a';
    list.focused = true;
    expect(list.unread).toBe(0);
    expect(list.open_chat.chat).toBe('a');
    const tick = list.history_tick;
    answer = [{ chat: 'a' }];
    list.take([{ kind: 'typing', chat: 'a' }]);
    expect([list.history_tick, asked]).toEqual([tick, 2]);
    list.take([{ kind: 'message', chat: 'a' }]);
    expect([list.history_tick, asked]).toEqual([tick + 1, 3]);
  });
});

describe('typing in the chat list manager', () => {
  test('a start keeps the sender 10 s unless renewed; a stop or a message drops it', () => {
    vi.useFakeTimers();
    try {
      const list = new ChatList({ chats: async () => [] });
      list.take([{ kind: 'typing', chat: 'a', from: 'ann', on: true }, { kind: 'typing', chat: 'a', from: 'bob', on: true }]);
      expect(list.typers('a')).toEqual(['ann', 'bob']);
      vi.advanceTimersByTime(9000);
      list.take([{ kind: 'typing', chat: 'a', from: 'ann', on: true }]);
      vi.advanceTimersByTime(1500);
      expect(list.typers('a')).toEqual(['ann']); // bob's 10 s ran out
      list.take([{ kind: 'message', chat: 'a', from: 'ann', body: 'x' }]);
      expect(list.typers('a')).toEqual([]);
      list.take([{ kind: 'typing', chat: 'b', from: 'cy', on: true }, { kind: 'typing', chat: 'b', from: 'cy', on: false }]);
      expect([list.typers('b'), list.typing]).toEqual([[], {}]);
      list.stop();
    } finally {
      vi.useRealTimers();
    }
  });
});
