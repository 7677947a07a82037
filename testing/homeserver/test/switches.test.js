import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, account, http, signObject, newSigningKey, rand, sha256 } from '../support/helpers.js';

let plain, switched;
before(async () => {
  plain = await startServer('plain.test');
  switched = await startServer('switched.test', ['--test-switches']);
});
after(() => {
  plain.stop();
  switched.stop();
});

function commit(group, epoch, key, to) {
  const data = rand(100);
  const next = newSigningKey();
  const request = signObject('commit-request', { group, epoch, hash: sha256(data), next: next.pub }, key);
  return { d: { id: rand(16), kind: 'mls', to, group, epoch, mls: 'commit', data, commit: request }, next };
}

test('without the option there is no switch to turn', async () => {
  const r = await http(plain.url + '/api/v1/test/switch', { method: 'POST', body: { name: 'chains-fail', on: true } });
  assert.equal(r.status, 404);
});

test('switched on, the hub accepts a commit for a passed epoch and routes it; off, it is stale again', async () => {
  const a = await account(switched, 'ann');
  const b = await account(switched, 'ben');
  const group = rand(32);
  const key = newSigningKey();
  await a.post('groups/create', { group, kind: 'group', 'epoch-key': key.pub });
  const first = commit(group, 0, key, [a.id, b.id]);
  assert.equal((await a.post('send', { deliveries: [first.d] })).json.results[0].status, 'sent');
  const second = commit(group, 0, key, [a.id, b.id]);
  assert.equal((await b.post('send', { deliveries: [second.d] })).json.results[0].error, 'stale-epoch');

  const sw = (name, on) => http(switched.url + '/api/v1/test/switch', { method: 'POST', body: { name, on } });
  assert.equal((await sw('passed-epochs', true)).status, 200);
  assert.equal((await sw('no-such', true)).status, 404);
  assert.equal((await b.post('send', { deliveries: [second.d] })).json.results[0].status, 'sent');
  const got = (await a.get('inbox')).json.items.filter((i) => i.delivery?.mls === 'commit');
  assert.equal(got.length, 1);
  assert.ok(got[0].delivery.receipt);
  // The hub's own record didn't move: the next epoch is still 1, under the first commit's key.
  assert.equal((await a.post('send', { deliveries: [commit(group, 1, first.next, [a.id]).d] })).json.results[0].status, 'sent');
  assert.equal((await sw('passed-epochs', false)).status, 200);
  assert.equal((await b.post('send', { deliveries: [commit(group, 0, key, [a.id]).d] })).json.results[0].error, 'stale-epoch');
});

test('switched on, chain requests fail until switched off', async () => {
  const a = await account(switched, 'cat');
  const sw = (on) => http(switched.url + '/api/v1/test/switch', { method: 'POST', body: { name: 'chains-fail', on } });
  assert.equal((await a.get(`chain/${a.id}`)).status, 200);
  await sw(true);
  assert.equal((await a.get(`chain/${a.id}`)).status, 503);
  await sw(false);
  assert.equal((await a.get(`chain/${a.id}`)).status, 200);
});
