import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, Account, account, http, now, signObject, newSigningKey, sha256, rand, b64u, writeJson } from '../support/helpers.js';

let hs;
before(async () => {
  hs = await startServer('acct.test', ['--private-invite', 'secret-code']);
});
after(() => hs.stop());

test('server document names the API, handles, invite and receipt keys', async () => {
  const r = await http(hs.url + '/.well-known/gostavel/server');
  assert.equal(r.status, 200);
  assert.equal(r.type, 'application/gostavel+json');
  assert.equal(r.json.name, 'acct.test');
  assert.equal(r.json.handles, 'acct.test');
  assert.equal(r.json.invite, 'welcome');
  assert.deepEqual(r.json.apis, [{ v: 1, client: hs.api }]);
  assert.equal(r.json.keys.length, 1);
  assert.equal(typeof r.json.keys[0].kid, 'string');
});

test('registration checks the genesis, home, handle, invite and clock', async () => {
  const a = new Account(hs, 'reg');
  const cases = [
    ['no invite', { genesis: a.genesis() }, 403, 'bad-invite'],
    ['wrong invite', { genesis: a.genesis(), invite: 'nope' }, 403, 'bad-invite'],
    ['clock off', { genesis: a.genesis(now() - 3600), invite: 'welcome' }, 403, 'clock-skew'],
    ['bad signature', { genesis: { ...a.genesis(), s: b64u(rand(64)) }, invite: 'welcome' }, 400, 'bad-genesis'],
    ['extra member', { genesis: a.genesis(), invite: 'welcome', x: 1 }, 400, 'bad-request'],
  ];
  for (const [what, body, status, code] of cases) {
    const r = await http(hs.api + 'register', { method: 'POST', body });
    assert.equal(r.status, status, what);
    assert.equal(r.json.error, code, what);
    if (code === 'clock-skew') assert.ok(Math.abs(r.json.now - now()) < 5);
  }
  const other = new Account({ ...hs, name: 'elsewhere.test' }, 'reg');
  other.handle = 'reg.acct.test';
  let r = await http(hs.api + 'register', { method: 'POST', body: { genesis: other.genesis(), invite: 'welcome' } });
  assert.equal(r.json.error, 'wrong-home');
  a.handle = 'reg.other.domain';
  r = await http(hs.api + 'register', { method: 'POST', body: { genesis: a.genesis(), invite: 'welcome' } });
  assert.equal(r.json.error, 'bad-handle');
  a.handle = 'reg.acct.test';
  await a.register('secret-code');
  const b = new Account(hs, 'reg');
  r = await http(hs.api + 'register', { method: 'POST', body: { genesis: b.genesis(), invite: 'welcome' } });
  assert.equal(r.status, 409);
  assert.equal(r.json.error, 'handle-taken');
});

test('sign-in: challenge, signed auth record, token; refusals', async () => {
  const a = await account(hs, 'signin');
  assert.ok(a.token);
  assert.equal((await a.get('inbox')).status, 200);
  assert.equal((await a.call('GET', 'inbox', undefined, 'bogus')).status, 401);
  assert.equal((await a.call('GET', 'inbox', undefined, null)).json.error, 'unauthorized');

  // A key that is not on the chain gets a challenge but no session.
  const stranger = newSigningKey();
  const c = await a.call('POST', 'auth/challenge', { id: a.id, key: stranger.pub }, null);
  assert.equal(c.status, 200);
  const mk = (nonce, key, extra = {}) => ({ auth: signObject('auth', { id: a.id, nonce, server: hs.name, ts: now(), name: 'Lorvane', ...extra }, key) });
  let r = await a.call('POST', 'auth/session', mk(c.json.nonce, stranger), null);
  assert.equal(r.status, 403);
  assert.equal(r.json.error, 'not-a-device');

  const c2 = await a.call('POST', 'auth/challenge', { id: a.id, key: a.device.pub }, null);
  r = await a.call('POST', 'auth/session', mk(c2.json.nonce, a.device, { ts: now() - 7200 }), null);
  assert.equal(r.json.error, 'clock-skew');
  assert.equal(typeof r.json.now, 'number');
  r = await a.call('POST', 'auth/session', mk(b64u(rand(32)), a.device), null);
  assert.equal(r.json.error, 'bad-nonce');
  r = await a.call('POST', 'auth/session', mk(c2.json.nonce, a.device, { server: 'other' }), null);
  assert.equal(r.json.error, 'wrong-server');
  r = await a.call('POST', 'auth/challenge', { id: 'gv:aaaaaaaaaaaaaaaaaaaaaaaa', key: a.device.pub }, null);
  assert.equal(r.status, 404);
});

