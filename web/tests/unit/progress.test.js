import { describe, expect, test, vi } from 'vitest';
import { error_kind } from '../../src/bridge/errors.js';
import { CANCELLED, create_progress_board, percent, progress_text, send_files_job, upload_file } from '../../src/shared/progress.js';
import { create_send_queue } from '../../src/screens/conversation/send_queue.svelte.js';

// The shell's side as a test scripts it: uploads kept as the slices that came.
function fake_shell({ on_send = async () => null } = {}) {
  const uploads = new Map();
  let n = 0;
  const api = {
    upload_begin: vi.fn(async (size) => {
      const id = `up${++n}`;
      uploads.set(id, { size, slices: [] });
      return id;
    }),
    upload_chunk: vi.fn(async (id, offset, data) => {
      const u = uploads.get(id);
      if (!u) throw 'no such upload';
      u.slices.push({ offset, data });
      return null;
    }),
    upload_cancel: vi.fn(async (id) => {
      uploads.delete(id);
      return null;
    }),
    cancel_job: vi.fn(async () => null),
    send_files: vi.fn((...args) => on_send(...args)),
  };
  return { api, uploads };
}
// Node has no FileReader: slices are read as the browser's would give them.
const read = async (blob) => Buffer.from(await blob.arrayBuffer()).toString('base64');
const bytes_read = (u) => u.slices.map((s) => atob(s.data)).join('');
const file = (text, name = 'f.txt') => new File([text], name, { type: 'text/plain' });
const settle = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
};

describe('a file handed over in slices', () => {
  test.each([
    ['shorter than a slice', 'abc', 4, [0]],
    ['exactly two slices', 'abcdefgh', 4, [0, 4]],
    ['a remainder', 'abcdefghij', 4, [0, 4, 8]],
    ['empty', '', 4, []],
  ])('%s', async (_, text, slice, offsets) => {
    const { api, uploads } = fake_shell();
    const seen = [];
    const id = await upload_file(file(text), { api, slice, read, on_progress: (d) => seen.push(d) });
    const u = uploads.get(id);
    expect(u.size).toBe(text.length);
    expect(u.slices.map((s) => s.offset)).toEqual(offsets);
    expect(bytes_read(u)).toBe(text);
    expect(seen).toEqual(offsets.map((o) => Math.min(o + slice, text.length)));
  });

  test('stops at an abort between slices, and the shell forgets it', async () => {
    const { api, uploads } = fake_shell();
    const stop = new AbortController();
    const run = upload_file(file('abcdefghijkl'), { api, slice: 4, read, signal: stop.signal, on_progress: (d) => d === 4 && stop.abort() });
    await expect(run).rejects.toSatisfy((e) => error_kind(e) === CANCELLED);
    expect(api.upload_chunk).toHaveBeenCalledTimes(1);
    expect(api.upload_cancel).toHaveBeenCalledWith('up1');
    expect(uploads.size).toBe(0);
  });

  test('a refused slice cancels the upload and says why', async () => {
    const { api } = fake_shell();
    api.upload_chunk.mockRejectedValueOnce('a slice out of order');
    await expect(upload_file(file('abcdefgh'), { api, slice: 4, read })).rejects.toBe('a slice out of order');
    expect(api.upload_cancel).toHaveBeenCalledOnce();
  });
});

