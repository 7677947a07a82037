// An independent peer for the core's tests: canonical JSON from the npm
// package "canonicalize" (RFC 8785) and Ed25519 from node's crypto module.
//
//   node peer.mjs canonical IN OUT  each line of IN is a JSON text; OUT gets its canonical form
//   node peer.mjs verify IN OUT     each line of IN is an envelope; OUT gets "ok" or the reason
//   node peer.mjs sign OUT          OUT gets envelopes signed here, one per line
import { readFileSync, writeFileSync } from 'node:fs';
import { createPublicKey, generateKeyPairSync, sign, verify } from 'node:crypto';
import canonicalize from 'canonicalize';

const lines = (path) => readFileSync(path, 'utf8').split('\n').filter((l) => l.length > 0);

// The signed bytes: the canonical text of ["gostavel/v1", type, body text].
const signingInput = (t, b) => Buffer.from(canonicalize(['gostavel/v1', t, b]), 'utf8');

function publicKeyFromRaw(b64) {
  return createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: b64 }, format: 'jwk' });
}

function checkEnvelope(line) {
  const env = JSON.parse(line);
  if (canonicalize(env) !== line) return 'envelope not canonical';
  if (canonicalize(JSON.parse(env.b)) !== env.b) return 'body not canonical';
  const sig = Buffer.from(env.s, 'base64url');
  if (sig.length !== 64 || Buffer.from(env.k, 'base64url').length !== 32) return 'bad lengths';
  return verify(null, signingInput(env.t, env.b), publicKeyFromRaw(env.k), sig) ? 'ok' : 'bad signature';
}

function makeEnvelopes() {
  const out = [];
  const bodies = [
    { id: 'gv:abcdefghijklmnopqrstuvwx', seq: 1, prev: null, ts: 1700000000, ops: [{ op: 'add-device', key: 'AAEC' }] },
    { text: 'quote " backslash \\ tab \t nul \u0000 del \u007f é 😀 \uff01', z: [], a: {} },
    { '😀': 1, '\uff01': 2, '\ue000': 3, b: -9007199254740991, B: 9007199254740991, aa: true, a: false },
  ];
  bodies.forEach((body, i) => {
    const { publicKey, privateKey } = generateKeyPairSync('ed25519');
    const k = publicKey.export({ format: 'jwk' }).x;
    const t = ['chain-entry', 'app-message', 'auth'][i];
    const b = canonicalize(body);
    const s = sign(null, signingInput(t, b), privateKey).toString('base64url');
    out.push(canonicalize({ t, b, s, k }));
  });
  return out;
}

const [mode, a, b] = process.argv.slice(2);
if (mode === 'canonical') {
  writeFileSync(b, lines(a).map((l) => canonicalize(JSON.parse(l))).join('\n') + '\n');
} else if (mode === 'verify') {
  writeFileSync(b, lines(a).map(checkEnvelope).join('\n') + '\n');
} else if (mode === 'sign') {
  writeFileSync(a, makeEnvelopes().join('\n') + '\n');
} else {
  console.error('usage: peer.mjs canonical|verify IN OUT | sign OUT');
  process.exit(2);
}
