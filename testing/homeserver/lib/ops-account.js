// Accounts: registration (and moves in), sign-in, chains, recovery, key
// copies, account data, backups and device-link proofs.
import crypto from 'node:crypto';
import {
  now, fail, validateChain, readSignedBy, hashEnvelope, hex, bytesOf, b64u, isObject, checked, members, text, uint,
  bool, bytes, array, accountId, object, KEEP_DAYS, ACCOUNT_ID,
} from './shared.js';
import { backupPutFails, tamperedBackupList } from './ops-test.js';

export function accountRoutes(hs) {
  return [
    ['POST', 'register', false, (c) => (isObject(c.body) && 'move' in c.body ? registerMove(hs, c) : register(hs, c))],
    ['POST', 'auth/challenge', false, (c) => challenge(hs, c)],
    ['POST', 'auth/session', false, (c) => openSession(hs, c)],
    ['GET', /^chain\/([^/]+)$/, false, (c) => getChain(hs, c)],
    ['POST', 'chain/append', true, (c) => appendChain(hs, c)],
    ['POST', 'recover', false, (c) => recover(hs, c)],
    ['GET', 'account/keys', true, (c) => ({ items: [...c.s.acc.keys.values()] })],
    ['POST', 'account/keys', true, (c) => accountKeys(c)],
    ['GET', 'account/data', true, (c) => accountData(c)],
    ['POST', 'account/data', true, (c) => writeAccountData(c)],
    ['POST', 'backup/put', true, (c) => backupPut(hs, c)],
    ['GET', 'backup/list', true, (c) => backupList(hs, c)],
    ['GET', 'backup/get', true, (c) => backupGet(c)],
    ['POST', 'link/proof', false, (c) => putLinkProof(hs, c)],
    ['GET', /^link\/proof\/([^/]+)$/, true, (c) => getLinkProof(hs, c)],
  ];
}

function register(hs, { body }) {
  members(body, ['genesis', 'invite'], ['genesis']);
  const steps = checked(() => validateChain([body.genesis]), 400, 'bad-genesis');
  const state = steps[0].state;
  hs.checkClock(state.ts);
  if (state.home !== hs.name) fail(400, 'wrong-home', `the genesis names ${state.home} as home, this is ${hs.name}`);
  if (hs.accounts.has(state.id)) fail(409, 'account-exists', 'that account is registered already');
  hs.checkHandle(state.handle, state.id);
  hs.checkInvite(body.invite);
  hs.newAccount(steps);
  return { id: state.id };
}

// An account moving in brings its whole chain, ending with the entry that
// names this server as home, and a move record signed by one of its devices.
async function registerMove(hs, { body }) {
  members(body, ['chain', 'move', 'invite', 'check'], ['chain', 'move']);
  const check = bool(body, 'check');
  const steps = checked(() => validateChain(array(body, 'chain')), 400, 'bad-chain');
  const last = steps[steps.length - 1];
  const state = last.state;
  if (state.home !== hs.name) fail(400, 'wrong-home', `the chain doesn't name ${hs.name} as home`);
  if (steps.length < 2) fail(400, 'bad-move', 'a move needs the entry that moved the account');
  const move = checked(() => readSignedBy(body.move, 'move'), 400, 'bad-move');
  if (!state.devices.has(hex(move.env.k))) fail(403, 'bad-move', "the move isn't signed by one of the account's devices");
  const m = move.body;
  if (!isObject(m) || m.id !== state.id || m.server !== hs.name) fail(400, 'bad-move', 'the move is for another account or server');
  const head = bytesOf(m.head);
  if (!head || hex(head) !== state.hash) fail(400, 'bad-move', "the move doesn't name the chain's newest entry");
  const existing = hs.accounts.get(state.id);
  if (existing && hs.last(existing).home === hs.name) fail(409, 'account-exists', 'that account lives here already');
  hs.checkHandle(state.handle, state.id);
  hs.checkInvite(body.invite);
  if (check) return {};
  // The old home must hold the moving entry before this server takes over.
  const oldHome = steps[steps.length - 2].state.home;
  if (!hs.fed.known(oldHome)) fail(409, 'move-unconfirmed', `${oldHome} isn't a server this one can ask`);
  const r = await hs.fed.call(oldHome, 'chain', { id: state.id });
  const served = Array.isArray(r.json?.entries) ? r.json.entries : [];
  if (!served.some((e) => isObject(e) && hex(hashEnvelope(e)) === state.hash)) {
    fail(409, 'move-unconfirmed', `${oldHome} hasn't taken the move yet`);
  }
  // Re-check after the await: another request may have claimed the handle.
  hs.checkHandle(state.handle, state.id);
  const acc = existing ?? hs.newAccount(steps);
  acc.steps = steps;
  hs.handleMap.set(state.handle, acc.id);
  hs.remoteChains.delete(acc.id);
  // The signed move record carries the account's own side of its contacts
  // and groups, so notices and presence keep flowing after the move.
  for (const id of Array.isArray(m.contacts) ? m.contacts : []) {
    if (typeof id === 'string' && ACCOUNT_ID.test(id) && !acc.contacts.has(id)) acc.contacts.set(id, { state: 'contact' });
  }
  for (const g of Array.isArray(m.groups) ? m.groups : []) {
    const b = bytesOf(g);
    if (b && b.length > 0 && b.length <= 255) acc.groups.add(b64u(b));
  }
  return { id: acc.id };
}

