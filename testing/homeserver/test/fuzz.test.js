// Random and mutated requests at every operation: the server answers each
// with an error object (never a 5xx), refusals change nothing, and it stays up.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startServer, account, http, stream, now, signObject, newSigningKey, rand, sha256, writeJson } from '../support/helpers.js';

const MAX_REQUESTS = 1500;
const MAX_MS = 15000;

let hs;
let a;
let b;
before(async () => {
  hs = await startServer('fuzz.test');
  a = await account(hs, 'fuzzer');
  b = await account(hs, 'bystander');
});
after(() => hs.stop());

// A seeded generator, so that a failure can be replayed.
let seed = Number(process.env.FUZZ_SEED ?? crypto.randomInt(1 << 30));
const rnd = () => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
};
const pick = (xs) => xs[Math.floor(rnd() * xs.length)];

function templates() {
  const g = new Account0();
  return [
    ['POST', 'register', { genesis: g.genesis, invite: 'welcome' }],
    ['POST', 'auth/challenge', { id: a.id, key: a.device.pub }],
    ['POST', 'auth/session', { auth: signObject('auth', { id: a.id, nonce: rand(32), server: hs.name, ts: now(), name: 'x' }, a.device) }],
    ['POST', 'chain/append', { entry: a.entry([{ op: 'add-device', key: rand(32), name: 'n' }]) }],
    ['POST', 'recover', { entry: a.entry([{ op: 'set-recovery', next: rand(32) }], a.recovery) }],
    ['POST', 'account/keys', { set: { via: 'recovery', ct: rand(44), commit: rand(32) } }],
    ['POST', 'account/data', { ct: rand(30), replaces: 0 }],
    ['POST', 'backup/put', { seq: 1, ct: rand(30), snapshot: true }],
    ['POST', 'link/proof', { proof: signObject('link-proof', { id: a.id, hpke: rand(40), ts: now() }, newSigningKey()) }],
    ['POST', 'keypackages/upload', { packages: [rand(30)], 'last-resort': rand(30), replace: true }],
    ['POST', 'keypackages/claim', { id: b.id, devices: [b.device.pub] }],
    ['POST', 'inbox/ack', { upto: '1' }],
    ['POST', 'send', { deliveries: [{ id: rand(16), kind: 'mls', to: [b.id], group: rand(32), epoch: 0, mls: 'app', data: rand(20) }] }],
    ['POST', 'send', {
      deliveries: [{
        id: rand(16), kind: 'mls', to: [b.id], group: rand(32), epoch: 0, mls: 'commit', data: rand(20),
        commit: signObject('commit-request', { group: rand(32), epoch: 0, hash: rand(32), next: rand(32) }, newSigningKey()),
        welcomes: [{ id: rand(16), to: [b.id], data: rand(10) }],
      }],
    }],
    ['POST', 'groups/create', { group: rand(32), kind: 'group', 'epoch-key': rand(32) }],
    ['POST', 'groups/register', { group: rand(32) }],
    ['POST', 'groups/unregister', { group: rand(32) }],
    ['POST', 'report', { report: { reporter: a.id, reported: b.id, reason: 'r' }, forward: true }],
    ['POST', 'contacts/request', { request: signObject('contact-request', { from: a.id, to: b.id, ts: now(), nonce: rand(16), invite: 'x' }, a.device) }],
    ['POST', 'contacts/decline', { decline: signObject('contact-decline', { from: a.id, to: b.id, request: rand(32), ts: now() }, a.device) }],
    ...['accept', 'cancel', 'remove', 'block', 'unblock'].map((op) => ['POST', `contacts/${op}`, { id: b.id }]),
    ['POST', 'invites/create', { public: true, uses: 3 }],
    ['POST', 'profile', { profile: signObject('profile', { id: a.id, v: 1, ts: now(), name: 'n' }, a.device) }],
    ['POST', 'presence', { state: 'away', status: 's' }],
  ];
}

class Account0 {
  constructor() {
    const dev = newSigningKey();
    this.genesis = signObject('chain-entry', {
      seq: 0, ts: now(), ops: [{ op: 'add-device', key: dev.pub }, { op: 'set-home', home: hs.name }, { op: 'set-handle', handle: `f${crypto.randomInt(1e9)}.${hs.name}` }, { op: 'set-recovery', next: sha256(rand(8)) }],
    }, dev);
  }
}

const GETS = () => {
  const junk = pick(['', 'x', '%00', '%ZZ', 'gv:' + 'a'.repeat(24), b.id, '..', encodeURIComponent('ü/?#'), 'A'.repeat(3000), '-1', '99999999999999999999']);
  return pick([
    `chain/${junk}?home=${junk}&fresh=1`, `resolve/${junk}`, `profile/${junk}?home=${junk}`, `groups/${junk}/commits?after=${junk}&hub=${junk}`,
    `media/${junk}/${junk}`, `link/proof/${junk}`, `servers/${junk}`, `backup/get?seq=${junk}`, 'inbox', 'contacts', 'account/keys',
    'account/data', 'backup/list', 'turn', `nothing/${junk}`,
  ]);
};

