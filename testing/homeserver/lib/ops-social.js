// Contacts, invites, handles, profiles and presence.
import crypto from 'node:crypto';
import {
  now, fail, readSignedBy, hex, checked, members, text, uint, bool, array, accountId, object, relay, PRESENCE,
} from './shared.js';

export function socialRoutes(hs) {
  return [
    ['GET', 'contacts', true, (c) => listContacts(c)],
    ['POST', 'contacts/request', true, (c) => requestContact(hs, c)],
    ['POST', 'contacts/accept', true, (c) => answer(hs, c, 'accept')],
    ['POST', 'contacts/decline', true, (c) => decline(hs, c)],
    ['POST', 'contacts/cancel', true, (c) => answer(hs, c, 'cancel')],
    ['POST', 'contacts/remove', true, (c) => answer(hs, c, 'remove')],
    ['POST', 'contacts/block', true, (c) => answer(hs, c, 'block')],
    ['POST', 'contacts/unblock', true, (c) => answer(hs, c, 'unblock')],
    ['POST', 'invites/create', true, (c) => createInvite(c)],
    ['GET', /^resolve\/([^/]+)$/, false, (c) => resolve(hs, c)],
    ['GET', /^profile\/([^/]+)$/, false, (c) => getProfile(hs, c)],
    ['POST', 'profile', true, (c) => putProfile(c)],
    ['POST', 'presence', true, (c) => setPresence(hs, c)],
  ];
}

function listContacts({ s }) {
  const items = [...s.acc.contacts].map(([id, r]) => (r.request ? { id, state: r.state, request: r.request } : { id, state: r.state }));
  return { items };
}

function ownDeviceSigned(acc, env) {
  if (!acc.steps[acc.steps.length - 1].state.devices.has(hex(env.k))) fail(403, 'not-a-device', "that isn't signed by one of your devices");
}

// Takes a request for a local account; the requester's chain comes along
// for the notice.
export function receiveRequest(hs, env, r, chain) {
  const target = hs.localAccount(r.to);
  if (!target) fail(404, 'unknown-account', `no account ${r.to} here`);
  const inv = target.invites.get(r.invite);
  if (!inv || inv.uses === 0) fail(403, 'bad-invite', "that invite code isn't valid");
  const rel = target.contacts.get(r.from);
  // A blocked requester learns nothing. A contact who asks again has lost
  // the relationship on their side (a block lifted, a lost device): the
  // request is theirs to make and the addressee's to answer.
  if (rel?.state === 'blocked') return;
  if (inv.uses !== null && --inv.uses === 0) target.invites.delete(r.invite);
  target.contacts.set(r.from, { state: rel?.state === 'pending-out' ? 'pending-out' : 'pending-in', request: env });
  hs.notifyAccount(target, { t: 'contact-request', request: env, chain });
}

function readRequest(v) {
  const { env, body: r } = checked(() => readSignedBy(v, 'contact-request'), 400, 'bad-signature');
  members(r, ['from', 'to', 'ts', 'nonce', 'invite'], ['from', 'to', 'ts', 'nonce', 'invite']);
  accountId(r.from, 'from');
  accountId(r.to, 'to');
  uint(r, 'ts');
  text(r, 'invite', { max: 64 });
  if (typeof r.nonce !== 'string' || r.nonce.length > 64) fail(400, 'bad-request', 'bad nonce');
  return { env, r };
}

async function requestContact(hs, { body, s }) {
  members(body, ['request'], ['request']);
  const { env, r } = readRequest(body.request);
  const acc = s.acc;
  if (r.from !== acc.id) fail(403, 'not-you', 'a request is sent by its requester');
  ownDeviceSigned(acc, env);
  if (r.to === acc.id) fail(400, 'bad-request', "that's you");
  const chain = acc.steps.map((x) => x.env);
  if (hs.localAccount(r.to)) receiveRequest(hs, env, r, chain);
  else {
    const home = await hs.homeOf(r.to);
    if (!home || home === hs.name || !hs.fed.known(home)) fail(404, 'unknown-account', `no account ${r.to}`);
    relay(await hs.fed.call(home, 'contact', { op: 'request', from: acc.id, to: r.to, request: env, chain }));
  }
  if (acc.contacts.get(r.to)?.state !== 'contact') acc.contacts.set(r.to, { state: 'pending-out' });
  return {};
}

