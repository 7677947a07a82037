import { describe, expect, test } from 'vitest';
import { chat_preview_text, contact_chats, shown_chats } from '../../src/screens/chat_list.js';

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
