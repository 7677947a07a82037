// Signed envelopes, strict Ed25519 checks and account chains, written
// independently of the client so that this server catches its mistakes.
import crypto from 'node:crypto';
import { parseJson, writeJson, fromB64u, isObject } from './json.js';

export class CheckError extends Error {}
const fail = (msg) => {
  throw new CheckError(msg);
};

const SPKI_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');
const SMALL_ORDER = [
  '0000000000000000000000000000000000000000000000000000000000000000',
  '0100000000000000000000000000000000000000000000000000000000000000',
  '26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05',
  'c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a',
  'ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f',
  'edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f',
  'eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f',
];

export const sha256 = (data) => new Uint8Array(crypto.createHash('sha256').update(data).digest());
export const equalBytes = (a, b) => a.length === b.length && crypto.timingSafeEqual(Buffer.from(a), Buffer.from(b));
export const hex = (b) => Buffer.from(b).toString('hex');

function clearedHex(b) {
  const c = Buffer.from(b);
  c[31] &= 0x7f;
  return c.toString('hex');
}

function canonicalPoint(b) {
  if (b[0] < 0xed || (b[31] & 0x7f) !== 0x7f) return true;
  for (let i = 1; i < 31; i++) if (b[i] !== 0xff) return true;
  return false;
}

// Ed25519 without cofactor, refusing small-order and non-canonical points.
export function ed25519Verify(pub, msg, sig) {
  if (!(pub instanceof Uint8Array) || pub.length !== 32 || sig.length !== 64) return false;
  const r = sig.subarray(0, 32);
  if (SMALL_ORDER.includes(clearedHex(pub)) || SMALL_ORDER.includes(clearedHex(r))) return false;
  if (!canonicalPoint(pub) || !canonicalPoint(r)) return false;
  try {
    const key = crypto.createPublicKey({ key: Buffer.concat([SPKI_PREFIX, pub]), format: 'der', type: 'spki' });
    return crypto.verify(null, Buffer.from(msg), key, Buffer.from(sig));
  } catch {
    return false;
  }
}

export function newSigningKey(seed = crypto.randomBytes(32)) {
  const der = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]);
  const priv = crypto.createPrivateKey({ key: der, format: 'der', type: 'pkcs8' });
  const spki = crypto.createPublicKey(priv).export({ format: 'der', type: 'spki' });
  return { priv, pub: new Uint8Array(spki.subarray(12)) };
}

export function signingInput(t, b) {
  return Buffer.from(writeJson(['gostavel/v1', t, b]), 'utf8');
}

// Signs a body; with kid the envelope names the key by id instead of carrying it.
export function signObject(t, body, key, kid) {
  const b = writeJson(body);
  const s = new Uint8Array(crypto.sign(null, signingInput(t, b), key.priv));
  return kid ? { t, b, s, kid } : { t, b, s, k: key.pub };
}

export function readEnvelope(v) {
  if (!isObject(v)) fail('signed: not an object');
  for (const name of Object.keys(v)) if (!['t', 'b', 's', 'k', 'kid'].includes(name)) fail("signed: a member that isn't part of the envelope");
  let k;
  if ('k' in v) {
    k = bytesOf(v.k);
    if (!k || k.length !== 32) fail('signed: k must be a 32-byte key');
  }
  const kid = typeof v.kid === 'string' ? v.kid : undefined;
  if ((k === undefined) === (kid === undefined)) fail('signed: exactly one of k and kid');
  const s = bytesOf(v.s);
  if (!s) fail('missing byte field "s"');
  if (s.length !== 64) fail('signed: bad signature length');
  if (typeof v.b !== 'string') fail('missing text field "b"');
  let body;
  try {
    body = parseJson(v.b);
  } catch (e) {
    fail(`signed body: ${e.message}`);
  }
  // Bodies are canonical text by construction; anything else is a client fault.
  if (writeJson(body) !== v.b) fail("signed body isn't canonical JSON");
  if (typeof v.t !== 'string') fail('missing text field "t"');
  const env = { t: v.t, b: v.b, s };
  if (k) env.k = k;
  else env.kid = kid;
  return { env, body };
}

export function verifySigned(env, type, pub) {
  if (env.t !== type) fail(`signed: type ${JSON.stringify(env.t)}, want ${JSON.stringify(type)}`);
  if (!ed25519Verify(pub, signingInput(env.t, env.b), env.s)) fail('signed: bad signature');
}

// Reads and verifies an envelope that carries its signer's key.
export function readSignedBy(v, type) {
  const { env, body } = readEnvelope(v);
  if (!env.k) fail("signed: k isn't a public key");
  verifySigned(env, type, env.k);
  return { env, body };
}

export const envelopeText = (env) => writeJson(env);
export const hashEnvelope = (env) => sha256(envelopeText(env));

