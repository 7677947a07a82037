import { beforeEach, describe, expect, test } from 'vitest';
import { SUBPROTOCOL, create_stream_client } from '../../src/bridge/stream.js';

const flush = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
};

// One clock for timers, wall time and the high-resolution time.
class FakeClock {
  t = 1_000_000;
  seq = 0;
  timers = new Map();
  setTimeout = (f, ms) => this.#add(f, ms, null);
  setInterval = (f, ms) => this.#add(f, ms, ms);
  clearTimeout = (id) => this.timers.delete(id);
  clearInterval = (id) => this.timers.delete(id);
  #add(f, ms, every) {
    const id = ++this.seq;
    this.timers.set(id, { at: this.t + ms, f, every });
    return id;
  }
  async advance(ms) {
    const end = this.t + ms;
    for (;;) {
      let next = null;
      for (const [id, x] of this.timers) {
        if (x.at <= end && (!next || x.at < next[1].at || (x.at === next[1].at && id < next[0]))) next = [id, x];
      }
      if (!next) break;
      const [id, x] = next;
      this.t = x.at;
      if (x.every) x.at += x.every;
      else this.timers.delete(id);
      x.f();
      await flush();
    }
    this.t = end;
    await flush();
  }
}

class FakeSocket {
  static all = [];
  readyState = 0;
  sent = [];
  closed_with = null;
  constructor(url, protocol) {
    this.url = url;
    this.protocol = protocol;
    FakeSocket.all.push(this);
  }
  send(text) {
    if (this.readyState !== 1) throw new Error('not open');
    this.sent.push(JSON.parse(text));
  }
  close(code) {
    this.readyState = 2;
    this.closed_with = code ?? 'none';
  }
  // The server's side.
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  frame(obj) {
    this.onmessage?.({ data: typeof obj === 'string' ? obj : JSON.stringify(obj) });
  }
  drop(code) {
    this.readyState = 3;
    this.onclose?.({ code });
  }
  frames(t) {
    return this.sent.filter((f) => f.t === t);
  }
}

function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

let clock, log, replies, published, warnings, update_handlers, online;

function make() {
  const record = (name) => (...args) => {
    log.push([name, ...args]);
    const r = replies[name];
    return typeof r === 'function' ? r(...args) : Promise.resolve(r ?? null);
  };
  return create_stream_client({
    cmds: {
      stream_info: record('stream_info'),
      stream_items: record('stream_items'),
      presence_frame: record('presence_frame'),
      stream_state: record('stream_state'),
      resume_presence: record('resume_presence'),
      call_view: record('call_view'),
      diag_note: record('diag_note'),
    },
    WebSocket: FakeSocket,
    timers: clock,
    now: () => clock.t,
    hrnow: () => clock.t + 0.4,
    warn: (...a) => warnings.push(a),
    subscribe_updates: (h) => {
      update_handlers.add(h);
      return Promise.resolve(() => update_handlers.delete(h));
    },
    publish_updates: (list) => published.push(list),
    on_online: (h) => {
      online.add(h);
      return () => online.delete(h);
    },
  });
}

const named = (name) => log.filter((e) => e[0] === name);
const notes = () => named('diag_note').map((e) => e[1]);
const sock = () => FakeSocket.all.at(-1);

beforeEach(() => {
  FakeSocket.all = [];
  clock = new FakeClock();
  log = [];
  warnings = [];
  published = [];
  update_handlers = new Set();
  online = new Set();
  replies = {
    stream_info: { url: 'ws://127.0.0.1:1/stream', token: 'tok', account: 'gv:me' },
    call_view: { call: null, rings: [] },
    stream_items: (items) => Promise.resolve({ updates: [], ack: items[0].cursor }),
    presence_frame: () => Promise.resolve([]),
  };
});

async function ready_client() {
  const client = make();
  client.start();
  await flush();
  sock().open();
  sock().frame({ t: 'ready' });
  await flush();
  return client;
}

