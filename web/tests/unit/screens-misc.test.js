import { shortcut_rows } from '../../src/screens/settings/shortcuts.js';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { display_version } from '../../src/screens/updates/version.js';
import { click_zoom, is_drag, wheel_factor, zoom_label, zoom_to } from '../../src/screens/conversation/zoom.js';
import { create_call_poller } from '../../src/screens/calls/call_poll.js';
import { call_going_text, can_call, short_clock } from '../../src/screens/conversation/chat_terms.js';
import { server_label, stream_age } from '../../src/screens/app/connection.js';
import { picture_type, size_text, video_type, saved_name, file_gone } from '../../src/screens/conversation/files.js';

describe('display_version', () => {
  test.each([
    ['', ''],
    [undefined, ''],
    ['0.1.1-rc.6', 'Alpha-0.1.1-RC6'],
    ['1.2.0', '1.2.0'],
    ['v1.2.0', '1.2.0'],
    [' 1.2.0 ', '1.2.0'],
    ['2.0.0-alpha.3', '2.0.0-alpha.3'],
    ['0.2.0-beta.4', 'Alpha-0.2.0-Beta4'],
    ['1.0.0-RC2', '1.0.0-RC2'],
    ['1.0.0-Beta7', '1.0.0-Beta7'],
    ['1.0.0-rc.2+7', '1.0.0-RC2'],
    ['10.0.1', '10.0.1'],
    ['1.2', '1.2'],
    ['nightly', 'nightly'],
  ])('%j', (v, want) => {
    expect(display_version(v)).toBe(want);
  });
});

describe('files', () => {
  test.each([
    [{ mime: 'image/png', name: 'a.txt' }, 'image/png'],
    [{ mime: 'application/octet-stream', name: 'PHOTO.JPG' }, 'image/jpeg'],
    [{ mime: '', name: 'x.webp' }, 'image/webp'],
    [{ name: 'x.jpeg' }, 'image/jpeg'],
    [{ mime: 'application/pdf', name: 'x.png' }, null],
    [{ mime: 'image/svg+xml', name: 'x.svg' }, null],
    [{ name: 'noext' }, null],
  ])('picture_type %j', (f, want) => {
    expect(picture_type(f)).toBe(want);
  });
  test.each([
    [{ mime: 'video/webm' }, 'video/webm'],
    [{ name: 'clip.MOV' }, 'video/quicktime'],
    [{ name: 'clip.m4v' }, 'video/mp4'],
    [{ name: 'x.avi' }, null],
  ])('video_type %j', (f, want) => {
    expect(video_type(f)).toBe(want);
  });
  test.each([
    [999, '999 bytes'],
    [1000, '1.0 KB'],
    [1500, '1.5 KB'],
    [9999, '10.0 KB'],
    [10000, '10 KB'],
    [15000, '15 KB'],
    [1000000, '1.0 MB'],
    [2500000, '2.5 MB'],
    [10000000, '10 MB'],
    [67108864, '67 MB'],
  ])('size_text %i', (n, want) => {
    expect(size_text(n)).toBe(want);
  });
  test('saved names and gone files', () => {
    expect(saved_name('/home/k/Downloads/a.png')).toBe('a.png');
    expect(saved_name('C:\\Users\\k\\b.pdf')).toBe('b.pdf');
    // By the error's kind, whatever its text says.
    const gone = { kind: 'file.gone', message: 'this file has expired' };
    const worded = 'this file has expired';
    const other = { kind: 'transport.connect', message: "isn't on" };
    expect([file_gone(gone), file_gone(worded), file_gone(other), file_gone(undefined)]).toEqual([true, false, false, false]);
  });
});

describe('zoom', () => {
  test('keys from 1: 1.25, 1.5625, … capped at 8; out at 1 stays with the pan reset', () => {
    let v = { z: 1, x: 0, y: 0 };
    const seen = [];
    for (let i = 0; i < 12; i += 1) {
      v = zoom_to(v, v.z * 1.25);
      seen.push(+v.z.toFixed(4));
    }
    expect(seen.slice(0, 3)).toEqual([1.25, 1.5625, 1.9531]);
    expect(seen.at(-1)).toBe(8);
    expect(zoom_to({ z: 1, x: 5, y: 5 }, 1 / 1.25)).toEqual({ z: 1, x: 0, y: 0 });
  });
  test('zooming about a point keeps that point still', () => {
    const v = zoom_to({ z: 1, x: 0, y: 0 }, 2.5, 100, -40);
    expect(v).toEqual({ z: 2.5, x: 100 - 100 * 2.5, y: -40 + 40 * 2.5 });
    const back = zoom_to(v, 5, 100, -40);
    // the image point under (100, -40) stays: (p - pan) / z is unchanged
    expect((100 - back.x) / back.z).toBeCloseTo((100 - v.x) / v.z);
  });
  test('clicks, drags, wheel and label', () => {
    expect([is_drag(0, 0, 3, 0), is_drag(0, 0, 4, 0), is_drag(0, 0, 3, 3)]).toEqual([false, true, true]);
    expect([click_zoom(1), click_zoom(2.5)]).toEqual([2.5, 1]);
    expect(wheel_factor(-100, 0, false)).toBeCloseTo(Math.exp(0.25));
    expect(wheel_factor(3, 1, true)).toBeCloseTo(Math.exp(-0.48));
    expect([zoom_label(1), zoom_label(2.5), zoom_label(1.5625)]).toEqual(['Fit', '250%', '156%']);
  });
});

