import { describe, expect, test, vi } from 'vitest';
import { create_history_cache, merge_latest, merge_older } from '../../src/screens/conversation/history_cache.js';
import { create_file_blob_cache, fetch_file_blob } from '../../src/screens/conversation/files.js';

const msgs = (from, to) => Array.from({ length: to - from }, (_, i) => ({ id: `m${from + i}`, ts: from + i }));
const ids = (entry) => entry.messages.map((m) => m.id);

// A chat of `total` messages served as the core pages it; `gate` can hold replies.
function fake_core(total) {
  const core = {
    calls: [],
    gates: [],
    total,
    history_page: async (chat, end, limit) => {
      core.calls.push({ chat, end, limit });
      const e = end === null ? core.total : Math.min(end, core.total);
      const start = Math.max(0, e - limit);
      const now_total = core.total;
      if (core.gates.length) await core.gates.shift();
      return { start, total: now_total, messages: msgs(start, e) };
    },
  };
  return core;
}

describe('merging pages', () => {
  test.each([
    ['newest page reaching the entry keeps the older part', { start: 100, total: 300, messages: msgs(100, 300) }, { start: 250, total: 350, messages: msgs(250, 350) }, 100, 250],
    ['newest page past a gap replaces the entry', { start: 100, total: 200, messages: msgs(100, 200) }, { start: 201, total: 301, messages: msgs(201, 301) }, 201, 100],
    ['newest page just touching the end joins', { start: 0, total: 100, messages: msgs(0, 100) }, { start: 100, total: 200, messages: msgs(100, 200) }, 0, 200],
    ['a page reaching further back replaces', { start: 50, total: 150, messages: msgs(50, 150) }, { start: 40, total: 140, messages: msgs(40, 140) }, 40, 100],
  ])('%s', (_name, entry, page, start, count) => {
    const merged = merge_latest(entry, page);
    expect(merged.start).toBe(start);
    expect(merged.messages.length).toBe(count);
    expect(ids(merged)).toEqual(msgs(start, start + count).map((m) => m.id));
  });

  test('a newest page keeps the messages the entry holds unchanged as the same objects', () => {
    const entry = { start: 0, total: 3, messages: msgs(0, 3) };
    const page = { start: 0, total: 4, messages: [...msgs(0, 4)] };
    page.messages[1] = { ...page.messages[1], edited: true };
    page.messages[2] = { ...page.messages[2], reactions: [{ emoji: '👍', count: 1 }] };
    entry.messages[2].reactions = [{ emoji: '👍', count: 1 }];
    const merged = merge_latest(entry, page);
    expect(merged.messages.map((m, i) => m === entry.messages[i])).toEqual([true, false, true, false]);
    expect(merged.messages[1].edited).toBe(true);
    expect(ids(merged)).toEqual(['m0', 'm1', 'm2', 'm3']);
  });

  test('an older page drops what the entry holds and keeps messages without id', () => {
    const entry = { start: 100, total: 200, messages: msgs(100, 200) };
    const page = { start: 0, total: 200, messages: [...msgs(0, 101), { ts: 5 }] };
    const merged = merge_older(entry, page);
    expect(merged.start).toBe(0);
    expect(merged.messages.length).toBe(201);
    expect(merged.messages.filter((m) => m.id === 'm100').length).toBe(1);
  });

  test('an older page that would leave a hole is dropped', () => {
    const entry = { start: 300, total: 400, messages: msgs(300, 400) };
    expect(merge_older(entry, { start: 0, total: 400, messages: msgs(0, 100) })).toBe(entry);
  });
});