describe('connecting', () => {
  test('asks for the address, opens with the subprotocol, authenticates, then pings at once', async () => {
    const client = await ready_client();
    const s = sock();
    expect(s.url).toBe('ws://127.0.0.1:1/stream');
    expect(s.protocol).toBe(SUBPROTOCOL);
    expect(s.sent[0]).toEqual({ t: 'auth', token: 'tok' });
    expect(Object.keys(s.sent[0])).toEqual(['t', 'token']);
    expect(s.sent[1]).toEqual({ t: 'ping', n: 0 });
    expect(named('stream_state')).toEqual([['stream_state', true, 'gv:me']]);
    expect(named('resume_presence')).toEqual([['resume_presence', 'gv:me']]);
    expect(client.status()).toEqual({ open: true, since: clock.t, rtt: null, lost: false });
  });

  test('a "ready" that never comes ends the connection after 30 s', async () => {
    const client = make();
    client.start();
    await flush();
    sock().open();
    await clock.advance(29_999);
    expect(notes()).toEqual([]);
    await clock.advance(1);
    expect(notes()).toEqual(['stream: ended (1006, no answer or dropped)']);
    expect(sock().closed_with).not.toBeNull();
    expect(named('stream_state')).toEqual([['stream_state', false, 'gv:me']]);
  });

  test('in a call the wait for "ready" is 10 s and the note says so', async () => {
    replies.call_view = { call: { state: 'active', reconnecting: [] }, rings: [] };
    const info = deferred();
    replies.stream_info = () => info.promise;
    const client = make();
    client.start();
    await flush();
    expect(client.in_call()).toBe(true);
    info.resolve({ url: 'ws://x', token: 't' });
    await flush();
    await clock.advance(10_000);
    expect(notes()).toEqual(['stream: ended (1006, no answer or dropped) during a call']);
  });

  test('a failed stream_info retries after 5 s without touching the back-off', async () => {
    let fail = true;
    replies.stream_info = () => (fail ? Promise.reject('not signed in') : Promise.resolve({ url: 'ws://x', token: 't' }));
    const client = make();
    client.start();
    await flush();
    expect(FakeSocket.all).toHaveLength(0);
    await clock.advance(4_999);
    expect(named('stream_info')).toHaveLength(1);
    fail = false;
    await clock.advance(1);
    expect(named('stream_info')).toHaveLength(2);
    expect(FakeSocket.all).toHaveLength(1);
    expect(client.backoff()).toBe(1000);
  });

  test('without an account in the reply, stream commands carry none', async () => {
    replies.stream_info = { url: 'ws://x', token: 't' };
    await ready_client();
    expect(named('stream_state')).toEqual([['stream_state', true, undefined]]);
  });
});

describe('reconnecting', () => {
  test('drops outside a call back off 1, 2, 4 … 60 s until a "ready" resets it', async () => {
    const client = make();
    client.start();
    await flush();
    const waits = [];
    for (let i = 0; i < 9; i++) {
      sock().open();
      sock().drop(1001);
      const before = named('stream_info').length;
      let waited = 0;
      while (named('stream_info').length === before) {
        await clock.advance(1000);
        waited += 1000;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000]);
    sock().open();
    sock().frame({ t: 'ready' });
    await flush();
    expect(client.backoff()).toBe(1000);
  });

  test('4401 waits 60 s and still doubles the back-off; 4403 stays down until "online"', async () => {
    const client = await ready_client();
    sock().drop(4401);
    await clock.advance(59_999);
    expect(named('stream_info')).toHaveLength(1);
    await clock.advance(1);
    expect(named('stream_info')).toHaveLength(2);
    expect(client.backoff()).toBe(2000);

    sock().open();
    sock().drop(4403);
    await clock.advance(600_000);
    expect(named('stream_info')).toHaveLength(2);
    for (const h of online) h();
    await flush();
    expect(named('stream_info')).toHaveLength(3);
    expect(client.backoff()).toBe(1000);
  });

  test('in a call a drop reconnects within 2 s', async () => {
    replies.call_view = { call: { state: 'active', reconnecting: [] }, rings: [] };
    const client = make();
    client.start();
    await flush();
    for (let i = 0; i < 4; i++) {
      sock().open();
      sock().drop(1001);
      const before = named('stream_info').length;
      // Back-off grows to 16 s, but the call caps every wait at 2 s.
      await clock.advance(2000);
      expect(named('stream_info').length).toBe(before + 1);
    }
    expect(client.backoff()).toBe(16000);
  });

  test('a poke while stream_info is in flight does nothing', async () => {
    const pending = deferred();
    replies.stream_info = () => pending.promise;
    const client = make();
    client.start();
    await flush();
    client.poke();
    for (const h of online) h();
    await flush();
    expect(named('stream_info')).toHaveLength(1);
  });

  test('an "online" event with no socket reconnects at once', async () => {
    const client = await ready_client();
    sock().drop(1001);
    await flush();
    for (const h of online) h();
    await flush();
    expect(named('stream_info')).toHaveLength(2);
    expect(client.backoff()).toBe(1000);
  });
});