test('chains: fetch, append with checks, alerts to other devices and updates to contacts', async () => {
  const a = await account(hs, 'chainer');
  const friend = await account(hs, 'friend');
  // Make them contacts through an invite.
  const inv = await friend.post('invites/create', { public: false });
  const req = signObject('contact-request', { from: a.id, to: friend.id, ts: now(), nonce: rand(16), invite: inv.json.code }, a.device);
  assert.equal((await a.post('contacts/request', { request: req })).status, 200);
  assert.equal((await friend.post('contacts/accept', { id: a.id })).status, 200);

  let r = await http(hs.api + `chain/${a.id}?home=${hs.name}`);
  assert.equal(r.status, 200);
  assert.equal(r.json.entries.length, 1);

  const second = newSigningKey();
  const refusals = [
    ['bad seq', a.entry([], a.device, { seq: 5 }), 'entry 1 doesn\'t continue the chain'],
    ['bad prev', a.entry([], a.device, { prev: rand(32) }), "entry 1 doesn't continue the chain"],
    ['stranger signs', a.entry([], newSigningKey()), 'entry 1 signed by an unauthorized key'],
    ['device moves commitment', a.entry([{ op: 'set-recovery', next: rand(32) }]), 'set-recovery must be signed by the recovery key'],
  ];
  for (const [what, entry, msg] of refusals) {
    r = await a.post('chain/append', { entry });
    assert.equal(r.status, 400, what);
    assert.equal(r.json.msg, msg, what);
  }
  r = await a.append([{ op: 'add-device', key: second.pub, name: 'Laptop' }]);
  assert.equal(r.status, 200);
  r = await http(hs.api + `chain/${a.id}`);
  assert.equal(r.json.entries.length, 2);

  // The second device signs in and removes the first: the first gets an alert
  // of level alarm, the contact a chain-update.
  const b = Object.assign(Object.create(Object.getPrototypeOf(a)), a, { token: undefined });
  await b.login(second);
  r = await b.append([{ op: 'remove-device', key: a.device.pub }], second);
  assert.equal(r.status, 200);
  r = await http(hs.api + `chain/${a.id}`);
  assert.equal(r.json.entries.length, 3);
  const fi = await friend.get('inbox');
  assert.ok(fi.json.items.some((i) => i.notice?.t === 'chain-update' && i.notice.id === a.id));
  // The removed device's session ended with the removal.
  assert.equal((await a.get('inbox')).status, 401);
  const ai = await b.get('inbox');
  assert.ok(!ai.json.items.some((i) => i.notice?.t === 'chain-alert'), 'the signer gets no alert');
});

test('recovery replaces the recent tail with a recovery-signed entry', async () => {
  const a = await account(hs, 'recoverer');
  const lost = newSigningKey();
  await a.append([{ op: 'add-device', key: lost.pub, name: 'Phone' }]);
  const fresh = newSigningKey();
  const next = newSigningKey();
  const ops = [
    { op: 'add-device', key: fresh.pub, name: 'Recovered device' },
    { op: 'remove-device', key: a.device.pub },
    { op: 'remove-device', key: lost.pub },
    { op: 'set-recovery', next: sha256(next.pub) },
  ];
  // A device key is no recovery key.
  let r = await http(hs.api + 'recover', { method: 'POST', body: { entry: a.entry(ops, a.device) } });
  assert.equal(r.status, 400);
  r = await http(hs.api + 'recover', { method: 'POST', body: { entry: a.entry(ops, a.recovery) } });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  assert.equal(r.json.id, a.id);
  r = await http(hs.api + `chain/${a.id}`);
  assert.equal(r.json.entries.length, 3);
  assert.equal((await a.get('inbox')).status, 401);
});

test('account keys, account data with version checks, and backups', async () => {
  const a = await account(hs, 'keeper');
  assert.deepEqual((await a.get('account/keys')).json, { items: [] });
  const copy = { via: 'recovery', ct: rand(44), commit: rand(32) };
  assert.equal((await a.post('account/keys', { set: copy })).status, 200);
  assert.equal((await a.post('account/keys', { set: { ...copy, ct: rand(44) } })).status, 200);
  assert.equal((await a.get('account/keys')).json.items.length, 1, 'one copy per via');
  assert.equal((await a.post('account/keys', { set: { via: 'other', ct: rand(44) } })).status, 400);
  assert.equal((await a.post('account/keys', { set: copy, remove: 'recovery' })).status, 400);
  assert.equal((await a.post('account/keys', { remove: 'recovery' })).status, 200);
  assert.deepEqual((await a.get('account/keys')).json, { items: [] });

  assert.deepEqual((await a.get('account/data')).json, { version: 0 });
  assert.equal((await a.post('account/data', { ct: rand(40), replaces: 0 })).status, 200);
  const conflict = await a.post('account/data', { ct: rand(40), replaces: 0 });
  assert.equal(conflict.status, 409);
  const d = await a.get('account/data');
  assert.equal(d.json.version, 1);
  assert.equal(d.json.ct.length, 54);

  assert.equal((await a.post('backup/put', { seq: 0, ct: rand(50), snapshot: true })).status, 200);
  assert.equal((await a.post('backup/put', { seq: 1, ct: rand(50) })).status, 200);
  assert.deepEqual((await a.get('backup/list')).json, { segments: [{ seq: 0, snapshot: true }, { seq: 1, snapshot: false }] });
  assert.equal((await a.get('backup/get?seq=1')).status, 200);
  assert.equal((await a.get('backup/get?seq=7')).status, 404);
  assert.equal((await a.get('backup/get?seq=x')).status, 400);
});

test('link proofs are kept per device key and shown only to their account', async () => {
  const a = await account(hs, 'linker');
  const other = await account(hs, 'nosy');
  const dev = newSigningKey();
  let r = await a.get(`link/proof/${b64u(dev.pub)}`);
  assert.equal(r.status, 404);
  const proof = signObject('link-proof', { id: a.id, hpke: rand(100), ts: now() }, dev);
  r = await http(hs.api + 'link/proof', { method: 'POST', body: { proof } });
  assert.equal(r.status, 200);
  r = await a.get(`link/proof/${b64u(dev.pub)}`);
  assert.equal(r.status, 200);
  assert.equal(writeJson(r.json.proof), writeJson(proof));
  assert.equal((await other.get(`link/proof/${b64u(dev.pub)}`)).status, 404);
  const forged = { ...proof, s: b64u(rand(64)) };
  assert.equal((await http(hs.api + 'link/proof', { method: 'POST', body: { proof: forged } })).status, 400);
});