function challenge(hs, { body }) {
  members(body, ['id', 'key'], ['id', 'key']);
  const id = accountId(body.id);
  const key = bytes(body, 'key', { len: 32 });
  if (!hs.localAccount(id)) fail(404, 'unknown-account', `no account ${id} here`);
  const nonce = crypto.randomBytes(32);
  if (hs.challenges.size > 10000) hs.challenges.delete(hs.challenges.keys().next().value);
  hs.challenges.set(nonce.toString('base64url'), { id, dev: hex(key), exp: now() + 300 });
  return { nonce: new Uint8Array(nonce), now: now() };
}

function openSession(hs, { body }) {
  members(body, ['auth'], ['auth']);
  const { env, body: a } = checked(() => readSignedBy(body.auth, 'auth'), 401, 'bad-signature');
  members(a, ['id', 'nonce', 'server', 'ts', 'name'], ['id', 'nonce', 'server', 'ts', 'name']);
  text(a, 'name', { max: 200 });
  const nonce = b64u(bytes(a, 'nonce', { max: 64 }));
  const ch = hs.challenges.get(nonce);
  const dev = hex(env.k);
  if (!ch || ch.id !== a.id || ch.dev !== dev || ch.exp < now()) fail(401, 'bad-nonce', 'sign in again: that challenge is unknown or used');
  if (a.server !== hs.name) fail(401, 'wrong-server', `this is ${hs.name}`);
  hs.checkClock(uint(a, 'ts'));
  hs.challenges.delete(nonce);
  const acc = hs.localAccount(a.id);
  if (!acc) fail(404, 'unknown-account', `no account ${a.id} here`);
  if (!hs.last(acc).devices.has(dev)) fail(403, 'not-a-device', "that device isn't on the account");
  const token = crypto.randomBytes(32).toString('base64url');
  hs.sessions.set(token, { id: acc.id, dev });
  return { token };
}

async function getChain(hs, { params, query }) {
  if (hs.switches?.['chains-fail']) fail(503, 'unavailable', 'chains are switched off');
  const id = accountId(params[0]);
  const home = query.get('home') ?? '';
  const rec = await hs.chainOf(id, { home, fresh: query.get('fresh') === '1' });
  return { entries: rec.steps.map((s) => s.env) };
}

function appendChain(hs, { body, s }) {
  members(body, ['entry'], ['entry']);
  const acc = s.acc;
  const steps = checked(() => validateChain([...acc.steps.map((x) => x.env), body.entry]), 400, 'bad-entry');
  const after = steps[steps.length - 1].state;
  const before = hs.last(acc);
  if (after.home === hs.name && after.handle !== before.handle) hs.checkHandle(after.handle, acc.id);
  const signer = steps[steps.length - 1].signer;
  hs.adoptChain(acc, steps, { alertTo: [...before.devices.keys()].filter((d) => d !== signer) });
  return {};
}

// A recovery-signed entry that replaces the chain's recent tail. Entries
// behind a recovery-signed one, or older than 72 hours, stay. An account
// that moved away comes back this way when the entry forks before its move:
// the server it moved to hears of it and lets go.
async function recover(hs, { body }) {
  members(body, ['entry'], ['entry']);
  const entry = checked(() => readSignedBy(body.entry, 'chain-entry'), 400, 'bad-entry');
  const e = entry.body;
  if (!isObject(e)) fail(400, 'bad-entry', 'the entry body must be an object');
  const acc = hs.accounts.get(accountId(e.id));
  if (!acc) fail(404, 'unknown-account', `no account ${e.id} here`);
  const seq = uint(e, 'seq');
  if (seq < 1 || seq > acc.steps.length) fail(400, 'bad-entry', "the entry doesn't continue the chain");
  const keep = acc.steps.slice(0, seq);
  const steps = checked(() => validateChain([...keep.map((x) => x.env), body.entry]), 400, 'bad-entry');
  const last = steps[steps.length - 1];
  const before = hs.last(acc);
  if (before.home !== hs.name && last.state.home !== hs.name) fail(404, 'unknown-account', `no account ${e.id} here`);
  hs.checkClock(last.state.ts);
  hs.checkRecoveryFork(acc.steps, steps);
  hs.adoptChain(acc, steps, { alertTo: [...before.devices.keys()] });
  if (before.home !== hs.name && hs.fed.known(before.home)) {
    await hs.fed.call(before.home, 'notice', { from: acc.id, to: [], notice: { t: 'chain-update', id: acc.id } }).catch(() => {});
  }
  return { id: acc.id };
}