describe('after a move', () => {
  test('rehome closes the old home\'s socket with 1000 and connects at once to the new address', async () => {
    const client = await ready_client();
    sock().drop(1001);
    await clock.advance(1000);
    const held = sock();
    held.open();
    expect(client.backoff()).toBe(2000);
    replies.stream_info = { url: 'ws://127.0.0.2:1/stream', token: 'new', account: 'gv:me' };
    log = [];
    client.rehome();
    await flush();
    expect(held.closed_with).toBe(1000);
    expect(notes()).toEqual(['stream: ended (1000, the account moved)']);
    expect(named('stream_state')).toEqual([['stream_state', false, 'gv:me']]);
    expect(client.backoff()).toBe(1000);
    expect(FakeSocket.all).toHaveLength(3);
    expect(sock().url).toBe('ws://127.0.0.2:1/stream');
    sock().open();
    expect(sock().sent[0]).toEqual({ t: 'auth', token: 'new' });
    sock().frame({ t: 'ready' });
    await flush();
    expect(client.status().open).toBe(true);
    // A late close of the old socket changes nothing.
    held.drop(1000);
    await clock.advance(5_000);
    expect(FakeSocket.all).toHaveLength(3);
    expect(client.status().open).toBe(true);
  });

  test('an address asked for before the move is dropped and asked for again', async () => {
    const first = deferred();
    replies.stream_info = () => first.promise;
    const client = make();
    client.start();
    await flush();
    client.rehome();
    await flush();
    expect(named('stream_info')).toHaveLength(1);
    replies.stream_info = { url: 'ws://new', token: 'new' };
    first.resolve({ url: 'ws://old', token: 'old' });
    await flush();
    expect(named('stream_info')).toHaveLength(2);
    expect(FakeSocket.all.map((s) => s.url)).toEqual(['ws://new']);
  });

  test('rehome while waiting to retry connects now; once stopped it does nothing', async () => {
    const client = await ready_client();
    sock().drop(4401);
    client.rehome();
    await flush();
    expect(named('stream_info')).toHaveLength(2);
    client.stop();
    client.rehome();
    await flush();
    expect(named('stream_info')).toHaveLength(2);
  });
});

describe('pings', () => {
  test('a pong sets the round trip; the next ping waits 30 s less 100 ms', async () => {
    const client = await ready_client();
    clock.t += 12;
    sock().frame({ t: 'pong', n: 0 });
    expect(client.status().rtt).toBe(12);
    await clock.advance(29_000);
    expect(sock().frames('ping')).toHaveLength(1);
    await clock.advance(1000);
    expect(sock().frames('ping')).toEqual([
      { t: 'ping', n: 0 },
      { t: 'ping', n: 1 },
    ]);
  });

  test('a pong with an unknown number keeps the round trip but frees the next ping', async () => {
    const client = await ready_client();
    sock().frame({ t: 'pong', n: 0 });
    const rtt = client.status().rtt;
    await clock.advance(30_000);
    sock().frame({ t: 'pong', n: 99 });
    expect(client.status().rtt).toBe(rtt);
    await clock.advance(30_000);
    expect(sock().frames('ping').map((f) => f.n)).toEqual([0, 1, 2]);
    expect(notes()).toEqual([]);
  });

  // A server that stops answering without closing is known when the next
  // ping's pong is missing (30 s, then 10 s), wherever the ping cycle stood
  // when it went silent, and the page is told.
  test.each([
    ['right after a pong', 0, 40_000],
    ['just before the next ping', 29_900, 40_000],
  ])('a server silent from %s is known lost 40 s after the last pong', async (_, quiet_from, lost_at) => {
    const client = await ready_client();
    const told = [];
    client.watch((s) => told.push(s.lost));
    sock().frame({ t: 'pong', n: 0 });
    await clock.advance(quiet_from);
    await clock.advance(lost_at - quiet_from - 1);
    expect(notes()).toEqual([]);
    expect(client.status().lost).toBe(false);
    await clock.advance(1);
    expect(notes()).toEqual(['stream: ended (1006, no answer or dropped)']);
    expect(client.status()).toMatchObject({ open: false, lost: true });
    expect(told).toEqual([true]);
    // Each new unanswered try is told again; a "ready" clears it.
    await clock.advance(1000);
    await clock.advance(30_000);
    expect(told).toEqual([true, true]);
    await clock.advance(2000);
    sock().open();
    sock().frame({ t: 'ready' });
    await flush();
    expect(told).toEqual([true, true, false]);
    expect(client.status().lost).toBe(false);
  });

  test('a connection the server closes is not lost, and neither is one a stop ends', async () => {
    const client = await ready_client();
    const told = [];
    client.watch((s) => told.push(s.lost));
    sock().drop(1006);
    await flush();
    expect(client.status().lost).toBe(false);
    await clock.advance(1000);
    await clock.advance(30_000);
    expect(client.status().lost).toBe(true);
    await clock.advance(2000);
    sock().open();
    sock().drop(1001);
    await flush();
    expect(told).toEqual([true, false]);
    client.stop();
    expect(client.status().lost).toBe(false);
  });

  test('ping numbers keep counting across connections', async () => {
    await ready_client();
    sock().drop(1001);
    await clock.advance(1000);
    sock().open();
    sock().frame({ t: 'ready' });
    await flush();
    expect(sock().frames('ping')).toEqual([{ t: 'ping', n: 1 }]);
  });
});

