import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, account, http, stream, now, signObject, newSigningKey, rand, b64u, sha256, until } from '../support/helpers.js';

let hs;
before(async () => {
  hs = await startServer('msg.test', ['--inbox-limit', '5']);
});
after(() => hs.stop());

const appDelivery = (to, extra = {}) => ({ id: rand(16), kind: 'mls', to, group: rand(32), epoch: 0, mls: 'app', data: rand(40), ...extra });

test('key packages: one-time packages once each, then the last-resort one', async () => {
  const a = await account(hs, 'kp');
  const b = await account(hs, 'claimer');
  const pk = [rand(100), rand(100)];
  const last = rand(100);
  assert.equal((await a.post('keypackages/upload', { packages: pk, 'last-resort': last })).status, 200);
  const got = [];
  for (let i = 0; i < 3; i++) got.push((await b.post('keypackages/claim', { id: a.id })).json.packages[0].kp);
  assert.deepEqual(got, [b64u(pk[0]), b64u(pk[1]), b64u(last)]);
  // A device list naming another key claims nothing; replace drops the old stock.
  assert.deepEqual((await b.post('keypackages/claim', { id: a.id, devices: [rand(32)] })).json, { packages: [] });
  const pk2 = [rand(90)];
  await a.post('keypackages/upload', { packages: pk2, 'last-resort': last, replace: true });
  assert.equal((await b.post('keypackages/claim', { id: a.id, group: rand(32) })).json.packages[0].kp, b64u(pk2[0]));
  for (const body of [{ packages: 'x', 'last-resort': last }, { packages: [], 'last-resort': '!!' }, { packages: [] }]) {
    assert.equal((await a.post('keypackages/upload', body)).status, 400);
  }
  assert.equal((await b.post('keypackages/claim', { id: 'gv:aaaaaaaaaaaaaaaaaaaaaaaa' })).status, 404);
});

test('send fans out to every device of the named accounts; the inbox redelivers until acknowledged', async () => {
  const a = await account(hs, 'sender');
  const b = await account(hs, 'receiver');
  const d = appDelivery([a.id, b.id]);
  const r = await a.post('send', { deliveries: [d] });
  assert.deepEqual(r.json, { results: [{ status: 'sent' }] });
  const first = await b.get('inbox');
  assert.equal(first.json.items.length, 1);
  const item = first.json.items[0];
  assert.equal(typeof item.cursor, 'string');
  assert.equal(item.delivery.from, a.id);
  assert.equal(item.delivery.data, b64u(d.data));
  assert.equal(item.delivery.to, undefined);
  assert.deepEqual((await a.get('inbox')).json.items, [], 'the sending device gets no copy');
  // Offered again until acknowledged; acknowledging a cursor covers what came before.
  await a.post('send', { deliveries: [appDelivery([b.id])] });
  const again = await b.get('inbox');
  assert.equal(again.json.items.length, 2);
  assert.equal(again.json.items[0].cursor, item.cursor);
  assert.equal((await b.post('inbox/ack', { upto: again.json.items[1].cursor })).status, 200);
  assert.deepEqual((await b.get('inbox')).json.items, []);
  assert.equal((await b.post('inbox/ack', { upto: '999' })).status, 400);
  assert.equal((await b.post('inbox/ack', { upto: 7 })).status, 400);
});

test('a full inbox drops its oldest items and reports the gap once', async () => {
  const a = await account(hs, 'flooder');
  const b = await account(hs, 'flooded');
  for (let i = 0; i < 7; i++) await a.post('send', { deliveries: [appDelivery([b.id])] });
  const r = await b.get('inbox');
  assert.equal(r.json.items.length, 5);
  assert.equal(r.json.gap, true);
  assert.equal((await b.get('inbox')).json.gap, undefined);
});

test('send refuses malformed deliveries as a whole and unknown recipients', async () => {
  const a = await account(hs, 'strict');
  const cases = [
    { deliveries: [] },
    { deliveries: [appDelivery([a.id], { kind: 'x' })] },
    { deliveries: [appDelivery([a.id], { mls: 'bogus' })] },
    { deliveries: [appDelivery(['not-an-id'])] },
    { deliveries: [appDelivery([a.id], { epoch: -1 })] },
    { deliveries: [appDelivery([a.id], { extra: 1 })] },
    { deliveries: [{ id: rand(16), kind: 'link', to: ['gv:aaaaaaaaaaaaaaaaaaaaaaaa'], data: rand(5) }] },
  ];
  for (const body of cases) assert.equal((await a.post('send', body)).status, 400, JSON.stringify(body));
  const r = await a.post('send', { deliveries: [appDelivery(['gv:aaaaaaaaaaaaaaaaaaaaaaaa'])] });
  assert.equal(r.status, 404);
});

test('the stream: auth, ready, waiting items, new items, ping, ack, and ephemeral items', async () => {
  const a = await account(hs, 'streamer');
  const b = await account(hs, 'listener');
  await a.post('send', { deliveries: [appDelivery([b.id])] });
  const s = stream(hs.api, b.token);
  await s.next((f) => f.t === 'ready');
  const waiting = await s.next((f) => f.t === 'item');
  assert.equal(waiting.item.delivery.from, a.id);
  await a.post('send', { deliveries: [appDelivery([b.id], { ephemeral: true })] });
  const eph = await s.next((f) => f.t === 'item');
  assert.equal(eph.item.cursor, undefined, 'ephemeral items carry no cursor');
  s.send({ t: 'ping', n: 3 });
  assert.deepEqual(await s.next((f) => f.t === 'pong'), { t: 'pong', n: 3 });
  s.send({ t: 'ack', upto: waiting.item.cursor });
  s.send('not json');
  await until(async () => (await b.get('inbox')).json.items.length === 0, 30000, 'the ack to clear the inbox');
  assert.deepEqual((await b.get('inbox')).json.items, []);
  s.close();
  // Offline devices never see ephemeral deliveries.
  await a.post('send', { deliveries: [appDelivery([b.id], { ephemeral: true })] });
  assert.deepEqual((await b.get('inbox')).json.items, []);
});

