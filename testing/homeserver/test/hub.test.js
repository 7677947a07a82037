import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startServer, account, http, signObject, newSigningKey, rand, b64u, sha256, writeJson } from '../support/helpers.js';

let hs;
before(async () => {
  hs = await startServer('hub.test', ['--keep-commits', '2']);
});
after(() => hs.stop());

// A group as its members see it: the hub key of the current epoch and the
// next one, advanced when the hub accepts.
class Group {
  constructor() {
    this.id = rand(32);
    this.epoch = 0;
    this.key = newSigningKey();
  }

  commit(to, { key = this.key, epoch = this.epoch, welcomes, next = newSigningKey() } = {}) {
    const data = rand(200);
    const request = signObject('commit-request', { group: this.id, epoch, hash: sha256(data), next: next.pub }, key);
    const d = { id: rand(16), kind: 'mls', to, group: this.id, epoch, mls: 'commit', data, commit: request };
    if (welcomes) d.welcomes = welcomes;
    return { d, data, next };
  }
}

function verifyReceipt(receipt, doc, group, epoch, data) {
  assert.equal(receipt.t, 'commit-receipt');
  assert.equal(receipt.k, undefined);
  const key = doc.keys.find((k) => k.kid === receipt.kid);
  assert.ok(key, 'the receipt names a published key');
  const spki = Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), Buffer.from(key.pub, 'base64url')]);
  const pub = crypto.createPublicKey({ key: spki, format: 'der', type: 'spki' });
  const input = Buffer.from(JSON.stringify(['gostavel/v1', receipt.t, receipt.b]));
  assert.ok(crypto.verify(null, input, pub, Buffer.from(receipt.s, 'base64url')), 'the receipt verifies with the published key');
  const body = JSON.parse(receipt.b);
  assert.deepEqual(body, { epoch, group: b64u(group), hash: b64u(sha256(data)), hub: doc.name, ts: body.ts });
}

test('groups/create takes an id once', async () => {
  const a = await account(hs, 'creator');
  const g = new Group();
  const body = { group: g.id, kind: 'group', 'epoch-key': g.key.pub };
  assert.equal((await a.post('groups/create', body)).status, 200);
  const again = await a.post('groups/create', body);
  assert.equal(again.status, 409);
  assert.equal((await a.post('groups/create', { ...body, group: rand(31) })).status, 400);
  assert.equal((await a.post('groups/create', { ...body, kind: 'chat' })).status, 400);
  assert.equal((await a.post('groups/register', { group: g.id })).status, 200);
  assert.equal((await a.post('groups/unregister', { group: g.id })).status, 200);
});