describe('items', () => {
  test('each item goes to the core alone, in order, and its ack follows', async () => {
    const first = deferred();
    replies.stream_items = (items) =>
      items[0].cursor === '1' ? first.promise : Promise.resolve({ updates: [{ kind: 'message' }], ack: '2' });
    await ready_client();
    sock().frame({ t: 'item', item: { cursor: '1' } });
    sock().frame({ t: 'item', item: { cursor: '2' } });
    await flush();
    expect(named('stream_items')).toEqual([['stream_items', [{ cursor: '1' }], 'gv:me']]);
    first.resolve({ updates: [], ack: '1' });
    await flush();
    expect(named('stream_items')).toHaveLength(2);
    expect(sock().frames('ack')).toEqual([
      { t: 'ack', upto: '1' },
      { t: 'ack', upto: '2' },
    ]);
    expect(published).toEqual([[{ kind: 'message' }]]);
  });

  test('an empty ack sends no ack frame', async () => {
    replies.stream_items = () => Promise.resolve({ updates: [], ack: '' });
    await ready_client();
    sock().frame({ t: 'item', item: { cursor: '1' } });
    await flush();
    expect(sock().frames('ack')).toEqual([]);
  });

  test('an item answered after its socket closed is not acknowledged on the new one', async () => {
    const slow = deferred();
    replies.stream_items = () => slow.promise;
    await ready_client();
    const old = sock();
    old.frame({ t: 'item', item: { cursor: '1' } });
    await flush();
    old.drop(1001);
    await clock.advance(1000);
    sock().open();
    sock().frame({ t: 'ready' });
    slow.resolve({ updates: [], ack: '1' });
    await flush();
    expect(old.frames('ack')).toEqual([]);
    expect(sock().frames('ack')).toEqual([]);
  });

  test('a refused item is never covered by an ack: later items wait for the next connection', async () => {
    replies.stream_items = (items) =>
      items[0].cursor === '2' ? Promise.reject('couldn\'t save the profile') : Promise.resolve({ updates: [], ack: items[0].cursor });
    const client = await ready_client();
    const s = sock();
    for (const cursor of ['1', '2', '3']) s.frame({ t: 'item', item: { cursor } });
    await flush();
    expect(s.frames('ack')).toEqual([{ t: 'ack', upto: '1' }]);
    // Item 3 stays on the server and is not applied out of order.
    expect(named('stream_items').map((e) => e[1][0].cursor)).toEqual(['1', '2']);
    expect(warnings).toEqual([['stream item:', "couldn't save the profile"]]);
    expect(notes()).toEqual(['stream: ended (1000, an item was not applied)']);
    expect(s.closed_with).not.toBeNull();
    expect(client.status().open).toBe(false);

    // The next connection gets the items again; a "ready" does not reset the
    // back-off while the item keeps failing.
    await clock.advance(1000);
    sock().open();
    sock().frame({ t: 'ready' });
    await flush();
    expect(client.backoff()).toBe(2000);
    replies.stream_items = (items) => Promise.resolve({ updates: [], ack: items[0].cursor });
    sock().frame({ t: 'item', item: { cursor: '2' } });
    sock().frame({ t: 'item', item: { cursor: '3' } });
    await flush();
    expect(sock().frames('ack')).toEqual([
      { t: 'ack', upto: '2' },
      { t: 'ack', upto: '3' },
    ]);
    expect(client.backoff()).toBe(1000);
  });

  test('a refused item that never comes again stops holding the back-off once a connection stays up 60 s', async () => {
    replies.stream_items = () => Promise.reject("couldn't save the profile");
    const client = await ready_client();
    sock().frame({ t: 'item', item: { cursor: '5' } });
    await flush();
    expect(notes()).toEqual(['stream: ended (1000, an item was not applied)']);
    expect(client.backoff()).toBe(2000);

    // The server dropped the item; the next connection never hands it over.
    await clock.advance(1000);
    const s = sock();
    s.open();
    s.frame({ t: 'ready' });
    await flush();
    expect(client.backoff()).toBe(2000);
    // Kept alive by its pongs for a minute, less a millisecond …
    const keep_alive = async (ms) => {
      for (let left = ms; left > 0; left -= 1000) {
        await clock.advance(Math.min(1000, left));
        for (const p of s.frames('ping').slice(s.frames('pong_seen').length)) {
          s.sent.push({ t: 'pong_seen' });
          s.frame({ t: 'pong', n: p.n });
        }
      }
    };
    await keep_alive(59_999);
    expect(client.status().open).toBe(true);
    expect(client.backoff()).toBe(2000);
    // … and then the whole minute.
    await keep_alive(1);
    expect(client.backoff()).toBe(1000);

    // A drop now reconnects after 1 s again, and the back-off grows from there.
    s.drop(1001);
    const before = named('stream_info').length;
    await clock.advance(999);
    expect(named('stream_info')).toHaveLength(before);
    await clock.advance(1);
    expect(named('stream_info')).toHaveLength(before + 1);
    expect(client.backoff()).toBe(2000);
  });

  test('a refused item without a cursor (never stored) leaves the stream running', async () => {
    replies.stream_items = (items) =>
      items[0].cursor === undefined ? Promise.reject('missing text field cursor') : Promise.resolve({ updates: [], ack: items[0].cursor });
    const client = await ready_client();
    sock().frame({ t: 'item', item: { delivery: { ephemeral: true } } });
    sock().frame({ t: 'item', item: { cursor: '7' } });
    await flush();
    expect(warnings).toHaveLength(1);
    expect(notes()).toEqual([]);
    expect(client.status().open).toBe(true);
    expect(sock().frames('ack')).toEqual([{ t: 'ack', upto: '7' }]);
  });

  test('presence frames share the chain and publish their updates', async () => {
    replies.presence_frame = () => Promise.resolve([{ kind: 'presence', id: 'gv:a' }]);
    await ready_client();
    const frame = { t: 'presence', id: 'gv:a', state: 'away', status: '', ts: 5, pv: 2 };
    sock().frame(frame);
    await flush();
    expect(named('presence_frame')).toEqual([['presence_frame', frame, 'gv:me']]);
    expect(published).toEqual([[{ kind: 'presence', id: 'gv:a' }]]);
  });

  test('frames that are not JSON or of no known type are ignored', async () => {
    const client = await ready_client();
    for (const junk of ['{', '[]', '"ready"', '{"t":"nope"}', '{"t":5}', 'null']) sock().frame(junk);
    await flush();
    expect(named('stream_items')).toEqual([]);
    expect(client.status().open).toBe(true);
    expect(notes()).toEqual([]);
  });
});

