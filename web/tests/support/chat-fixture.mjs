// A signed-in account with chats and histories for the screen tests: the
// fake native side answers from plain data the test can change.
import assert from 'node:assert/strict';
import { deflateSync } from 'node:zlib';
import { FakeNative } from './browser.mjs';
import { until as wait_until } from '../../../testing/js/deadline.mjs';

export const NOW = Math.floor(Date.now() / 1000);
export const ME = { id: 'gv:me', handle: 'kat.chat.example', server: 'https://chat.example/api' };

export const direct = (chat, handle, over = {}) => ({
  chat,
  kind: 'direct',
  title: handle,
  handle,
  peer: `gv:${chat}`,
  state: 'contact',
  chat_ready: true,
  unread: 0,
  send_receipts: false,
  ...over,
});

export const group = (chat, title, over = {}) => ({
  chat,
  kind: 'group',
  title,
  state: 'contact',
  chat_ready: true,
  unread: 0,
  group: { admin: true, people: 3 },
  ...over,
});

/** `n` alternating messages m0…m{n-1}, one a minute, the newest now. */
export function conversation(n, peer = 'ann.chat.example') {
  return Array.from({ length: n }, (_, i) => ({
    id: `m${i}`,
    from: i % 3 === 2 ? 'gv:me' : 'gv:peer',
    from_handle: i % 3 === 2 ? ME.handle : peer,
    outgoing: i % 3 === 2,
    ts: NOW - (n - i) * 600,
    body: `message number ${i}`,
  }));
}

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type), data]);
  const c = Buffer.alloc(4);
  c.writeUInt32BE(crc(td));
  return Buffer.concat([len, td, c]);
};
// An 8-bit RGB picture's header.
const png_header = (w, h) => {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return ihdr;
};

// A PNG of w × h pixels: a soft diagonal gradient, or with `noise` the same
// with seeded speckles, which keeps it from compressing (large files).
export function png_base64(w = 320, h = 200, noise = false) {
  let seed = 7;
  const speck = () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return noise ? (seed >> 16) & 63 : 0;
  };
  const ihdr = png_header(w, h);
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y += 1) {
    const row = y * (w * 3 + 1);
    for (let x = 0; x < w; x += 1) {
      raw[row + 1 + x * 3] = 40 + Math.round((180 * x) / w) + speck();
      raw[row + 2 + x * 3] = 70 + Math.round((120 * y) / h) + speck();
      raw[row + 3 + x * 3] = 140 + speck();
    }
  }
  return Buffer.concat([
    PNG_SIGNATURE,
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]).toString('base64');
}

// An animated PNG, base64: a frame of each [r, g, b] colour in turn, each
// shown a tenth of a second, looping for ever.
export function apng_base64(w, h, colors) {
  const frame = ([r, g, b]) => {
    const raw = Buffer.alloc((w * 3 + 1) * h);
    for (let y = 0; y < h; y += 1) for (let x = 0; x < w; x += 1) raw.set([r, g, b], y * (w * 3 + 1) + 1 + x * 3);
    return deflateSync(raw);
  };
  let seq = 0;
  const control = () => {
    const fc = Buffer.alloc(26);
    fc.writeUInt32BE(seq++, 0);
    fc.writeUInt32BE(w, 4);
    fc.writeUInt32BE(h, 8);
    fc.writeUInt16BE(1, 20); // a tenth of a second
    fc.writeUInt16BE(10, 22);
    return chunk('fcTL', fc);
  };
  const actl = Buffer.alloc(8);
  actl.writeUInt32BE(colors.length, 0); // its plays, 0: for ever
  const parts = [PNG_SIGNATURE, chunk('IHDR', png_header(w, h)), chunk('acTL', actl)];
  colors.forEach((color, i) => {
    parts.push(control());
    if (i === 0) {
      parts.push(chunk('IDAT', frame(color)));
    } else {
      const n = Buffer.alloc(4);
      n.writeUInt32BE(seq++);
      parts.push(chunk('fdAT', Buffer.concat([n, frame(color)])));
    }
  });
  parts.push(chunk('IEND', Buffer.alloc(0)));
  return Buffer.concat(parts).toString('base64');
}

// The shell's staging area for files handed over in slices: `uploads`
// holds each upload's slices as they came; upload_bytes joins them.
export function staging(fake) {
  const uploads = new Map();
  let n = 0;
  fake
    .on('upload_begin', ({ size }) => {
      const id = `up${++n}`;
      uploads.set(id, { size, slices: [] });
      return id;
    })
    .on('upload_chunk', ({ upload, offset, data }) => {
      const u = uploads.get(upload);
      if (!u) throw 'no such upload';
      u.slices.push({ offset, bytes: Buffer.from(data, 'base64') });
      return null;
    })
    .on('upload_cancel', ({ upload }) => {
      uploads.delete(upload);
      return null;
    })
    .on('cancel_job', () => null);
  fake.uploads = uploads;
  fake.upload_bytes = (id) => Buffer.concat((uploads.get(id)?.slices ?? []).map((s) => s.bytes));
  return fake;
}

// The shell's side of a file the page shows: file_open asks the core's
// file_data (as the test scripts it) and holds the bytes, which file_slice
// hands out; `downloads` holds what is open.
export function downloads(fake) {
  const open = new Map();
  let n = 0;
  fake
    .on('file_open', async (args) => {
      const core = fake.handlers.get('file_data');
      const file = core ? await core(args) : null;
      if (typeof file?.data !== 'string') throw 'the file data is missing';
      const id = `down${++n}`;
      open.set(id, Buffer.from(file.data, 'base64'));
      return { download: id, size: open.get(id).length, name: file.name ?? '', mime: file.mime ?? '' };
    })
    .on('file_slice', ({ download, offset, length }) => {
      const bytes = open.get(download);
      if (!bytes) throw 'no such download';
      if (offset > bytes.length) throw "a slice past the file's end";
      return { data: bytes.subarray(offset, offset + length).toString('base64') };
    })
    .on('file_close', ({ download }) => {
      open.delete(download);
      return null;
    });
  fake.downloads = open;
  return fake;
}

// The fake core: `state.chats` and `state.history[chat]` are what it serves.
export function chat_native(state) {
  return downloads(staging(new FakeNative()))
    .on('me', ME)
    .on('accounts', () => state.accounts ?? [{ index: 0, me: { handle: ME.handle, id: ME.id }, unread: 0, active: true }])
    .on('stream_info', () => {
      throw 'no stream here';
    })
    .on('call_view', () => state.call_view ?? { call: null, rings: [], ongoing: [] })
    .on('dnd', () => state.dnd ?? false)
    .on('chats', () => state.chats)
    .on('drafts', () => state.drafts ?? {})
    .on('my_presence', () => state.presence ?? { state: 'available', status: '' })
    .on('profile', () => null)
    .on('notify_take', () => state.notify_target ?? null)
    .on('history_page', ({ chat, end, limit }) => {
      const all = state.history?.[chat] ?? [];
      const e = end === null || end === undefined ? all.length : Math.min(end, all.length);
      const start = Math.max(0, e - limit);
      return { start, total: all.length, messages: all.slice(start, e) };
    });
}

export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__lorvane_emit(e, p), [event, payload]);

// Polls `fn` every 50 ms until it holds; fails the test once `ms` (scaled
// to the machine) passed.
export const until = async (fn, what = 'condition', ms = 30000) => {
  try {
    await wait_until(fn, ms, what, 50);
  } catch (e) {
    assert.fail(e.message);
  }
};