// The other side's record of a relationship changes with this side's answer.
export function applyAnswer(hs, op, from, to, decline) {
  const acc = hs.localAccount(to);
  if (!acc) return;
  const rel = acc.contacts.get(from);
  if (op === 'accept' && rel?.state === 'pending-out') acc.contacts.set(from, { state: 'contact' });
  if ((op === 'decline' && rel?.state === 'pending-out') || (op === 'cancel' && rel?.state === 'pending-in')) acc.contacts.delete(from);
  // Whoever blocks or removes the other ends the relationship for both; a
  // block of this side's own stays.
  if ((op === 'block' || op === 'remove') && rel && rel.state !== 'blocked') acc.contacts.delete(from);
  if (op === 'decline' && rel?.state === 'pending-out') hs.notifyAccount(acc, { t: 'contact-declined', decline });
}

async function tellOtherSide(hs, op, from, to, decline) {
  if (hs.localAccount(to)) return applyAnswer(hs, op, from, to, decline);
  const home = await hs.homeOf(to);
  if (home && home !== hs.name && hs.fed.known(home)) {
    await hs.fed.call(home, 'contact', { op, from, to, decline }).catch(() => {});
  }
}

async function answer(hs, { body, s }, op) {
  members(body, ['id'], ['id']);
  const id = accountId(body.id);
  const acc = s.acc;
  const rel = acc.contacts.get(id);
  const want = { accept: 'pending-in', cancel: 'pending-out', unblock: 'blocked' }[op];
  if (want && rel?.state !== want) fail(409, 'wrong-state', `there's no ${want} entry for ${id}`);
  if (op === 'accept') acc.contacts.set(id, { state: 'contact' });
  else if (op === 'block') acc.contacts.set(id, { state: 'blocked' });
  else acc.contacts.delete(id);
  if (op !== 'unblock') await tellOtherSide(hs, op, acc.id, id);
  return {};
}

async function decline(hs, { body, s }) {
  members(body, ['decline'], ['decline']);
  const { env, body: d } = checked(() => readSignedBy(body.decline, 'contact-decline'), 400, 'bad-signature');
  members(d, ['from', 'to', 'request', 'ts'], ['from', 'to', 'request', 'ts']);
  const acc = s.acc;
  if (d.from !== acc.id) fail(403, 'not-you', 'a decline is sent by its decliner');
  ownDeviceSigned(acc, env);
  const to = accountId(d.to, 'to');
  uint(d, 'ts');
  if (typeof d.request !== 'string') fail(400, 'bad-request', 'request must be bytes');
  if (acc.contacts.get(to)?.state !== 'pending-in') fail(409, 'wrong-state', `there's no request from ${to}`);
  acc.contacts.delete(to);
  await tellOtherSide(hs, 'decline', acc.id, to, env);
  return {};
}

const CODE_CHARS = 'ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789';

function createInvite({ body, s }) {
  members(body, ['public', 'uses']);
  const isPublic = bool(body, 'public');
  const uses = uint(body, 'uses', { optional: true });
  if (s.acc.invites.size >= 1000) fail(409, 'too-many-invites', 'this account holds too many invite codes');
  let code = '';
  for (const b of crypto.randomBytes(12)) code += CODE_CHARS[b % CODE_CHARS.length];
  // Public codes and codes without a count stay valid until used up or never.
  s.acc.invites.set(code, { public: isPublic, uses: uses === undefined || uses === 0 ? null : uses });
  return { code };
}