describe('history cache', () => {
  test('newest page requests are shared while one runs', async () => {
    const core = fake_core(150);
    const cache = create_history_cache({ cmds: core });
    const [a, b] = await Promise.all([cache.load_latest_page('c'), cache.load_latest_page('c')]);
    expect(a).toBe(b);
    expect(core.calls).toEqual([{ chat: 'c', end: null, limit: 100 }]);
    expect(cache.cached_history('c').start).toBe(50);
  });

  test('older pages go in front until the start, then stay', async () => {
    const core = fake_core(250);
    const cache = create_history_cache({ cmds: core });
    let e = await cache.load_older_page('c'); // the newest page first, then the one before
    expect([e.start, e.messages.length]).toEqual([50, 200]);
    expect(core.calls.map((c) => c.end)).toEqual([null, 150]);
    e = await cache.load_older_page('c');
    expect([e.start, e.messages.length]).toEqual([0, 250]);
    const calls = core.calls.length;
    expect(await cache.load_older_page('c')).toBe(e);
    expect(core.calls.length).toBe(calls);
    expect(ids(e)).toEqual(msgs(0, 250).map((m) => m.id));
  });

  test('a newest page and an older page arriving in either order give one history', async () => {
    for (const order of [[0, 1], [1, 0]]) {
      const core = fake_core(300);
      const cache = create_history_cache({ cmds: core });
      await cache.load_latest_page('c');
      core.total = 320; // 20 new messages meanwhile
      const releases = [];
      core.gates.push(new Promise((r) => releases.push(r)), new Promise((r) => releases.push(r)));
      const older = cache.load_older_page('c');
      const newest = cache.load_latest_page('c');
      await Promise.resolve();
      for (const i of order) {
        releases[i]();
        await new Promise((r) => setTimeout(r, 0));
      }
      await Promise.all([older, newest]);
      const e = cache.cached_history('c');
      expect(ids(e)).toEqual(msgs(100, 320).map((m) => m.id));
      expect(e.start).toBe(100);
    }
  });

  test('a failed request is not cached and the next one asks again', async () => {
    let fail = true;
    const cmds = {
      history_page: async () => {
        if (fail) throw 'offline';
        return { start: 0, total: 1, messages: msgs(0, 1) };
      },
    };
    const cache = create_history_cache({ cmds });
    await expect(cache.load_latest_page('c')).rejects.toBe('offline');
    fail = false;
    expect((await cache.load_latest_page('c')).messages.length).toBe(1);
    cache.clear_history_cache();
    expect(cache.cached_history('c')).toBe(null);
  });

  test('a malformed reply is refused', async () => {
    const cache = create_history_cache({ cmds: { history_page: async () => ({ messages: 'x' }) } });
    await expect(cache.load_latest_page('c')).rejects.toMatch('malformed');
  });

  test('prefetch loads uncached chats two at a time, then small pictures of the first chats', async () => {
    let running = 0;
    let most = 0;
    const pages = {
      a: [{ id: 'a1', files: [{ index: 0, name: 'x.png', mime: 'image/png', size: 4194304 }, { index: 1, name: 'big.png', mime: 'image/png', size: 4194305 }, { index: 2, name: 'doc.pdf', mime: 'application/pdf', size: 10 }] }],
      b: [{ files: [{ index: 0, name: 'noid.png', mime: 'image/png', size: 10 }] }],
      c: [{ id: 'c1', files: [{ index: 0, name: 'late.jpg', size: 10 }] }],
      d: [],
    };
    const cmds = {
      history_page: async (chat) => {
        running += 1;
        most = Math.max(most, running);
        await new Promise((r) => setTimeout(r, 5)); // pacing: a fetch takes a moment, so fetches overlap
        running -= 1;
        return { start: 0, total: pages[chat].length, messages: pages[chat] };
      },
    };
    const fetched = [];
    const cache = create_history_cache({
      cmds,
      fetch_file: async (chat, msg, index, type) => fetched.push([chat, msg, index, type]),
      blobs: create_file_blob_cache(),
    });
    await cache.prefetch_history(['a', 'b', 'c', 'd'].map((chat) => ({ chat })), 2);
    expect(most).toBe(2);
    expect(fetched).toEqual([['a', 'a1', 0, 'image/png']]);
  });
});