const B32 = 'abcdefghijklmnopqrstuvwxyz234567';
export function base32(bytes) {
  let bits = 0;
  let acc = 0;
  let out = '';
  for (const byte of bytes) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += B32[(acc >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += B32[(acc << (5 - bits)) & 31];
  return out;
}

export function accountIdFor(env) {
  return 'gv:' + base32(sha256(envelopeText(env)).subarray(0, 15));
}

export const ACCOUNT_ID = /^gv:[a-z2-7]{24}$/;

export function bytesOf(v) {
  if (v instanceof Uint8Array) return v;
  return typeof v === 'string' ? fromB64u(v) : null;
}

// --- account chains ---

function uintMember(body, name) {
  const v = isObject(body) ? body[name] : undefined;
  if (!Number.isInteger(v)) fail(`missing uint field ${JSON.stringify(name)}`);
  if (v < 0) fail(`field ${JSON.stringify(name)} isn't a uint`);
  return v;
}

function checkMembers(obj, allowed) {
  if (!isObject(obj)) fail('not an object');
  for (const k of Object.keys(obj)) if (!allowed.includes(k)) fail(`unexpected member ${JSON.stringify(k)}`);
}

const OPS = {
  'add-device': ['op', 'key', 'name'],
  'remove-device': ['op', 'key'],
  'set-home': ['op', 'home'],
  'set-handle': ['op', 'handle'],
  'set-recovery': ['op', 'next'],
};

function key32(op, name, sizeMsg) {
  const b = bytesOf(op[name]);
  if (!b) fail(`missing byte field ${JSON.stringify(name)}`);
  if (b.length !== 32) fail(sizeMsg);
  return b;
}

function applyOps(state, body) {
  checkMembers(body, ['id', 'seq', 'prev', 'ts', 'ops']);
  if (!Array.isArray(body.ops)) fail('missing array field "ops"');
  for (const op of body.ops) {
    if (!isObject(op) || typeof op.op !== 'string') fail('missing text field "op"');
    const allowed = OPS[op.op];
    if (!allowed) fail(`unknown op ${JSON.stringify(op.op)}`);
    checkMembers(op, allowed);
    switch (op.op) {
      case 'add-device':
        state.devices.set(hex(key32(op, 'key', 'key size')), typeof op.name === 'string' ? op.name : '');
        break;
      case 'remove-device': {
        const k = hex(key32(op, 'key', 'key size'));
        if (!state.devices.has(k)) fail("remove-device of a device that isn't current");
        state.devices.delete(k);
        break;
      }
      case 'set-home':
        if (typeof op.home !== 'string') fail('missing text field "home"');
        state.home = op.home;
        break;
      case 'set-handle':
        state.handle = typeof op.handle === 'string' ? op.handle : '';
        break;
      case 'set-recovery':
        state.commitment = hex(key32(op, 'next', 'commitment size'));
        break;
    }
  }
}

const cloneState = (s) => ({ ...s, devices: new Map(s.devices) });
const ZERO = '0'.repeat(64);

// Validates a whole chain from its genesis; returns one step per entry.
// Entries are raw JSON values as received.
export function validateChain(values) {
  if (!Array.isArray(values) || values.length === 0) fail('empty chain');
  const steps = [];
  let prev;
  values.forEach((value, n) => {
    const { env, body } = readEnvelope(value);
    if (!env.k) fail("signed: k isn't a public key");
    verifySigned(env, 'chain-entry', env.k);
    const signer = hex(env.k);
    let state;
    let recovery = false;
    if (n === 0) {
      if (uintMember(body, 'seq') !== 0 || 'id' in body || 'prev' in body) fail('genesis must have seq 0 and no id or prev');
      state = { id: accountIdFor(env), home: '', handle: '', devices: new Map(), commitment: ZERO, recoveryUses: 0 };
      applyOps(state, body);
      if (!state.devices.has(signer)) fail('genesis must be signed by the device it adds');
      if (!state.home || !state.handle || state.commitment === ZERO) fail('genesis needs set-home, set-handle, and set-recovery');
    } else {
      const ps = prev.state;
      const cont = `entry ${n} doesn't continue the chain`;
      if (typeof body.id !== 'string') fail('missing text field "id"');
      if (body.id !== ps.id) fail(cont);
      if (uintMember(body, 'seq') !== n) fail(cont);
      const pv = bytesOf(body.prev);
      if (!pv) fail('missing byte field "prev"');
      if (pv.length !== 32 || hex(pv) !== ps.hash) fail(cont);
      if (uintMember(body, 'ts') < ps.ts) fail('ts goes backwards');
      recovery = hex(sha256(env.k)) === ps.commitment;
      if (!recovery && !ps.devices.has(signer)) fail(`entry ${n} signed by an unauthorized key`);
      state = cloneState(ps);
      applyOps(state, body);
      const changed = state.commitment !== ps.commitment;
      if (changed && !recovery) fail('set-recovery must be signed by the recovery key');
      if (!changed && recovery) fail('a recovery-signed entry must commit to the next recovery key');
      if (recovery) state.recoveryUses++;
      if (state.devices.size === 0) fail('no devices left');
    }
    state.seq = n;
    state.ts = uintMember(body, 'ts');
    state.hash = hex(hashEnvelope(env));
    prev = { state, signer, recovery, env, body };
    steps.push(prev);
  });
  return steps;
}

