import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { framework } from '../../src/bridge/invoke.js';
import { added_line, device_name, is_link_code, remove_question } from '../../src/screens/devices/devices.js';
import {
  GROUP_PICTURE_LIMIT,
  TOO_BIG,
  UNREADABLE,
  WRONG_TYPE,
  scaled_size,
  shrink_group_picture,
} from '../../src/screens/conversation/group_picture.js';
import {
  add_note,
  addable_contacts,
  can_add_people,
  devices_text,
  leave_question,
  member_label,
  meta_change,
  people_heading,
  recreate_note,
} from '../../src/screens/conversation/group_info.js';
import { matching_contacts, picked_hint, picked_members, search_key } from '../../src/screens/chat-list/new_group.js';
import { candidate_text, report_args, report_candidates, report_summary, reported_person } from '../../src/screens/conversation/report.js';

// A file as the picture rules see it: a type and a size.
const file = (type, size) => ({ type, size });

// A codec that records each encoding asked for and answers with a blob of
// the size `size_of` gives (null: the web view can't encode that type and
// hands back a PNG instead).
function fake_codec(width, height, size_of) {
  const asked = [];
  return {
    asked,
    released: 0,
    decode: async (f) => ({ f }),
    size: () => [width, height],
    encode(_image, w, h, type, quality) {
      asked.push([w, h, type, quality]);
      const size = size_of(w, h, type, quality);
      return size === null ? { type: 'image/png', size: 10 } : { type, size };
    },
    release() {
      this.released += 1;
    },
  };
}
const to_base64 = async (blob) => `b64:${blob.type}:${blob.size}`;

describe('shrink_group_picture', () => {
  test.each([
    [4000, 3000, 512, [512, 384]],
    [3000, 4000, 512, [384, 512]],
    [300, 200, 512, [300, 200]], // never enlarged
    [1001, 333, 384, [384, 128]],
    [999, 1, 192, [192, 1]],
    [640, 640, 256, [256, 256]],
  ])('%i × %i at %i → %j', (w, h, side, want) => {
    expect(scaled_size(w, h, side)).toEqual(want);
  });

  test('only the four picture types pass', async () => {
    for (const type of ['image/svg+xml', 'image/bmp', '', undefined]) expect(await shrink_group_picture(file(type, 10), fake_codec(1, 1, () => 1), to_base64)).toBe(WRONG_TYPE);
    expect(await shrink_group_picture(null)).toBe(WRONG_TYPE);
  });

  test('at the limit the file goes as it is, with its type', async () => {
    const codec = fake_codec(4000, 3000, () => 1);
    for (const type of ['image/png', 'image/jpeg', 'image/webp', 'image/gif']) {
      expect(await shrink_group_picture(file(type, GROUP_PICTURE_LIMIT), codec, to_base64)).toEqual({ mime: type, data: `b64:${type}:${GROUP_PICTURE_LIMIT}` });
    }
    expect(codec.asked).toEqual([]);
  });

  test('a 300,000-byte PNG is drawn at 512 px first, as WebP at 0.85', async () => {
    const codec = fake_codec(1200, 800, () => 90000);
    expect(await shrink_group_picture(file('image/png', 300000), codec, to_base64)).toEqual({ mime: 'image/webp', data: 'b64:image/webp:90000' });
    expect(codec.asked).toEqual([[512, 341, 'image/webp', 0.85]]);
    expect(codec.released).toBe(1);
  });

  test('sides outside, encodings inside; a result of another type never counts', async () => {
    // No WebP in this web view; JPEG fits only at 256 px and 0.7.
    const codec = fake_codec(2000, 1000, (w, _h, type, q) => (type === 'image/webp' ? null : w <= 256 && q === 0.7 ? 200000 : 300000));
    expect(await shrink_group_picture(file('image/jpeg', 900000), codec, to_base64)).toEqual({ mime: 'image/jpeg', data: 'b64:image/jpeg:200000' });
    const order = codec.asked.map(([w, h, t, q]) => `${w}x${h} ${t.slice(6)} ${q}`);
    expect(order).toEqual([
      '512x256 webp 0.85', '512x256 jpeg 0.85', '512x256 webp 0.7', '512x256 jpeg 0.7',
      '384x192 webp 0.85', '384x192 jpeg 0.85', '384x192 webp 0.7', '384x192 jpeg 0.7',
      '256x128 webp 0.85', '256x128 jpeg 0.85', '256x128 webp 0.7', '256x128 jpeg 0.7',
    ]);
  });

  test('nothing fits: sixteen tries, then the error; an undecodable file says so', async () => {
    const codec = fake_codec(5000, 5000, () => GROUP_PICTURE_LIMIT + 1);
    expect(await shrink_group_picture(file('image/gif', 5000000), codec, to_base64)).toBe(TOO_BIG);
    expect(codec.asked.length).toBe(16);
    expect(codec.asked.at(-1)).toEqual([192, 192, 'image/jpeg', 0.7]);
    expect(codec.released).toBe(1);
    const broken = { ...fake_codec(1, 1, () => 1), decode: async () => { throw new Error('bad'); } };
    expect(await shrink_group_picture(file('image/png', 400000), broken, to_base64)).toBe(UNREADABLE);
    const throwing = { ...fake_codec(800, 800, () => 1), encode: () => { throw new Error('no canvas'); } };
    expect(await shrink_group_picture(file('image/png', 400000), throwing, to_base64)).toBe(TOO_BIG);
  });
});

