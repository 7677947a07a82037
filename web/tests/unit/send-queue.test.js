import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { CommandError } from '../../src/bridge/errors.js';
import { create_send_queue, hold_sends, resume_sends, WAIT_MS } from '../../src/screens/conversation/send_queue.svelte.js';

// A job that fails with each given kind in turn (null: it succeeds).
function scripted(kinds) {
  const job = vi.fn(async () => {
    const kind = kinds.length ? kinds.shift() : null;
    if (kind) throw new CommandError(`transport: ${kind}`, { kind });
  });
  return job;
}
const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe('sends that never reached the server', () => {
  let queue;
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    queue?.close();
    vi.useRealTimers();
  });

  test('wait and are tried again after a back-off that stops growing at its cap', async () => {
    const sent = vi.fn();
    queue = create_send_queue({ on_sent: sent });
    const job = scripted(['transport.connect', 'transport.connect', 'transport.connect', 'transport.resolve', 'transport.connect']);
    queue.add({ text: 'hi', files: [], reply: null, job });
    await settle();
    expect(queue.entries[0].state).toBe('waiting');
    const pauses = [];
    let last = 0;
    for (let tries = 1; tries < 6; ) {
      await vi.advanceTimersByTimeAsync(100);
      await settle();
      last += 100;
      if (job.mock.calls.length > tries) {
        pauses.push(last);
        last = 0;
        tries = job.mock.calls.length;
      }
    }
    expect(pauses).toEqual([WAIT_MS.first, 2000, WAIT_MS.cap, WAIT_MS.cap, WAIT_MS.cap]);
    expect(sent).toHaveBeenCalledOnce();
    expect(queue.entries).toHaveLength(0);
  });

  test('are tried at once when the server answers again, once however often that is said', async () => {
    queue = create_send_queue({ on_sent: () => {} });
    const job = scripted(['transport.connect']);
    queue.add({ text: 'hi', files: [], reply: null, job });
    await settle();
    resume_sends();
    resume_sends();
    await settle();
    expect(job).toHaveBeenCalledTimes(2);
    expect(queue.entries).toHaveLength(0);
    // Its back-off timer was dropped with it.
    await vi.advanceTimersByTimeAsync(10 * WAIT_MS.cap);
    expect(job).toHaveBeenCalledTimes(2);
  });

  test.each([
    ['transport.timeout'], // the server may have taken it: a new try could deliver it twice
    ['transport'],
    ['api'],
  ])('a %s failure is shown and waits for the person', async (kind) => {
    queue = create_send_queue({ on_sent: () => {} });
    const job = scripted([kind]);
    queue.add({ text: 'hi', files: [], reply: null, job });
    await settle();
    resume_sends();
    await vi.advanceTimersByTimeAsync(10 * WAIT_MS.cap);
    expect(job).toHaveBeenCalledOnce();
    expect(queue.entries[0].state).toBe('failed');
  });

  test('while the server is known not to answer, sends wait untried until it answers', async () => {
    queue = create_send_queue({ on_sent: () => {} });
    const job = scripted(['transport.connect']);
    queue.add({ text: 'first', files: [], reply: null, job });
    await settle();
    expect(queue.entries[0].state).toBe('waiting');
    hold_sends();
    // Neither the waiting send's timer nor a new send tries anything.
    queue.add({ text: 'second', files: [], reply: null, job });
    await vi.advanceTimersByTimeAsync(10 * WAIT_MS.cap);
    expect(job).toHaveBeenCalledOnce();
    expect(queue.entries.map((e) => e.state)).toEqual(['waiting', 'waiting']);
    resume_sends();
    await settle();
    expect(job).toHaveBeenCalledTimes(3);
    expect(queue.entries).toHaveLength(0);
  });

  test('a closed view tries nothing again', async () => {
    queue = create_send_queue({ on_sent: () => {} });
    const job = scripted(['transport.connect']);
    queue.add({ text: 'hi', files: [], reply: null, job });
    await settle();
    queue.close();
    resume_sends();
    await vi.advanceTimersByTimeAsync(10 * WAIT_MS.cap);
    expect(job).toHaveBeenCalledOnce();
  });
});