describe('call view polling with a fake clock', () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  test('polls every second only while a call or a ring exists; failures keep the view', async () => {
    const replies = [
      { call: null, rings: [{ chat: 'c' }], ongoing: [] },
      'fail',
      { call: { chat: 'c', state: 'active' }, rings: [], ongoing: [] },
      { call: null, rings: [], ongoing: [{ chat: 'g' }] },
    ];
    let asked = 0;
    const views = [];
    const poller = create_call_poller({
      fetch: async () => {
        const r = replies[asked++];
        if (r === 'fail') throw 'offline';
        return r;
      },
      on_view: (v) => views.push(v),
    });
    await poller.refresh();
    expect(poller.view().rings.length).toBe(1);
    for (let i = 0; i < 5; i += 1) {
      await vi.advanceTimersByTimeAsync(1000);
    }
    expect(asked).toBe(4); // ring, failure (view kept, still polling), call, then idle
    expect(poller.view().ongoing).toEqual([{ chat: 'g' }]);
    expect(views.length).toBe(3);
    poller.set({ call: { chat: 'x' } });
    await vi.advanceTimersByTimeAsync(1000);
    expect(asked).toBe(5);
    poller.stop();
  });

  test('a reply equal to the stored view is not handed on; a changed one is', async () => {
    const call = (muted) => ({ call: { chat: 'c', state: 'active', muted, people: ['a'] }, rings: [], ongoing: [] });
    const replies = [call(false), call(false), call(false), call(true), call(true)];
    let asked = 0;
    const views = [];
    const poller = create_call_poller({ fetch: async () => replies[Math.min(asked++, replies.length - 1)], on_view: (v) => views.push(v) });
    await poller.refresh();
    await vi.advanceTimersByTimeAsync(4000);
    expect(asked).toBe(5);
    expect(views.map((v) => v.call.muted)).toEqual([false, true]);
    poller.set(call(true));
    expect(views.length).toBe(2);
    poller.set({ call: null });
    expect(views.at(-1)).toEqual({ call: null, rings: [], ongoing: [] });
    poller.stop();
  });
});

describe('header and footer texts', () => {
  const contacts = [{ handle: 'ann.example', nickname: 'Annie' }, { handle: 'bo.example', profile_name: 'Bo B' }];
  test.each([
    [[], 'Call going on'],
    [['ann.example'], 'Call going on with Annie'],
    [['ann.example', 'bo.example'], 'Call going on with Annie and Bo B'],
    [['cy.example', 'ann.example', 'bo.example'], 'Call going on with cy and 2 others'],
  ])('%j', (people, want) => {
    expect(call_going_text({ people }, contacts)).toBe(want);
  });
  const group = (people, over = {}) => ({ kind: 'group', chat_ready: true, state: 'contact', group: { people }, ...over });
  test.each([
    [group(10), null, true],
    [group(11), null, false],
    [group(2, { left: true }), null, false],
    [{ kind: 'direct', chat_ready: true, state: 'contact' }, null, true],
    [{ kind: 'direct', chat_ready: true, state: 'contact' }, { call: { chat: 'x' } }, false],
    [{ kind: 'direct', chat_ready: false, state: 'contact' }, null, false],
    [{ kind: 'direct', chat_ready: true, state: 'pending-out' }, null, false],
  ])('call button %j', (chat, view, want) => {
    expect(can_call(chat, view)).toBe(want);
  });
  test('footer host, age and short clock', () => {
    expect([server_label('https://chat.example/api/v1'), server_label('http://h:8080'), server_label('plain')]).toEqual(['chat.example', 'h:8080', 'plain']);
    expect([stream_age(59), stream_age(60), stream_age(3599), stream_age(3600 + 125)]).toEqual(['59s', '1m', '59m', '1h 2m']);
    expect([short_clock('9:05 AM'), short_clock('21:05'), short_clock('9:05 pm')]).toEqual(['9:05', '21:05', '9:05']);
  });
});

describe('keyboard shortcuts as listed', () => {
  test.each([
    [false, 'Ctrl+K or Ctrl+F', 'Alt+↑ Alt+↓, or Ctrl+[ Ctrl+]', 'Ctrl+N'],
    [true, '⌘K or ⌘F', '⌥↑ ⌥↓, or ⌘[ ⌘]', '⌘N'],
  ])('mac %s', (mac, search, step, add) => {
    const rows = new Map(shortcut_rows(mac).map(([keys, what]) => [what, keys]));
    expect([rows.get('Search chats'), rows.get('Previous or next chat'), rows.get('Add someone')]).toEqual([search, step, add]);
    if (!mac) expect(shortcut_rows(false).some(([keys]) => /[⌘⌥]/.test(keys))).toBe(false);
  });
});