test('the hub orders commits: one per epoch, signed receipts, welcomes, stale refusals', async () => {
  const a = await account(hs, 'alice');
  const b = await account(hs, 'bob');
  const c = await account(hs, 'carol');
  const g = new Group();
  await a.post('groups/create', { group: g.id, kind: 'group', 'epoch-key': g.key.pub });
  const doc = (await http(hs.url + '/.well-known/gostavel/server')).json;

  // Two members race for epoch 0: exactly one wins, the other is stale.
  const x = g.commit([a.id, b.id], { welcomes: [{ id: rand(16), to: [c.id], data: rand(300) }] });
  const y = g.commit([a.id, b.id]);
  const [rx, ry] = await Promise.all([a.post('send', { deliveries: [x.d] }), b.post('send', { deliveries: [y.d] })]);
  const outcomes = [rx.json.results[0], ry.json.results[0]];
  const winners = outcomes.filter((r) => r.status === 'sent');
  assert.equal(winners.length, 1, JSON.stringify(outcomes));
  assert.deepEqual(outcomes.find((r) => r.status !== 'sent'), { status: 'refused', error: 'stale-epoch' });
  const won = outcomes[0].status === 'sent' ? x : y;
  const [winner, loser] = outcomes[0].status === 'sent' ? [a, b] : [b, a];

  // The commit reaches the other member with a receipt; the welcome its addressee.
  const got = (await loser.get('inbox')).json.items.find((i) => i.delivery?.mls === 'commit');
  assert.ok(got, 'commit delivered');
  assert.equal(got.delivery.commit, undefined);
  verifyReceipt(got.delivery.receipt, doc, g.id, 0, won.data);
  assert.deepEqual((await winner.get('inbox')).json.items.filter((i) => i.delivery?.mls === 'commit'), []);
  if (won === x) {
    const w = (await c.get('inbox')).json.items.find((i) => i.delivery?.mls === 'welcome');
    assert.equal(w.delivery.from, a.id);
  }
  g.epoch = 1;
  g.key = won.next;

  // The old hub key no longer signs for epoch 1; the announced next one does.
  const stale = g.commit([a.id], { key: newSigningKey() });
  assert.deepEqual((await a.post('send', { deliveries: [stale.d] })).json.results[0], { status: 'refused', error: 'wrong-hub-key' });
  const bad = g.commit([a.id]);
  bad.d.data = rand(200); // request no longer matches the commit
  assert.equal((await a.post('send', { deliveries: [bad.d] })).json.results[0].error, 'commit-request-mismatch');

  // Application messages for a passed epoch are refused as stale.
  const app = { id: rand(16), kind: 'mls', to: [a.id, b.id], group: g.id, epoch: 0, mls: 'app', data: rand(10) };
  assert.deepEqual((await a.post('send', { deliveries: [app] })).json.results[0], { status: 'refused', error: 'stale-epoch' });
  assert.equal((await a.post('send', { deliveries: [{ ...app, epoch: 1 }] })).json.results[0].status, 'sent');
  // A later epoch than this hub ordered: the group moved on elsewhere.
  assert.equal((await a.post('send', { deliveries: [{ ...app, epoch: 4 }] })).json.results[0].status, 'sent');

  // A forged commit request is a bad request, not a hub decision.
  const forged = g.commit([a.id]);
  forged.d.commit = { ...forged.d.commit, s: b64u(rand(64)) };
  assert.equal((await a.post('send', { deliveries: [forged.d] })).status, 400);
});

test('commit history with receipts, paging by epoch, and 410 once pruned', async () => {
  const a = await account(hs, 'historian');
  const g = new Group();
  await a.post('groups/create', { group: g.id, kind: 'direct', 'epoch-key': g.key.pub });
  const doc = (await a.get(`servers/${hs.name}`)).json;
  assert.equal(doc.name, hs.name);
  const datas = [];
  for (let i = 0; i < 3; i++) {
    const c = g.commit([a.id]);
    assert.equal((await a.post('send', { deliveries: [c.d] })).json.results[0].status, 'sent');
    datas.push(c.data);
    g.epoch++;
    g.key = c.next;
  }
  // Only the last two are kept.
  let r = await a.get(`groups/${b64u(g.id)}/commits?after=0`);
  assert.equal(r.status, 200);
  assert.deepEqual(r.json.items.map((i) => i.epoch), [1, 2]);
  r.json.items.forEach((item, i) => {
    assert.equal(item.data, b64u(datas[i + 1]));
    verifyReceipt(item.receipt, doc, g.id, i + 1, datas[i + 1]);
  });
  assert.deepEqual((await a.get(`groups/${b64u(g.id)}/commits?after=2`)).json.items, []);
  r = await a.get(`groups/${b64u(g.id)}/commits?after=-1`);
  assert.equal(r.status, 410);
  assert.equal(r.json.error, 'gone');
  assert.equal((await a.get(`groups/${b64u(rand(32))}/commits?after=-1`)).status, 404);
  assert.equal((await a.get(`groups/${b64u(g.id)}/commits?after=x`)).status, 400);
  assert.equal((await a.get(`groups/${b64u(g.id)}/commits?after=-2`)).status, 400);
  assert.equal((await a.get('servers/nowhere.test')).status, 404);
});

test('a hub moved here starts at the announced epoch', async () => {
  const a = await account(hs, 'mover');
  const g = new Group();
  g.epoch = 10;
  await a.post('groups/create', { group: g.id, kind: 'group', 'epoch-key': g.key.pub, epoch: 10 });
  assert.equal((await a.post('send', { deliveries: [g.commit([a.id], { epoch: 9 }).d] })).json.results[0].error, 'stale-epoch');
  assert.equal((await a.post('send', { deliveries: [g.commit([a.id]).d] })).json.results[0].status, 'sent');
  assert.equal(writeJson((await a.get(`groups/${b64u(g.id)}/commits?after=9`)).json.items.map((i) => i.epoch)), '[10]');
});