async function resolve(hs, { params }) {
  const handle = params[0].toLowerCase();
  if (handle.length > 255) fail(400, 'bad-request', 'that handle is too long');
  const id = hs.handleMap.get(handle);
  if (id && hs.localAccount(id)) return { id, home: hs.name };
  for (const peer of hs.fed.peers.keys()) {
    const doc = await hs.fed.document(peer).catch(() => null);
    if (doc && typeof doc.handles === 'string' && handle.endsWith('.' + doc.handles)) {
      return relay(await hs.fed.call(peer, 'resolve', { handle }));
    }
  }
  fail(404, 'unknown-handle', `no account @${handle}`);
}

async function getProfile(hs, { params, query }) {
  const id = accountId(params[0]);
  const acc = hs.localAccount(id);
  if (acc) {
    if (!acc.profile) fail(404, 'no-profile', `${id} publishes no profile`);
    return { profile: acc.profile.env };
  }
  const hint = query.get('home');
  const home = hint && hint !== hs.name && hs.fed.known(hint) ? hint : await hs.homeOf(id);
  if (!home || home === hs.name || !hs.fed.known(home)) fail(404, 'unknown-account', `no account ${id}`);
  return relay(await hs.fed.call(home, 'profile', { id }));
}

function putProfile({ body, s }) {
  members(body, ['profile'], ['profile']);
  const { env, body: p } = checked(() => readSignedBy(body.profile, 'profile'), 400, 'bad-signature');
  members(p, ['id', 'v', 'ts', 'name', 'bio', 'links', 'avatar', 'invite'], ['id', 'v']);
  const acc = s.acc;
  if (p.id !== acc.id) fail(403, 'not-you', 'that profile is for another account');
  ownDeviceSigned(acc, env);
  const v = uint(p, 'v');
  uint(p, 'ts', { optional: true });
  text(p, 'name', { optional: true, max: 1000 });
  text(p, 'bio', { optional: true, max: 5000 });
  for (const l of array(p, 'links', { optional: true, max: 20 }) ?? []) if (typeof l !== 'string') fail(400, 'bad-request', 'links are texts');
  if ('avatar' in p) object(p, 'avatar');
  if ('invite' in p && !acc.invites.get(text(p, 'invite', { max: 64 }))?.public) fail(400, 'bad-invite', "that isn't one of your public invite codes");
  if (acc.profile && v <= acc.profile.v) fail(409, 'old-version', `the stored profile is at version ${acc.profile.v}`);
  acc.profile = { env, v };
  return {};
}

export function presenceFrame(acc) {
  const p = acc.presence;
  const frame = { t: 'presence', id: acc.id, state: p.state, ts: p.ts };
  if (p.status) frame.status = p.status;
  if (acc.profile) frame.pv = acc.profile.v;
  return frame;
}

// Presence reaches the open streams of the account's contacts.
export function pushFrame(hs, acc, frame) {
  for (const dev of hs.devicesOf(acc)) for (const conn of hs.streams.get(`${acc.id}/${dev}`) ?? []) conn.send(frame);
}

async function setPresence(hs, { body, s }) {
  members(body, ['state', 'status'], ['state']);
  const state = text(body, 'state', { max: 32 });
  if (!PRESENCE.includes(state)) fail(400, 'bad-request', `presence is one of ${PRESENCE.join(', ')}`);
  const status = text(body, 'status', { optional: true, max: 1024 }) ?? '';
  if ([...status].length > 128) fail(400, 'bad-request', 'a status message is at most 128 characters');
  const acc = s.acc;
  acc.presence = { state, status, ts: now() };
  const frame = presenceFrame(acc);
  const remote = new Map();
  for (const [id, rel] of acc.contacts) {
    if (rel.state !== 'contact') continue;
    const other = hs.localAccount(id);
    if (other) pushFrame(hs, other, frame);
    else {
      const home = hs.remoteChains.get(id)?.server;
      if (home) remote.set(home, [...(remote.get(home) ?? []), id]);
    }
  }
  for (const [server, to] of remote) hs.fed.call(server, 'presence', { from: acc.id, to, frame }).catch(() => {});
  return {};
}

