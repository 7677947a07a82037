import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, account, http, stream, now, signObject, rand, b64u, sha256, writeJson, until } from '../support/helpers.js';

let hs;
before(async () => {
  hs = await startServer('social.test', ['--turn-secret', 'turn-secret', '--turn-url', 'turn:127.0.0.1:3478', '--media-ttl', '1']);
});
after(() => hs.stop());

const request = (from, to, invite) => signObject('contact-request', { from: from.id, to: to.id, ts: now(), nonce: rand(16), invite }, from.device);

async function befriend(a, b) {
  const code = (await b.post('invites/create', { public: false })).json.code;
  assert.equal((await a.post('contacts/request', { request: request(a, b, code) })).status, 200);
  assert.equal((await b.post('contacts/accept', { id: a.id })).status, 200);
}

test('contact requests need a valid invite and reach the addressee with the chain', async () => {
  const a = await account(hs, 'asker');
  const b = await account(hs, 'askee');
  const bad = await a.post('contacts/request', { request: request(a, b, 'wrong') });
  assert.equal(bad.status, 403);
  assert.equal(bad.json.error, 'bad-invite');
  const code = (await b.post('invites/create', { uses: 1 })).json.code;
  assert.match(code, /^[A-Za-z0-9-]{1,64}$/);
  const forged = { ...request(a, b, code), s: b64u(rand(64)) };
  assert.equal((await a.post('contacts/request', { request: forged })).status, 400);
  assert.equal((await b.post('contacts/request', { request: request(a, b, code) })).status, 403, 'only the requester sends it');
  const req = request(a, b, code);
  assert.equal((await a.post('contacts/request', { request: req })).status, 200);
  const notice = (await b.get('inbox')).json.items.find((i) => i.notice?.t === 'contact-request').notice;
  assert.equal(writeJson(notice.request), writeJson(req));
  assert.equal(notice.chain.length, 1);
  // A one-use code is spent.
  const c = await account(hs, 'latecomer');
  assert.equal((await c.post('contacts/request', { request: request(c, b, code) })).json.error, 'bad-invite');
  assert.deepEqual((await a.get('contacts')).json.items, [{ id: b.id, state: 'pending-out' }]);
  const bi = (await b.get('contacts')).json.items;
  assert.equal(bi[0].state, 'pending-in');
  assert.equal(writeJson(bi[0].request), writeJson(req));
  assert.equal((await a.post('contacts/accept', { id: b.id })).status, 409, 'the asker cannot accept');
  assert.equal((await b.post('contacts/accept', { id: a.id })).status, 200);
  assert.deepEqual((await a.get('contacts')).json.items, [{ id: b.id, state: 'contact' }]);
});

test('decline, cancel, remove, block and unblock', async () => {
  const a = await account(hs, 'decl-a');
  const b = await account(hs, 'decl-b');
  const code = (await b.post('invites/create', { public: true })).json.code;
  const req = request(a, b, code);
  await a.post('contacts/request', { request: req });
  const decline = signObject('contact-decline', { from: b.id, to: a.id, request: sha256(writeJson(req)), ts: now() }, b.device);
  assert.equal((await a.post('contacts/decline', { decline })).status, 403);
  assert.equal((await b.post('contacts/decline', { decline })).status, 200);
  assert.deepEqual((await a.get('contacts')).json.items, []);
  const n = (await a.get('inbox')).json.items.find((i) => i.notice?.t === 'contact-declined');
  assert.equal(writeJson(n.notice.decline), writeJson(decline));
  assert.equal((await b.post('contacts/decline', { decline })).status, 409);

  await a.post('contacts/request', { request: request(a, b, code) });
  assert.equal((await a.post('contacts/cancel', { id: b.id })).status, 200);
  assert.deepEqual((await b.get('contacts')).json.items, []);
  assert.equal((await a.post('contacts/cancel', { id: b.id })).status, 409);

  const seen = (await b.get('inbox')).json.items;
  if (seen.length) await b.post('inbox/ack', { upto: seen[seen.length - 1].cursor });
  assert.equal((await b.post('contacts/block', { id: a.id })).status, 200);
  // A blocked requester and its deliveries are dropped without a trace.
  assert.equal((await a.post('contacts/request', { request: request(a, b, code) })).status, 200);
  await a.post('send', { deliveries: [{ id: rand(16), kind: 'mls', to: [b.id], group: rand(32), epoch: 0, mls: 'app', data: rand(9) }] });
  assert.deepEqual((await b.get('inbox')).json.items, []);
  assert.deepEqual((await b.get('contacts')).json.items, [{ id: a.id, state: 'blocked' }]);
  assert.equal((await b.post('contacts/unblock', { id: a.id })).status, 200);
  assert.equal((await b.post('contacts/unblock', { id: a.id })).status, 409);
  assert.equal((await b.post('contacts/remove', { id: a.id })).status, 200);
  assert.equal((await b.post('contacts/block', { id: 'nobody' })).status, 400);
});