describe('sending files as one job', () => {
  // A board the test feeds as the shell's events would.
  function manual_board() {
    const listeners = [];
    const board = create_progress_board((h) => {
      listeners.push(h);
      return Promise.resolve(() => {});
    });
    return { board, emit: (p) => listeners.forEach((h) => h(p)) };
  }

  test('reads, then uploads under its job, naming the uploads and not the bytes', async () => {
    const { board, emit } = manual_board();
    const reports = [];
    const { api, uploads } = fake_shell({
      on_send: async (chat, files, caption, job) => {
        emit({ job, unit: 'bytes', done: 5, total: 42 });
        emit({ job: 'another', unit: 'bytes', done: 1, total: 2 });
        emit({ job, unit: 'lines', done: 1, total: 2 });
        return null;
      },
    });
    const files = [file('0123456789', 'a.txt'), file('xyz', 'b.txt')];
    await send_files_job({ chat: 'd:gv:ben', files, caption: 'two', api, board, read, report: (p) => reports.push(p) });
    const [chat, named, caption, job] = api.send_files.mock.calls[0];
    expect([chat, caption]).toEqual(['d:gv:ben', 'two']);
    expect(named).toEqual([
      { name: 'a.txt', mime: 'text/plain', upload: 'up1' },
      { name: 'b.txt', mime: 'text/plain', upload: 'up2' },
    ]);
    expect(job).toMatch(/^send-/);
    expect(bytes_read(uploads.get('up1'))).toBe('0123456789');
    expect(reports.at(0)).toEqual({ phase: 'reading', unit: 'bytes', done: 0, total: 13 });
    expect(reports.filter((p) => p.phase === 'reading').at(-1).done).toBe(13);
    expect(reports.filter((p) => p.phase === 'uploading')).toEqual([{ phase: 'uploading', unit: 'bytes', done: 5, total: 42 }]);
  });

  test('an abort during the send stops that job in the shell', async () => {
    const stop = new AbortController();
    let finish;
    const { api } = fake_shell({ on_send: () => new Promise((r) => (finish = r)) });
    const run = send_files_job({ chat: 'c', files: [file('abc')], caption: '', api, read, board: manual_board().board, signal: stop.signal });
    await settle();
    expect(api.send_files).toHaveBeenCalledOnce();
    stop.abort();
    expect(api.cancel_job).toHaveBeenCalledWith(api.send_files.mock.calls[0][3]);
    finish(null);
    await run;
  });

  test('an abort before the send sends nothing and leaves nothing in the shell', async () => {
    const stop = new AbortController();
    stop.abort();
    const { api, uploads } = fake_shell();
    const run = send_files_job({ chat: 'c', files: [file('abc')], caption: '', api, read, board: manual_board().board, signal: stop.signal });
    await expect(run).rejects.toSatisfy((e) => error_kind(e) === CANCELLED);
    expect(api.send_files).not.toHaveBeenCalled();
    expect(uploads.size).toBe(0);
  });
});

describe('the send queue with a job that can be stopped', () => {
  test('a stopped send leaves the list; a failed one stays with its reason', async () => {
    const queue = create_send_queue({ on_sent: () => {} });
    const job = ({ signal, report }) =>
      new Promise((_, reject) => {
        report({ phase: 'uploading', unit: 'bytes', done: 1, total: 4 });
        signal.addEventListener('abort', () => reject(Object.assign(new Error('the transfer was stopped'), { kind: CANCELLED })));
      });
    queue.add({ text: '', files: ['a'], reply: null, job });
    queue.add({ text: '', files: ['b'], reply: null, job: async () => Promise.reject('the server is full') });
    await settle();
    expect(queue.entries[0].progress).toEqual({ phase: 'uploading', unit: 'bytes', done: 1, total: 4 });
    queue.cancel(queue.entries[0].key);
    await settle();
    expect(queue.entries.map((e) => [e.files[0], e.state, e.why])).toEqual([['b', 'failed', 'the server is full']]);
    queue.close();
  });
});

describe('progress in words', () => {
  test.each([
    [{ unit: 'bytes', done: 0, total: 0 }, '0 bytes', 0],
    [{ unit: 'bytes', done: 12000000, total: 30000000 }, '12 MB of 30 MB · 40%', 40],
    [{ unit: 'bytes', done: 31000000, total: 30000000 }, '30 MB of 30 MB · 100%', 100],
    [{ unit: 'bytes', done: 999, total: 1000 }, '999 bytes of 1.0 KB · 99%', 99],
    [{ unit: 'lines', done: 1200, total: 5000 }, '1,200 of 5,000 lines · 24%', 24],
    [{ unit: 'lines', done: 7, total: 0 }, '7 lines', 0],
  ])('%j', (p, text, pc) => {
    expect(progress_text(p)).toBe(text);
    expect(percent(p.done, p.total)).toBe(pc);
  });

  test('the board hands each job its own events and drops malformed ones', () => {
    let hand;
    const board = create_progress_board((h) => {
      hand = h;
      return Promise.resolve(() => {});
    });
    const a = [];
    const unwatch = board.watch('a', (p) => a.push(p.done));
    for (const p of [{ job: 'a', unit: 'bytes', done: 1, total: 2 }, { job: 'b', done: 9, total: 9 }, { job: 'a', done: 'x', total: 2 }, null, { done: 1 }]) hand(p);
    unwatch();
    hand({ job: 'a', unit: 'bytes', done: 2, total: 2 });
    expect(a).toEqual([1]);
  });
});
