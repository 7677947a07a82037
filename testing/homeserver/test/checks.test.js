// The server's own JSON, signature and chain checks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseJson, writeJson, fromB64u } from '../lib/json.js';
import { ed25519Verify, newSigningKey, signObject, readEnvelope, validateChain, accountIdFor, sha256, signingInput } from '../lib/signed.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const WYCHEPROOF = path.join(here, '..', '..', '..', '..', 'shared', 'testdata', 'wycheproof', 'ed25519_test.json');

test('canonical writer: key order by UTF-16 code units, escapes, bytes', () => {
  const m = parseJson('{"b":1,"a":2,"aa":3,"B":4}');
  assert.equal(writeJson(m), '{"B":4,"a":2,"aa":3,"b":1}');
  assert.equal(writeJson({ '\u{1F600}': 1, '\uFF01': 2 }), '{"\u{1F600}":1,"\uFF01":2}');
  assert.equal(writeJson('\t\u001f/é\u007f'), '"\\t\\u001f/é\u007f"');
  assert.equal(writeJson(new Uint8Array([0xfb, 0xff, 0xbf])), '"-_-_"');
  assert.equal(writeJson([{}, [], '']), '[{},[],""]');
});

test('strict parser refusals', () => {
  const bad = ['', ' ', '\ufeff1', '1.0', '1e3', '-', '9007199254740992', '01', '[1,]', '{"a":1,"\\u0061":2}', '"\\ud83dx"', '"\\ude00"',
    '"\t"', '"\\u00g1"', 'tru', '{"a" ,1}', '[' .repeat(65) + ']'.repeat(65)];
  for (const text of bad) assert.throws(() => parseJson(text), undefined, JSON.stringify(text));
  assert.throws(() => parseJson(new Uint8Array([0x22, 0xff, 0x22])));
  assert.equal(parseJson('[' .repeat(64) + ']'.repeat(64)).length, 1);
  assert.equal(parseJson('"\\ud83d\\ude00"'), '\u{1F600}');
  assert.equal(parseJson('-9007199254740991'), -9007199254740991);
  const o = parseJson('{"__proto__":{"x":1}}');
  assert.equal(Object.getPrototypeOf(o), null);
  assert.equal(writeJson(o), '{"__proto__":{"x":1}}');
});

test('strict base64url', () => {
  assert.deepEqual([...fromB64u('AA')], [0]);
  for (const t of ['AA==', 'AB', 'A', 'A A', '+/']) assert.equal(fromB64u(t), null, t);
});

test('Ed25519: Wycheproof vectors, with small-order and non-canonical points refused as well', () => {
  const data = JSON.parse(fs.readFileSync(WYCHEPROOF, 'utf8'));
  let checked = 0;
  let validPassed = 0;
  for (const g of data.testGroups) {
    const pub = Buffer.from(g.publicKey.pk, 'hex');
    for (const t of g.tests) {
      const ok = ed25519Verify(new Uint8Array(pub), Buffer.from(t.msg, 'hex'), new Uint8Array(Buffer.from(t.sig, 'hex')));
      // Stricter than the vectors: nothing invalid passes; valid ones pass
      // unless their R or key is a small-order or non-canonical encoding.
      if (t.result === 'invalid') assert.equal(ok, false, `tc ${t.tcId}`);
      if (t.result === 'valid' && ok) validPassed++;
      checked++;
    }
  }
  assert.ok(checked > 100);
  assert.ok(validPassed >= 80, `only ${validPassed} valid vectors pass`);
  const key = newSigningKey();
  const env = signObject('auth', { a: 1 }, key);
  assert.ok(ed25519Verify(key.pub, signingInput('auth', env.b), env.s));
  assert.equal(ed25519Verify(new Uint8Array(32), signingInput('auth', env.b), env.s), false);
  const small5 = Buffer.from('ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff', 'hex');
  assert.equal(ed25519Verify(new Uint8Array(small5), signingInput('auth', env.b), env.s), false);
});

test('envelope reading refuses what the client must never send', () => {
  const key = newSigningKey();
  const env = signObject('profile', { v: 1 }, key);
  const cases = [
    [{ ...env, x: 1 }, "signed: a member that isn't part of the envelope"],
    [{ ...env, kid: 'k' }, 'signed: exactly one of k and kid'],
    [{ ...env, k: new Uint8Array(31) }, 'signed: k must be a 32-byte key'],
    [{ ...env, s: new Uint8Array(63) }, 'signed: bad signature length'],
    [{ ...env, b: '{"v": 1}' }, "signed body isn't canonical JSON"],
    [{ ...env, b: 'nope' }, /^signed body: json:/],
  ];
  for (const [v, msg] of cases) assert.throws(() => readEnvelope(v), { message: msg });
});

test('chain validation follows the entry rules', () => {
  const dev = newSigningKey();
  const rec = newSigningKey();
  const genesis = signObject('chain-entry', {
    seq: 0, ts: 100,
    ops: [{ op: 'set-recovery', next: sha256(rec.pub) }, { op: 'set-handle', handle: 'h.x' }, { op: 'add-device', key: dev.pub }, { op: 'set-home', home: 'x' }],
  }, dev);
  const [g] = validateChain([genesis]);
  assert.equal(g.state.id, accountIdFor(genesis));
  assert.match(g.state.id, /^gv:[a-z2-7]{24}$/);
  const next = (ops, key, extra = {}) => signObject('chain-entry', { id: g.state.id, seq: 1, prev: sha256(writeJson(genesis)), ts: 100, ops, ...extra }, key);
  const cases = [
    [next([], dev, { ts: 99 }), 'ts goes backwards'],
    [next([], dev, { note: 1 }), 'unexpected member "note"'],
    [next([{ op: 'remove-device', key: dev.pub }], dev), 'no devices left'],
    [next([], rec), 'a recovery-signed entry must commit to the next recovery key'],
    [next([{ op: 'fly' }], dev), 'unknown op "fly"'],
    [next([{ op: 'add-device', key: new Uint8Array(31) }], dev), 'key size'],
  ];
  for (const [e, msg] of cases) assert.throws(() => validateChain([genesis, e]), { message: msg });
  const steps = validateChain([genesis, next([{ op: 'remove-device', key: dev.pub }, { op: 'add-device', key: newSigningKey().pub }, { op: 'set-recovery', next: sha256(newSigningKey().pub) }], rec)]);
  assert.equal(steps[1].recovery, true);
  assert.equal(steps[1].state.recoveryUses, 1);
  const noSelf = signObject('chain-entry', { seq: 0, ts: 1, ops: [{ op: 'add-device', key: dev.pub }, { op: 'remove-device', key: dev.pub }] }, dev);
  assert.throws(() => validateChain([noSelf]), { message: 'genesis must be signed by the device it adds' });
});