test('a block ends the relationship on both sides, and after an unblock either side can ask again', async () => {
  const a = await account(hs, 'again-a');
  const b = await account(hs, 'again-b');
  await befriend(a, b);
  assert.equal((await b.post('contacts/block', { id: a.id })).status, 200);
  assert.deepEqual((await a.get('contacts')).json.items, [], "the blocked side's record goes");
  assert.equal((await b.post('contacts/unblock', { id: a.id })).status, 200);
  // The blocked side asks again: the request arrives.
  const drain = async (x) => {
    const items = (await x.get('inbox')).json.items;
    if (items.length) await x.post('inbox/ack', { upto: items[items.length - 1].cursor });
    return items;
  };
  await drain(b);
  const code = (await b.post('invites/create', { public: false })).json.code;
  assert.equal((await a.post('contacts/request', { request: request(a, b, code) })).status, 200);
  assert.ok((await drain(b)).some((i) => i.notice?.t === 'contact-request'));
  assert.equal((await b.post('contacts/accept', { id: a.id })).status, 200);
  assert.deepEqual((await a.get('contacts')).json.items, [{ id: b.id, state: 'contact' }]);

  // A contact whose side lost the relationship asks again: it arrives too.
  await drain(a);
  const codeA = (await a.post('invites/create', { public: false })).json.code;
  assert.equal((await b.post('contacts/remove', { id: a.id })).status, 200);
  assert.deepEqual((await a.get('contacts')).json.items, []);
  await befriend(b, a);
  assert.equal((await b.post('contacts/request', { request: request(b, a, codeA) })).status, 200);
  assert.ok((await drain(a)).some((i) => i.notice?.t === 'contact-request'), 'a contact asking again is heard');
  assert.equal((await a.get('contacts')).json.items[0].state, 'pending-in');
});

test('resolve finds local handles; unknown ones are 404', async () => {
  const a = await account(hs, 'findme');
  assert.deepEqual((await http(hs.api + `resolve/${a.handle}`)).json, { id: a.id, home: hs.name });
  assert.deepEqual((await http(hs.api + `resolve/%40${a.handle}`)).status, 404);
  assert.equal((await http(hs.api + 'resolve/nobody.social.test')).status, 404);
  assert.equal((await http(hs.api + 'resolve/%E0%A4%A')).status, 400);
});

test('profiles: versions only go up, public invites must be the account\'s own', async () => {
  const a = await account(hs, 'profiled');
  const b = await account(hs, 'reader');
  assert.equal((await http(hs.api + `profile/${a.id}?home=${hs.name}`)).status, 404);
  const prof = (v, extra = {}) => ({ profile: signObject('profile', { id: a.id, v, ts: now(), name: 'A', ...extra }, a.device) });
  assert.equal((await a.post('profile', prof(1))).status, 200);
  assert.equal((await a.post('profile', prof(1))).status, 409);
  assert.equal((await a.post('profile', prof(2, { invite: 'made-up' }))).status, 400);
  const pub = (await a.post('invites/create', { public: true })).json.code;
  const priv = (await a.post('invites/create', { public: false })).json.code;
  assert.equal((await a.post('profile', prof(2, { invite: priv }))).status, 400);
  assert.equal((await a.post('profile', prof(2, { invite: pub }))).status, 200);
  assert.equal((await b.post('profile', prof(3))).status, 403, 'someone else\'s profile');
  const got = await http(hs.api + `profile/${a.id}`);
  assert.equal(JSON.parse(got.json.profile.b).v, 2);
  // A public invite works for anyone, many times.
  assert.equal((await b.post('contacts/request', { request: request(b, a, pub) })).status, 200);
});

test('presence reaches contacts\' streams with the profile version', async () => {
  const a = await account(hs, 'present');
  const b = await account(hs, 'watcher');
  await befriend(a, b);
  await a.post('profile', { profile: signObject('profile', { id: a.id, v: 4, ts: now() }, a.device) });
  const s = stream(hs.api, b.token);
  await s.next((f) => f.t === 'ready');
  assert.equal((await a.post('presence', { state: 'away', status: 'lunch' })).status, 200);
  const f = await s.next((x) => x.t === 'presence');
  assert.deepEqual({ ...f, ts: 0 }, { t: 'presence', id: a.id, state: 'away', status: 'lunch', ts: 0, pv: 4 });
  s.close();
  // A stream that opens later gets the current presence of its contacts.
  const s2 = stream(hs.api, b.token);
  assert.equal((await s2.next((x) => x.t === 'presence')).state, 'away');
  s2.close();
  assert.equal((await a.post('presence', { state: 'sleeping' })).status, 400);
  assert.equal((await a.post('presence', { state: 'busy', status: 'x'.repeat(129) })).status, 400);
});

test('media is gone (410) after its time', async () => {
  const a = await account(hs, 'ephemeral-media');
  const up = await http(hs.api + 'media/upload', { method: 'POST', raw: rand(100), token: a.token });
  const status = async () => (await http(hs.api + `media/${hs.name}/${up.json.id}`, { token: a.token })).status;
  await until(async () => (await status()) === 410, 30000, 'the media to expire');
});

test('turn gives time-limited shared-secret credentials', async () => {
  const a = await account(hs, 'turner');
  const r = await a.get('turn');
  assert.deepEqual(r.json.urls, ['turn:127.0.0.1:3478']);
  const [exp, who] = r.json.username.split(':');
  assert.ok(Number(exp) > now());
  assert.equal(`${who}:${r.json.username.split(':')[2]}`, a.id);
  const { createHmac } = await import('node:crypto');
  assert.equal(r.json.credential, createHmac('sha1', 'turn-secret').update(r.json.username).digest('base64'));
});
