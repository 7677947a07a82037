// The stream client against the loopback homeserver's real WebSocket, with the
// core stood in by a recorder that applies or refuses items as told.
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import WebSocket from 'ws';
import { create_stream_client } from '../../src/bridge/stream.js';
import { sleep, until as wait_until } from '../../../testing/js/deadline.mjs';

const HOMESERVER = resolve(process.env.LORVANE_HOMESERVER_DIR ?? join(dirname(fileURLToPath(import.meta.url)), '../../../testing/homeserver'));
// The homeserver's own test fixtures start it and sign accounts in.
const HELPERS = ['support/helpers.js', 'test/helpers.js'].map((p) => join(HOMESERVER, p)).find((p) => existsSync(p));
const READY = existsSync(join(HOMESERVER, 'server.js')) && HELPERS !== undefined && existsSync(join(HOMESERVER, 'node_modules/ws'));
if (!READY) console.log(`skipping the stream tests against the homeserver: ${HOMESERVER} is not set up (server.js, its test helpers, npm ci)`);

const until = (what, cond, ms = 30000) => wait_until(cond, ms, what);

describe.skipIf(!READY)('stream client against the homeserver', () => {
  let helpers, hs;
  const clients = [];

  beforeAll(async () => {
    helpers = await import(HELPERS);
    hs = await helpers.startServer('stream.test');
  });
  afterAll(async () => {
    for (const c of clients) c.stop();
    await hs?.stop();
  });

  const delivery = (to) => ({ id: helpers.rand(16), kind: 'mls', to, group: helpers.rand(32), epoch: 0, mls: 'app', data: helpers.rand(40) });

  function client_for(account, token = account.token, core = {}) {
    const log = [];
    const record = (name, fn) => (...args) => {
      log.push([name, ...args]);
      return Promise.resolve().then(() => fn(...args));
    };
    const published = [];
    const client = create_stream_client({
      cmds: {
        stream_info: record('stream_info', () => ({ url: `${hs.api.replace(/^http/, 'ws')}stream`, token, account: account.id })),
        stream_items: record('stream_items', core.items ?? ((items) => ({ updates: [{ kind: 'chat-event', chat: 'c' }], ack: items[0].cursor }))),
        presence_frame: record('presence_frame', () => []),
        stream_state: record('stream_state', () => null),
        resume_presence: record('resume_presence', () => null),
        call_view: record('call_view', () => ({ call: null, rings: [] })),
        diag_note: record('diag_note', () => null),
      },
      WebSocket,
      timers: globalThis,
      now: () => Date.now(),
      hrnow: () => performance.now(),
      warn: () => {},
      subscribe_updates: () => Promise.resolve(() => {}),
      publish_updates: (list) => published.push(list),
    });
    clients.push(client);
    return { client, log, published, named: (n) => log.filter((e) => e[0] === n) };
  }

  const pending = async (account) => (await account.get('inbox')).json.items.map((i) => i.cursor);

  test('items waiting and arriving are applied in order and acknowledged on the server', async () => {
    const a = await helpers.account(hs, 'sender-1');
    const b = await helpers.account(hs, 'reader-1');
    await a.post('send', { deliveries: [delivery([b.id])] });
    const { client, named, published } = client_for(b);
    client.start();
    await until('ready', () => client.status().open);
    await until('the pong', () => client.status().rtt !== null);
    expect(named('stream_state')[0]).toEqual(['stream_state', true, b.id]);
    await a.post('send', { deliveries: [delivery([b.id])] });
    await until('two items', () => named('stream_items').length === 2);
    await client.settled();
    const cursors = named('stream_items').map((e) => e[1][0].cursor);
    expect(named('stream_items').every((e) => e[1].length === 1 && e[2] === b.id)).toBe(true);
    expect(published).toHaveLength(2);
    await until('the server to drop acknowledged items', async () => (await pending(b)).length === 0);
    expect(cursors).toHaveLength(2);
    client.stop();
    expect(client.status().open).toBe(false);
  });

  test('an item the core refuses stays on the server and comes back on the next connection', async () => {
    const a = await helpers.account(hs, 'sender-2');
    const b = await helpers.account(hs, 'reader-2');
    for (let i = 0; i < 3; i++) await a.post('send', { deliveries: [delivery([b.id])] });
    const cursors = await pending(b);
    expect(cursors).toHaveLength(3);
    let refuse = cursors[1];
    const { client, named } = client_for(b, b.token, {
      items: (items) => {
        if (items[0].cursor === refuse) throw "couldn't save the profile";
        return { updates: [], ack: items[0].cursor };
      },
    });
    client.start();
    await until('the refusal', () => named('diag_note').length > 0);
    expect(named('diag_note')[0][1]).toBe('stream: ended (1000, an item was not applied)');
    // Only the first item was acknowledged; the refused one and the one after it wait.
    await until('the first ack', async () => (await pending(b)).length === 2);
    expect(await pending(b)).toEqual(cursors.slice(1));
    expect(named('stream_items').map((e) => e[1][0].cursor)).toEqual(cursors.slice(0, 2));

    // Once the core takes it, the next connection hands both over again in order.
    refuse = null;
    await until('the reconnection', () => named('stream_info').length === 2, 8000);
    await until('the server to empty', async () => (await pending(b)).length === 0, 8000);
    expect(named('stream_items').map((e) => e[1][0].cursor)).toEqual([...cursors.slice(0, 2), ...cursors.slice(1)]);
    client.stop();
  });

  test('a refused ephemeral item (no cursor, never stored) keeps the stream open', async () => {
    const a = await helpers.account(hs, 'sender-4');
    const b = await helpers.account(hs, 'reader-4');
    const { client, named } = client_for(b, b.token, {
      items: (items) => {
        if (typeof items[0].cursor !== 'string') throw 'missing text field cursor';
        return { updates: [], ack: items[0].cursor };
      },
    });
    client.start();
    await until('ready', () => client.status().open);
    await a.post('send', { deliveries: [{ ...delivery([b.id]), ephemeral: true }] });
    await a.post('send', { deliveries: [delivery([b.id])] });
    await until('both items', () => named('stream_items').length === 2);
    await client.settled();
    expect(named('diag_note')).toEqual([]);
    expect(client.status().open).toBe(true);
    await until('the stored item to be acknowledged', async () => (await pending(b)).length === 0);
    client.stop();
  });

  test('an unknown token is closed with 4401 and the next try waits a minute', async () => {
    const b = await helpers.account(hs, 'reader-3');
    const { client, named } = client_for(b, 'not-a-token');
    client.start();
    await until('the close', () => named('diag_note').length > 0);
    expect(named('diag_note')[0][1]).toBe('stream: ended (4401)');
    await sleep(1500); // pacing: a quick second try would have come by now
    expect(named('stream_info')).toHaveLength(1);
    expect(client.status().open).toBe(false);
    client.stop();
  });
});