test('the stream redelivers unacknowledged items on the next connection', async () => {
  const a = await account(hs, 'redo-a');
  const b = await account(hs, 'redo-b');
  await a.post('send', { deliveries: [appDelivery([b.id])] });
  let s = stream(hs.api, b.token);
  const one = await s.next((f) => f.t === 'item');
  s.close();
  await s.closed;
  s = stream(hs.api, b.token);
  const two = await s.next((f) => f.t === 'item');
  assert.equal(two.item.cursor, one.item.cursor);
  s.close();
});

test('stream close codes: 4401 for a bad token, 4403 for a removed device', async () => {
  assert.equal(await stream(hs.api, 'nope').closed, 4401);
  const a = await account(hs, 'closer');
  const second = newSigningKey();
  await a.append([{ op: 'add-device', key: second.pub, name: 'B' }]);
  const s = stream(hs.api, a.token);
  await s.next((f) => f.t === 'ready');
  const b = Object.assign(Object.create(Object.getPrototypeOf(a)), a);
  await b.login(second);
  await b.append([{ op: 'remove-device', key: a.device.pub }], second);
  assert.equal(await s.closed, 4403);
  // Without the subprotocol the upgrade is refused.
  const bad = stream(hs.api, b.token, { protocol: 'other' });
  assert.equal(await bad.closed, 1006);
});

test('link bundles go to the account\'s other devices only', async () => {
  const a = await account(hs, 'bundler');
  const second = newSigningKey();
  await a.append([{ op: 'add-device', key: second.pub, name: 'New' }]);
  const b = Object.assign(Object.create(Object.getPrototypeOf(a)), a);
  await b.login(second);
  const r = await a.post('send', { deliveries: [{ id: rand(16), kind: 'link', to: [a.id], data: rand(1200) }] });
  assert.deepEqual(r.json.results, [{ status: 'sent' }]);
  const items = (await b.get('inbox')).json.items.filter((i) => i.delivery);
  assert.equal(items.length, 1);
  assert.equal(items[0].delivery.kind, 'link');
  assert.deepEqual((await a.get('inbox')).json.items.filter((i) => i.delivery), []);
});

test('media: upload, download by id, size and type checks', async () => {
  const a = await account(hs, 'uploader');
  const b = await account(hs, 'downloader');
  const blob = rand(1000);
  const up = await http(hs.api + 'media/upload', { method: 'POST', raw: blob, token: a.token });
  assert.equal(up.status, 200);
  assert.equal(up.json.sha256, b64u(sha256(blob)));
  const down = await http(hs.api + `media/${hs.name}/${up.json.id}`, { token: b.token });
  assert.equal(down.status, 200);
  assert.deepEqual(down.bytes, blob);
  assert.equal((await http(hs.api + `media/${hs.name}/${b64u(rand(16))}`, { token: b.token })).status, 404);
  assert.equal((await http(hs.api + `media/${hs.name}/${up.json.id}`)).status, 401);
  assert.equal((await http(hs.api + 'media/upload', { method: 'POST', raw: blob, token: a.token, type: 'text/plain' })).status, 415);
  assert.equal((await http(hs.api + 'media/upload', { method: 'POST', raw: rand(5), token: a.token })).status, 400);
  const pic = await http(hs.api + 'media/upload-public', { method: 'POST', raw: rand(300), token: a.token, type: 'image/png' });
  assert.equal(pic.json.media.server, hs.name);
  assert.equal(pic.json.media.mime, 'image/png');
  assert.equal((await http(hs.api + 'media/upload-public', { method: 'POST', raw: rand(1000001), token: a.token, type: 'image/png' })).status, 413);
});

test('reports need the reporter, a reason and signed evidence', async () => {
  const a = await account(hs, 'reporter');
  const b = await account(hs, 'reported');
  const msg = signObject('app-message', { id: b.id, group: rand(32), ts: now(), c: { t: 'text', body: 'x' } }, b.device);
  const ok = { report: { reporter: a.id, reported: b.id, reason: 'spam', evidence: [{ msg, delivery: rand(16), blob: rand(32) }] } };
  assert.equal((await a.post('report', ok)).status, 200);
  assert.equal((await a.post('report', { ...ok, forward: true })).status, 200);
  const bad = [
    { report: { ...ok.report, reporter: b.id } },
    { report: { ...ok.report, reason: '  ' } },
    { report: { ...ok.report, evidence: [{ msg: { ...msg, s: b64u(rand(64)) } }] } },
    { report: { ...ok.report, evidence: [{ msg, delivery: rand(16) }] } },
  ];
  for (const body of bad) assert.ok((await a.post('report', body)).status >= 400);
});

test('turn is absent without a shared secret', async () => {
  const a = await account(hs, 'caller');
  assert.equal((await a.get('turn')).status, 404);
});