const contact = (handle) => ({ chat: `d:gv:${handle.split('.')[0]}`, handle, title: handle });

describe('new group', () => {
  const list = ['ann.chat.example', 'bob.other.example', 'cyd.chat.example'].map(contact);
  test.each([
    ['', 3],
    ['   ', 3],
    ['@CHAT', 2],
    ['  @Bob ', 1],
    ['@@bob', 0], // one leading at sign only
    ['example', 3],
    ['zed', 0],
  ])('search %j lists %i', (search, n) => {
    expect(matching_contacts(list, search).length).toBe(n);
  });

  test('search key, hint and members', () => {
    expect(search_key(' @Ann.Chat ')).toBe('ann.chat');
    expect(picked_hint(0)).toBe('Pick at least one contact. A group has up to 25. You can add contacts later; anyone can ask you to add theirs.');
    expect(picked_hint(1)).toMatch(/^2 people, counting you\. A group has up to 25\./);
    expect(picked_hint(24)).toMatch(/^25 people, counting you\./);
    // In the list's order, whatever the order of picking; hidden ones too.
    expect(picked_members(list, new Set(['d:gv:cyd', 'd:gv:ann']))).toEqual(['gv:ann', 'gv:cyd']);
  });
});

describe('group info', () => {
  const chat = { chat: 'g1', kind: 'group', title: 'Ropes', topic: 'knots' };
  test.each([
    [chat, 'Ropes', 'knots', null],
    [chat, '  Ropes ', ' knots\n', null],
    [chat, 'Ropes', 'bends', { name: null, topic: 'bends' }],
    [chat, ' Lines ', 'knots', { name: 'Lines', topic: null }],
    [chat, 'Lines', '', { name: 'Lines', topic: '' }],
    [{ ...chat, title: 'Group chat', topic: undefined }, '', '', null],
    [{ ...chat, title: 'Group chat', topic: undefined }, 'Group chat', '', { name: 'Group chat', topic: null }],
  ])('meta change of %j with %j / %j', (c, name, topic, want) => {
    expect(meta_change(c, name, topic)).toEqual(want);
  });

  test('counts and limits', () => {
    const members = (n) => Array.from({ length: n }, (_, i) => ({ id: `gv:${i}` }));
    expect(can_add_people(members(24))).toBe(true);
    expect(can_add_people(members(25))).toBe(false);
    expect([people_heading(1), people_heading(2), devices_text(1), devices_text(3)]).toEqual(['1 person', '2 people', '1 device', '3 devices']);
  });

  test('who can be added, and the notes', () => {
    const contacts = ['ann.a', 'bob.b', 'cyd.c'].map(contact);
    expect(addable_contacts(contacts, [{ id: 'gv:bob' }, { id: 'gv:me' }]).map((c) => c.handle)).toEqual(['ann.a', 'cyd.c']);
    expect(add_note('added', 'ann.a')).toBe('Added @ann.a.');
    expect(add_note('requested', 'ann.a')).toBe('Asked the admins to add @ann.a. You add them once one approves.');
    expect(recreate_note([])).toBe('Re-created with everyone.');
    expect(recreate_note(['@x.a', '@y.b'])).toBe("Re-created. @x.a, @y.b aren't your contacts: someone who knows them can add them, and you approve.");
    expect(leave_question(true, 1)).toBe("Leave this group? You stop getting its messages. You're its only admin, so the longest-standing member becomes admin.");
    expect(leave_question(true, 2)).toBe('Leave this group? You stop getting its messages.');
    expect(leave_question(false, 1)).toBe('Leave this group? You stop getting its messages.');
    expect(member_label({ me: true, handle: 'kat.chat.example' })).toEqual({ name: 'You', domain: '' });
    expect(member_label({ handle: 'ann.chat.example' })).toEqual({ name: 'ann', domain: 'chat.example' });
  });
});

