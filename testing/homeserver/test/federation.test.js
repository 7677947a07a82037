import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startServer, account, http, stream, now, signObject, newSigningKey, rand, b64u, sha256, writeJson, until } from '../support/helpers.js';

let A;
let B;
before(async () => {
  A = await startServer('a.fed');
  B = await startServer('b.fed', ['--peer', `a.fed=${A.url}`, '--delivery-expiry', '2']);
});
after(async () => {
  await B.stop();
  await A.stop();
});

const app = (to, group = rand(32), epoch = 0) => ({ id: rand(16), kind: 'mls', to, group, epoch, mls: 'app', data: rand(20) });

async function crossContacts(a, b) {
  const code = (await b.post('invites/create', {})).json.code;
  const req = signObject('contact-request', { from: a.id, to: b.id, ts: now(), nonce: rand(16), invite: code }, a.device);
  const r = await a.post('contacts/request', { request: req });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  assert.equal((await b.post('contacts/accept', { id: a.id })).status, 200);
}

test('servers know each other: documents, handles and chains across', async () => {
  const alice = await account(A, 'alice');
  const docA = (await http(A.url + '/.well-known/gostavel/server')).json;
  const bob = await account(B, 'bob');
  assert.deepEqual((await bob.get('servers/a.fed')).json, docA);
  // A learned about B from its introduction.
  assert.equal((await alice.get('servers/b.fed')).json.name, 'b.fed');
  assert.deepEqual((await http(B.api + `resolve/${alice.handle}`)).json, { id: alice.id, home: 'a.fed' });
  assert.deepEqual((await http(A.api + `resolve/${bob.handle}`)).json, { id: bob.id, home: 'b.fed' });
  const chain = await http(B.api + `chain/${alice.id}?home=a.fed`);
  assert.equal(chain.status, 200);
  assert.equal(chain.json.entries.length, 1);
  assert.equal((await http(B.api + `chain/${alice.id}?home=&fresh=1`)).status, 200);
  assert.equal((await http(B.api + 'chain/gv:aaaaaaaaaaaaaaaaaaaaaaaa')).status, 404);
});

test('contacts, deliveries, chain updates, presence and key packages across servers', async () => {
  const alice = await account(A, 'alice2');
  const bob = await account(B, 'bob2');
  // A wrong invite is refused by the addressee's server.
  const bad = signObject('contact-request', { from: bob.id, to: alice.id, ts: now(), nonce: rand(16), invite: 'nope' }, bob.device);
  assert.equal((await bob.post('contacts/request', { request: bad })).json.error, 'bad-invite');
  await crossContacts(bob, alice);
  assert.deepEqual((await bob.get('contacts')).json.items, [{ id: alice.id, state: 'contact' }]);
  const req = (await alice.get('inbox')).json.items.find((i) => i.notice?.t === 'contact-request');
  assert.equal(req.notice.chain.length, 1);

  const d = app([alice.id, bob.id]);
  assert.deepEqual((await bob.post('send', { deliveries: [d] })).json.results, [{ status: 'sent' }]);
  const got = (await alice.get('inbox')).json.items.find((i) => i.delivery);
  assert.equal(got.delivery.from, bob.id);
  assert.equal(got.delivery.data, b64u(d.data));

  const laptop = newSigningKey();
  assert.equal((await bob.append([{ op: 'add-device', key: laptop.pub, name: 'Laptop' }])).status, 200);
  await until(async () => (await alice.get('inbox')).json.items.some((i) => i.notice?.t === 'chain-update' && i.notice.id === bob.id), 30000, 'the chain-update notice');

  const s = stream(A.api, alice.token);
  await s.next((f) => f.t === 'ready');
  await bob.post('presence', { state: 'busy' });
  assert.equal((await s.next((f) => f.t === 'presence')).id, bob.id);
  s.close();

  await alice.post('profile', { profile: signObject('profile', { id: alice.id, v: 1, ts: now(), name: 'Alice' }, alice.device) });
  const prof = await http(B.api + `profile/${alice.id}?home=a.fed`);
  assert.equal(JSON.parse(prof.json.profile.b).name, 'Alice');
  assert.equal((await http(B.api + `profile/${bob.id}`)).status, 404);

  await alice.post('keypackages/upload', { packages: [rand(50)], 'last-resort': rand(50) });
  const claimed = await bob.post('keypackages/claim', { id: alice.id });
  assert.equal(claimed.json.packages.length, 1);
});