function mutate(v, depth = 0) {
  if (v instanceof Uint8Array) v = Buffer.from(v).toString('base64url');
  const r = rnd();
  if (depth > 4 || r < 0.15) {
    return pick([null, true, -1, 0, 2 ** 53 - 1, '', '!!', 'A'.repeat(100000), [], {}, [[[[]]]], { __proto__: 1 }, 'gv:zzzz', '=='.repeat(3)]);
  }
  if (Array.isArray(v)) {
    const out = v.map((x) => (rnd() < 0.3 ? mutate(x, depth + 1) : x));
    if (rnd() < 0.2) out.push(mutate(null, depth + 1));
    if (rnd() < 0.2) out.length = 0;
    return out;
  }
  if (v && typeof v === 'object') {
    const out = { ...v };
    const keys = Object.keys(out);
    if (keys.length && rnd() < 0.3) delete out[pick(keys)];
    if (keys.length && rnd() < 0.5) out[pick(keys)] = mutate(out[pick(keys)], depth + 1);
    if (rnd() < 0.15) out[pick(['x', 'to', 's', 'b', 'k', 'kid', '__proto__', 'constructor'])] = mutate(null, depth + 1);
    return out;
  }
  if (typeof v === 'string' && v.length && rnd() < 0.5) {
    const chars = [...v];
    chars[Math.floor(rnd() * chars.length)] = pick(['A', '-', '_', '=', '\u0000', 'é', '"']);
    return chars.join('');
  }
  return mutate(null, depth + 1);
}

function rawBody(template) {
  const r = rnd();
  if (r < 0.1) return crypto.randomBytes(Math.floor(rnd() * 200));
  if (r < 0.15) return '['.repeat(100) + ']'.repeat(100);
  if (r < 0.2) return JSON.stringify(template, null, 1); // not canonical
  if (r < 0.25) return writeJson(template).slice(0, Math.floor(rnd() * 40));
  if (r < 0.3) return '{"a":1.5}';
  if (r < 0.35) return '{"a":1,"a":2}';
  return writeJson(mutate(template));
}

// What the two accounts can see of their own state.
async function fingerprint() {
  const parts = [];
  for (const [who, p] of [[a, 'inbox'], [a, 'contacts'], [a, 'account/keys'], [a, 'account/data'], [a, 'backup/list'], [b, 'inbox'], [b, 'contacts']]) {
    const r = await who.get(p);
    parts.push(r.status, writeJson(r.json));
  }
  parts.push(writeJson((await http(hs.api + `chain/${a.id}`)).json));
  return parts.join('|');
}

test('random and mutated bodies at every operation', async () => {
  const started = Date.now();
  const base = templates();
  let before = await fingerprint();
  let count = 0;
  const seen = new Set();
  while (count < MAX_REQUESTS && Date.now() - started < MAX_MS) {
    count++;
    let r;
    let what;
    if (rnd() < 0.2) {
      const p = GETS();
      what = `GET ${p}`;
      r = await http(hs.api + p, { token: rnd() < 0.8 ? a.token : undefined });
    } else {
      const [, p, t] = pick(base);
      const body = rawBody(t);
      const type = rnd() < 0.05 ? 'text/plain' : undefined;
      what = `POST ${p} ${String(body).slice(0, 200)}`;
      if (rnd() < 0.05) r = await http(hs.url + '/_fed/' + pick(['deliver', 'commit', 'chain', 'hello', 'x']), { method: 'POST', body });
      else r = await http(hs.api + p, { method: 'POST', body: typeof body === 'string' ? body : undefined, raw: typeof body === 'string' ? undefined : body, type: type ?? (typeof body === 'string' ? undefined : 'application/gostavel+json'), token: rnd() < 0.9 ? a.token : undefined });
    }
    assert.ok(r.status < 500, `${what} -> ${r.status} ${JSON.stringify(r.json)} (seed ${process.env.FUZZ_SEED ?? 'random'})`);
    if (r.status >= 400) {
      assert.equal(typeof r.json?.error, 'string', what);
      assert.equal(typeof r.json?.msg, 'string', what);
      seen.add(r.status);
    }
    // Refusals change nothing; check every few requests to keep the run short.
    if (count % 5 === 0 || r.status < 400) {
      const now2 = await fingerprint();
      if (r.status >= 400) assert.equal(now2, before, `state changed after refused ${what}`);
      before = now2;
    }
  }
  assert.ok(hs.alive(), 'the server is still up');
  assert.ok(seen.has(400) && seen.has(401), [...seen].join(','));
  assert.equal((await http(hs.url + '/.well-known/gostavel/server')).status, 200);
});

test('oversized bodies are refused', async () => {
  const big = '"' + 'A'.repeat(25 << 20) + '"';
  const r = await http(hs.api + 'send', { method: 'POST', body: big, token: a.token });
  assert.equal(r.status, 413);
  assert.equal(r.json.error, 'too-large');
  const media = await http(hs.api + 'media/upload', { method: 'POST', raw: Buffer.alloc(64 * 1024 * 1024 + 17), token: a.token });
  assert.equal(media.status, 413);
  assert.ok(hs.alive());
});

test('random stream frames before and after auth', async () => {
  const frames = () => [
    crypto.randomBytes(50).toString('latin1'), '{', '[]', 'null', '{"t":"auth"}', '{"t":"auth","token":5}', '{"t":"auth","token":{}}',
    '{"t":"ack","upto":5}', '{"t":"ack","upto":"abc"}', '{"t":"ping","n":"x"}', '{"t":"ping","n":1.5}', '{"t":"item"}', '"' + 'x'.repeat(2 << 20) + '"',
  ];
  for (const token of [null, 'bogus', a.token]) {
    const s = stream(hs.api, token);
    await new Promise((r) => s.ws.on('open', r));
    for (let i = 0; i < 30 && s.ws.readyState === s.ws.OPEN; i++) s.ws.send(pick(frames()));
    await Promise.race([s.closed, new Promise((r) => setTimeout(r, 300))]); // pacing: a moment for the server to answer or close
    s.close();
  }
  assert.ok(hs.alive());
  const s = stream(hs.api, a.token);
  await s.next((f) => f.t === 'ready');
  s.close();
});