const VIAS = ['recovery', 'recovery-next', 'passphrase'];

function accountKeys({ body, s }) {
  members(body, ['set', 'remove']);
  if (('set' in body) === ('remove' in body)) fail(400, 'bad-request', 'exactly one of set and remove');
  if ('remove' in body) {
    const via = text(body, 'remove', { max: 64 });
    if (!VIAS.includes(via)) fail(400, 'bad-request', `unknown via ${via}`);
    s.acc.keys.delete(via);
    return {};
  }
  const copy = object(body, 'set');
  members(copy, ['via', 'ct', 'argon2', 'commit'], ['via', 'ct']);
  const via = text(copy, 'via', { max: 64 });
  if (!VIAS.includes(via)) fail(400, 'bad-request', `unknown via ${via}`);
  bytes(copy, 'ct', { max: 1024 });
  if ('commit' in copy) bytes(copy, 'commit', { len: 32 });
  if ('argon2' in copy) {
    const a = object(copy, 'argon2');
    members(a, ['salt', 'm', 't', 'p'], ['salt', 'm', 't', 'p']);
    bytes(a, 'salt', { max: 64 });
    ['m', 't', 'p'].forEach((n) => uint(a, n));
  }
  s.acc.keys.set(via, copy);
  return {};
}

function accountData({ s }) {
  const d = s.acc.data;
  return d.version === 0 ? { version: 0 } : { version: d.version, ct: d.ct };
}

function writeAccountData({ body, s }) {
  members(body, ['ct', 'replaces'], ['ct', 'replaces']);
  const ct = bytes(body, 'ct', { max: 4 << 20 });
  const replaces = uint(body, 'replaces');
  const d = s.acc.data;
  if (replaces !== d.version) fail(409, 'version-mismatch', `the account data is at version ${d.version}`);
  s.acc.data = { version: d.version + 1, ct };
  return { version: d.version + 1 };
}

function backupPut(hs, { body, s }) {
  members(body, ['seq', 'ct', 'snapshot'], ['seq', 'ct']);
  if (backupPutFails(hs)) fail(503, 'unavailable', 'backup uploads are failing');
  const seq = uint(body, 'seq');
  const ct = bytes(body, 'ct', { max: 8 << 20 });
  const snapshot = bool(body, 'snapshot');
  if (!s.acc.backup.has(seq) && s.acc.backup.size >= 100000) fail(413, 'too-large', 'the backup holds too many segments');
  s.acc.backup.set(seq, { ct, snapshot });
  return {};
}

function backupList(hs, { s }) {
  const segments = [...s.acc.backup.entries()].sort((a, b) => a[0] - b[0]).map(([seq, v]) => ({ seq, snapshot: v.snapshot }));
  return { segments: tamperedBackupList(hs, segments) };
}

function backupGet({ query, s }) {
  const q = query.get('seq') ?? '';
  if (!/^(0|[1-9][0-9]{0,15})$/.test(q)) fail(400, 'bad-request', 'seq must be a decimal number');
  const seg = s.acc.backup.get(Number(q));
  if (!seg) fail(404, 'not-found', `no backup segment ${q}`);
  return { ct: seg.ct };
}

function putLinkProof(hs, { body }) {
  members(body, ['proof'], ['proof']);
  const { env, body: p } = checked(() => readSignedBy(body.proof, 'link-proof'), 400, 'bad-signature');
  members(p, ['id', 'hpke', 'code', 'ts'], ['id', 'ts']);
  const id = accountId(p.id);
  uint(p, 'ts');
  if ('hpke' in p) bytes(p, 'hpke', { max: 4096 });
  if ('code' in p) text(p, 'code', { max: 64 });
  if (!hs.localAccount(id)) fail(404, 'unknown-account', `no account ${id} here`);
  const dev = hex(env.k);
  hs.linkProofs.delete(dev);
  if (hs.linkProofs.size >= 10000) hs.linkProofs.delete(hs.linkProofs.keys().next().value);
  hs.linkProofs.set(dev, { id, env });
  return {};
}

function getLinkProof(hs, { params, s }) {
  const key = bytesOf(params[0]);
  if (!key || key.length !== 32) fail(400, 'bad-request', 'a device key is 32 bytes of base64url');
  const p = hs.linkProofs.get(hex(key));
  if (!p || p.id !== s.acc.id) fail(404, 'not-found', 'no proof from that device');
  return { proof: p.env };
}