test('a hub on another server orders commits sent through the own server', async () => {
  const alice = await account(A, 'hubowner');
  const bob = await account(B, 'committer');
  await crossContacts(bob, alice);
  const group = rand(32);
  const key = newSigningKey();
  await alice.post('groups/create', { group, kind: 'direct', 'epoch-key': key.pub });
  const data = rand(100);
  const next = newSigningKey();
  const commitReq = signObject('commit-request', { group, epoch: 0, hash: sha256(data), next: next.pub }, key);
  const delivery = { id: rand(16), kind: 'mls', to: [alice.id, bob.id], group, epoch: 0, mls: 'commit', data, commit: commitReq, hub: 'a.fed' };
  const welcome = { id: rand(16), to: [alice.id], data: rand(80) };
  const r = await bob.post('send', { deliveries: [{ ...delivery, welcomes: [welcome] }] });
  assert.deepEqual(r.json.results, [{ status: 'sent' }]);
  const again = await bob.post('send', { deliveries: [delivery] });
  assert.deepEqual(again.json.results, [{ status: 'refused', error: 'stale-epoch' }]);

  const items = (await alice.get('inbox')).json.items;
  const commit = items.find((i) => i.delivery?.mls === 'commit');
  assert.ok(items.some((i) => i.delivery?.mls === 'welcome'));
  // The receipt verifies with the hub's key as the committer's server shows it.
  const doc = (await bob.get('servers/a.fed')).json;
  const rc = commit.delivery.receipt;
  const pub = Buffer.from(doc.keys.find((k) => k.kid === rc.kid).pub, 'base64url');
  const spki = crypto.createPublicKey({ key: Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), pub]), format: 'der', type: 'spki' });
  assert.ok(crypto.verify(null, Buffer.from(JSON.stringify(['gostavel/v1', rc.t, rc.b])), spki, Buffer.from(rc.s, 'base64url')));
  assert.equal(JSON.parse(rc.b).hub, 'a.fed');

  const hist = await bob.get(`groups/${b64u(group)}/commits?after=-1&hub=a.fed`);
  assert.equal(hist.status, 200);
  assert.equal(hist.json.items.length, 1);
  assert.equal(writeJson(hist.json.items[0].receipt), writeJson(rc));
  assert.equal((await bob.get(`groups/${b64u(group)}/commits?after=-1&hub=nowhere`)).status, 404);
  assert.equal((await bob.get(`groups/${b64u(group)}/commits?after=-1`)).status, 404, 'B is not the hub');

  const blob = rand(64);
  const up = await http(A.api + 'media/upload', { method: 'POST', raw: blob, token: alice.token });
  const down = await http(B.api + `media/a.fed/${up.json.id}`, { token: bob.token });
  assert.deepEqual(down.bytes, blob);
  assert.equal((await http(B.api + `media/a.fed/${b64u(rand(16))}`, { token: bob.token })).status, 404);
});

test('an account moves from one server to the other', async () => {
  const carol = await account(A, 'carol');
  const dave = await account(A, 'dave');
  await crossContacts(dave, carol);
  const handle = 'carol.b.fed';
  const moving = carol.entry([{ op: 'set-home', home: 'b.fed' }, { op: 'set-handle', handle }]);
  const chain = [...carol.entries, moving];
  const move = (extra = {}) => signObject('move', { id: carol.id, server: 'b.fed', head: sha256(writeJson(moving)), ts: now(), contacts: [dave.id], groups: [rand(32)], ...extra }, carol.device);
  let r = await http(B.api + 'register', { method: 'POST', body: { chain, move: move(), invite: 'welcome', check: true } });
  assert.deepEqual(r.json, {});
  r = await http(B.api + 'register', { method: 'POST', body: { chain, move: move({ head: rand(32) }), invite: 'welcome', check: true } });
  assert.equal(r.status, 400);
  // Before the old home holds the moving entry the new one refuses.
  r = await http(B.api + 'register', { method: 'POST', body: { chain, move: move(), invite: 'welcome' } });
  assert.equal(r.status, 409);
  assert.equal((await carol.post('chain/append', { entry: moving })).status, 200);
  carol.entries.push(moving);
  r = await http(B.api + 'register', { method: 'POST', body: { chain, move: move(), invite: 'welcome' } });
  assert.deepEqual(r.json, { id: carol.id });
  carol.server = B;
  await carol.login();
  assert.equal((await carol.get('inbox')).status, 200);
  assert.deepEqual((await carol.get('contacts')).json.items, [{ id: dave.id, state: 'contact' }]);
  // Her contacts on the old server reach her at the new one.
  assert.deepEqual((await dave.post('send', { deliveries: [app([carol.id])] })).json.results, [{ status: 'sent' }]);
  assert.ok((await carol.get('inbox')).json.items.some((i) => i.delivery?.from === dave.id));
  assert.deepEqual((await http(A.api + `resolve/${handle}`)).json, { id: carol.id, home: 'b.fed' });
  const c = await http(A.api + 'auth/challenge', { method: 'POST', body: { id: carol.id, key: carol.device.pub } });
  assert.equal(c.status, 404, 'the old home no longer signs her in');
});

test('deliveries to an unreachable server expire with a notice', async () => {
  const alice = await account(A, 'gone');
  const bob = await account(B, 'waiting');
  await crossContacts(bob, alice);
  await A.stop();
  const r = await bob.post('send', { deliveries: [app([alice.id])] });
  assert.deepEqual(r.json.results, [{ status: 'sent' }]);
  const notice = await until(async () => (await bob.get('inbox')).json.items.find((it) => it.notice?.t === 'delivery-failed'), 30000, 'the delivery-failed notice');
  assert.deepEqual(notice.notice, { t: 'delivery-failed', to: [alice.id], reason: 'expired' });
});

// A peer's reply body may take longer than the answer itself (a large file on
// a loaded machine); a peer that never answers is unreachable, not an error.
test('a slow reply body still arrives; a silent peer is unreachable', async () => {
  const { request } = await import('../lib/federation.js');
  const http_mod = await import('node:http');
  const srv = http_mod.createServer((req, res) => {
    if (req.url === '/silent') return; // never answers
    res.writeHead(200, { 'content-type': 'application/octet-stream' });
    res.write(Buffer.alloc(10, 1));
    setTimeout(() => res.end(Buffer.alloc(10, 2)), 5500);
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${srv.address().port}`;
  try {
    const slow = await request(`${base}/slow`, { method: 'GET' });
    assert.equal(slow.status, 200);
    assert.equal(slow.bytes.length, 20);
    await assert.rejects(request(`${base}/silent`, { method: 'GET' }), (e) => e.status === 502 && e.code === 'peer-unreachable');
  } finally {
    srv.closeAllConnections();
    srv.close();
  }
});