describe('stopping and call mode', () => {
  test('a stop closes with 1000, tells the core, and the late close event changes nothing', async () => {
    const client = await ready_client();
    const s = sock();
    const onclose = s.onclose;
    client.stop();
    expect(s.closed_with).toBe(1000);
    expect(named('stream_state').at(-1)).toEqual(['stream_state', false, 'gv:me']);
    expect(client.status().open).toBe(false);
    onclose?.({ code: 1000 });
    s.drop(1000);
    await clock.advance(120_000);
    expect(notes()).toEqual([]);
    expect(named('stream_info')).toHaveLength(1);
    expect(update_handlers.size).toBe(0);
    expect(online.size).toBe(0);
    client.stop();
    expect(named('stream_state')).toHaveLength(2);
  });

  test('a "call" update switches to call timing; a reconnecting person pokes the stream', async () => {
    const client = await ready_client();
    sock().frame({ t: 'pong', n: 0 });
    replies.call_view = { call: { state: 'active', reconnecting: ['dev1'] }, rings: [] };
    for (const h of update_handlers) h([{ kind: 'typing' }]);
    await flush();
    expect(named('call_view')).toHaveLength(1);
    for (const h of update_handlers) h([{ kind: 'call', chat: 'c1', state: 'active' }]);
    await flush();
    expect(client.in_call()).toBe(true);
    // The poke sent a ping at once; in a call the next goes after 5 s.
    expect(sock().frames('ping').map((f) => f.n)).toEqual([0, 1]);
    sock().frame({ t: 'pong', n: 1 });
    await clock.advance(5_000);
    expect(sock().frames('ping').map((f) => f.n)).toEqual([0, 1, 2]);
    // A pong missing for 5 s ends a connection during a call.
    await clock.advance(5_000);
    expect(notes()).toEqual(['stream: ended (1006, no answer or dropped) during a call']);
  });
});