describe('file blob cache', () => {
  const fake_urls = () => {
    let n = 0;
    const revoked = [];
    return { revoked, createObjectURL: () => `blob:${++n}`, revokeObjectURL: (u) => revoked.push(u) };
  };
  const blob = (size) => ({ size });

  test('one fetch per key, shared while running; a failure is forgotten', async () => {
    const cache = create_file_blob_cache({ urls: fake_urls() });
    const fetch = vi.fn(async () => blob(1));
    const [a, b] = await Promise.all([cache.blob_url('k', fetch), cache.blob_url('k', fetch)]);
    expect(a).toBe(b);
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(cache.ready_blob_url('k')).toBe(a);
    await expect(cache.blob_url('bad', async () => Promise.reject('gone'))).rejects.toBe('gone');
    expect(await cache.blob_url('bad', async () => blob(1))).toMatch(/^blob:/);
  });

  test('past its budget it revokes the least recently used URLs nothing shows', async () => {
    const urls = fake_urls();
    const cache = create_file_blob_cache({ budget: 30, urls });
    const a = await cache.blob_url('a', async () => blob(10));
    const release_a = cache.hold('a');
    const b = await cache.blob_url('b', async () => blob(10));
    await cache.blob_url('c', async () => blob(10));
    cache.ready_blob_url('b'); // b is now used more recently than c
    await cache.blob_url('d', async () => blob(10));
    expect(urls.revoked).toEqual(['blob:3']);
    expect(cache.ready_blob_url('c')).toBe(null);
    expect(cache.ready_blob_url('a')).toBe(a);
    expect(cache.ready_blob_url('b')).toBe(b);
    expect(cache.total()).toBe(30);
    // Released while over budget: a may go now.
    await cache.blob_url('e', async () => blob(10));
    expect(urls.revoked.length).toBe(1 + 1);
    release_a();
    expect(cache.total()).toBeLessThanOrEqual(30);
    // A revoked key is fetched again when shown again.
    const again = vi.fn(async () => blob(1));
    await cache.blob_url('c', again);
    expect(again).toHaveBeenCalledTimes(1);
  });
});

describe('a file taken from the shell in slices', () => {
  const bytes = Uint8Array.from({ length: 1000 }, (_, i) => (i * 7) & 255);
  const b64 = (b) => btoa(String.fromCharCode(...b));
  // The shell's side: each slice answered after `delay(offset)` ticks.
  function shell({ delay = () => 0, slice_data = (at, len) => b64(bytes.subarray(at, at + len)), open = { download: 'down1', size: bytes.length } } = {}) {
    const s = { asked: [], closed: [] };
    s.file_open = async () => open;
    s.file_slice = async (id, at, len) => {
      s.asked.push([at, len]);
      for (let i = 0; i < delay(at); i += 1) await Promise.resolve();
      return { data: slice_data(at, len) };
    };
    s.file_close = async (id) => void s.closed.push(id);
    return s;
  }

  // Parts: the whole file in one buffer; parts of three slices (the last
  // one short, buffers used again); a part per slice; a part size that is
  // no multiple of the slice's (rounded down to one).
  test.each([[1000], [300], [100], [250]])('slices answered out of order make the file in order, parts of %i bytes, and the download is closed', async (part) => {
    const s = shell({ delay: (at) => (at / 100) % 3 });
    const blob = await fetch_file_blob('c', 'm', 0, 'image/png', s, 100, part);
    expect(blob.type).toBe('image/png');
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(bytes);
    expect(s.asked.length).toBe(10);
    expect(s.asked.every(([, len]) => len === 100)).toBe(true);
    expect(s.closed).toEqual(['down1']);
  });

  test('a file whose last slice is short, and an empty file', async () => {
    const s = shell({ open: { download: 'down1', size: 950 } });
    expect(new Uint8Array(await (await fetch_file_blob('c', 'm', 0, 'image/png', s, 100, 300)).arrayBuffer())).toEqual(bytes.subarray(0, 950));
    expect(s.asked.at(-1)).toEqual([900, 50]);
    const empty = shell({ open: { download: 'down2', size: 0 } });
    expect((await fetch_file_blob('c', 'm', 0, 'image/png', empty, 100)).size).toBe(0);
    expect(empty.asked).toEqual([]);
  });

  test.each([
    ['a slice of the wrong length', { slice_data: (at) => (at === 300 ? b64(bytes.subarray(0, 10)) : b64(bytes.subarray(at, at + 100))) }, 'the file data is malformed'],
    ['a slice longer than asked', { slice_data: (at) => b64(bytes.subarray(at, at + (at === 300 ? 101 : 100))) }, 'the file data is malformed'],
    ['a slice that is not base64', { slice_data: () => '**' }, 'the file data is malformed'],
    ['a slice without data', { slice_data: () => undefined }, 'the file data is missing'],
    ['an opening without a size', { open: { download: 'down1' } }, 'the file data is missing'],
  ])('%s fails with its error and asks no more', async (_, over, error) => {
    const s = shell(over);
    await expect(fetch_file_blob('c', 'm', 0, 'image/png', s, 100)).rejects.toBe(error);
    expect(s.asked.length).toBeLessThan(10);
    if (over.open) expect(s.closed).toEqual([]);
    else expect(s.closed).toEqual(['down1']);
  });
});