describe('report', () => {
  const chat = { chat: 'c-ann', kind: 'direct', peer: 'gv:ann', handle: 'ann.chat.example' };
  const msg = (id, from, over = {}) => ({ id, from, from_handle: from === 'gv:ann' ? 'ann.chat.example' : 'cyd.chat.example', reportable: true, body: id, ts: 0, ...over });

  test('the person and the candidates', () => {
    expect(reported_person(chat, null)).toEqual({ id: 'gv:ann', handle: 'ann.chat.example' });
    expect(reported_person({ ...chat, kind: 'group', peer: undefined, handle: undefined }, msg('m1', 'gv:cyd'))).toEqual({ id: 'gv:cyd', handle: 'cyd.chat.example' });
    const many = Array.from({ length: 40 }, (_, i) => msg(`m${i}`, i % 2 ? 'gv:ann' : 'gv:cyd', { reportable: i !== 39 }));
    const got = report_candidates(many, { id: 'gv:ann' });
    expect(got.length).toBe(19); // 20 from Ann, the last one not reportable
    expect(report_candidates([...many, ...many.map((m) => ({ ...m, id: `n${m.id}`, reportable: true }))], { id: 'gv:ann' }).length).toBe(30);
  });

  test('texts and arguments', () => {
    expect(candidate_text({ body: 'look', files: [{ name: 'a.png' }, { name: 'b.pdf' }] })).toBe('look 📎 a.png, 📎 b.pdf');
    expect(candidate_text({ body: '', files: [{ name: 'a.png' }] })).toBe('📎 a.png');
    expect(report_summary(0, false)).toBe('Sharing no messages, only the reason, with your server only.');
    expect(report_summary(1, true)).toBe('Sharing 1 message, with your server and theirs.');
    expect(report_summary(3, false)).toBe('Sharing 3 messages, with your server only.');
    const person = { id: 'gv:ann' };
    expect(report_args(chat, person, [], ' spam ', false, true)).toEqual(['c-ann', [], ' spam ', false, true, 'gv:ann']);
    expect(report_args(chat, person, ['m1'], 'spam', true, false)).toEqual(['c-ann', ['m1'], 'spam', true, false, null]);
    expect(report_args({ ...chat, kind: 'group' }, person, ['m1'], 'spam', false, true)).toEqual(['c-ann', ['m1'], 'spam', false, false, null]);
  });
});

describe('devices', () => {
  test.each([
    ['', 'New device'],
    ['   ', 'New device'],
    ['  Laptop ', 'Laptop'],
  ])('name %j → %j', (typed, want) => expect(device_name(typed)).toBe(want));

  test('texts and link codes', () => {
    expect(remove_question('Laptop')).toBe('Remove Laptop? It will be signed out and removed from all your chats.');
    expect(added_line('New device')).toBe('Added New device. It joins your chats over the next few seconds.');
    expect([is_link_code('link-abc'), is_link_code('gv:abc'), is_link_code(' link-abc'), is_link_code(null)]).toEqual([true, false, false, false]);
  });
});

describe('the shell dialog', () => {
  let calls;
  let answer;
  beforeEach(() => {
    calls = [];
    globalThis.__LORVANE__ = {
      invoke: (cmd, args) => {
        calls.push([cmd, args]);
        return Promise.resolve(answer);
      },
      listen: () => Promise.resolve(() => {}),
    };
  });
  afterEach(() => delete globalThis.__LORVANE__);

  test('confirm asks for OK and Cancel and answers true only for OK', async () => {
    answer = true;
    expect(await framework.confirm('Remove Laptop?')).toBe(true);
    answer = false;
    expect(await framework.confirm('Remove Laptop?', 'Devices')).toBe(false);
    answer = 'yes';
    expect(await framework.confirm('x')).toBe(false);
    expect(calls[0]).toEqual(['plugin:dialog|message', { message: 'Remove Laptop?', title: 'Lorvane', kind: 'warning', buttons: 'OkCancel' }]);
    expect(calls[1][1].title).toBe('Devices');
    await framework.message('Saved', 'Lorvane', 'info');
    expect(calls.at(-1)).toEqual(['plugin:dialog|message', { message: 'Saved', title: 'Lorvane', kind: 'info' }]);
  });
});
