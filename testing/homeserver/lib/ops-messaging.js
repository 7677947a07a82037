// Key packages, the inbox, deliveries, the hub role, media, relay
// credentials and reports.
import crypto from 'node:crypto';
import {
  now, fail, readSignedBy, signObject, sha256, hex, b64u, bytesOf, isObject, checked, members, text, uint, bool,
  bytes, array, accountId, object, equalBytes, relay, MEDIA_MAX, PICTURE_TYPES,
} from './shared.js';

export function messagingRoutes(hs) {
  return [
    ['POST', 'keypackages/upload', true, (c) => uploadKeyPackages(c)],
    ['POST', 'keypackages/claim', true, (c) => claimRoute(hs, c)],
    ['GET', 'inbox', true, (c) => hs.inbox.list(c.s.acc.id, c.s.dev)],
    ['POST', 'inbox/ack', true, (c) => ack(hs, c)],
    ['POST', 'send', true, (c) => send(hs, c)],
    ['POST', 'groups/create', true, (c) => createGroup(hs, c)],
    ['POST', 'groups/register', true, (c) => registerGroup(c, true)],
    ['POST', 'groups/unregister', true, (c) => registerGroup(c, false)],
    ['GET', /^groups\/([^/]+)\/commits$/, true, (c) => commitsRoute(hs, c)],
    ['GET', /^servers\/([^/]+)$/, true, (c) => serverDocument(hs, c)],
    ['POST', 'media/upload', true, (c) => uploadMedia(hs, c, false)],
    ['POST', 'media/upload-public', true, (c) => uploadMedia(hs, c, true)],
    ['GET', /^media\/([^/]+)\/([^/]+)$/, true, (c) => getMedia(hs, c)],
    ['GET', 'turn', true, (c) => turn(hs, c)],
    ['POST', 'report', true, (c) => report(hs, c)],
  ];
}

function uploadKeyPackages({ body, s }) {
  members(body, ['packages', 'last-resort', 'replace'], ['packages', 'last-resort']);
  const packages = array(body, 'packages', { max: 100 }).map((p, i) => {
    const b = bytesOf(p);
    if (!b || b.length === 0 || b.length > 65536) fail(400, 'bad-request', `package ${i} isn't a key package`);
    return b;
  });
  const lastResort = bytes(body, 'last-resort', { max: 65536 });
  const replace = bool(body, 'replace');
  const held = s.acc.kps.get(s.dev);
  const oneTime = replace || !held ? packages : [...held.oneTime, ...packages].slice(-500);
  s.acc.kps.set(s.dev, { oneTime, lastResort });
  return {};
}

// One-time packages go out once each; after them the last-resort one.
export function claimLocal(hs, body) {
  members(body, ['id', 'group', 'devices', 'from'], ['id']);
  const acc = hs.localAccount(accountId(body.id));
  if (!acc) fail(404, 'unknown-account', `no account ${body.id} here`);
  if ('group' in body) bytes(body, 'group', { max: 255 });
  let devs = hs.devicesOf(acc);
  if ('devices' in body) {
    const wanted = array(body, 'devices', { max: 1000 }).map((d) => {
      const b = bytesOf(d);
      if (!b || b.length !== 32) fail(400, 'bad-request', 'a device key is 32 bytes');
      return hex(b);
    });
    devs = devs.filter((d) => wanted.includes(d));
  }
  const packages = [];
  for (const dev of devs) {
    const held = acc.kps.get(dev);
    if (!held) continue;
    packages.push({ kp: held.oneTime.length ? held.oneTime.shift() : held.lastResort });
  }
  return { packages };
}

async function claimRoute(hs, { body }) {
  members(body, ['id', 'group', 'devices'], ['id']);
  const id = accountId(body.id);
  if (hs.localAccount(id)) return claimLocal(hs, body);
  const home = await hs.homeOf(id);
  if (!home || home === hs.name || !hs.fed.known(home)) fail(404, 'unknown-account', `no account ${id}`);
  return relay(await hs.fed.call(home, 'claim', body));
}

function ack(hs, { body, s }) {
  members(body, ['upto'], ['upto']);
  if (!hs.inbox.ack(s.acc.id, s.dev, text(body, 'upto', { max: 32 }))) fail(400, 'bad-cursor', 'that cursor was never handed out');
  return {};
}

const MLS_KINDS = ['welcome', 'commit', 'proposal', 'app'];
const MEDIA_TOTAL = 1 << 30;

function readDelivery(hs, d, s) {
  members(d, ['id', 'kind', 'to', 'group', 'epoch', 'mls', 'data', 'ephemeral', 'commit', 'welcomes', 'hub'], ['id', 'kind', 'to', 'data']);
  const out = { id: bytes(d, 'id', { max: 64 }), from: s.acc.id, kind: text(d, 'kind', { max: 32 }), data: bytes(d, 'data', { max: 16 << 20 }) };
  const to = [...new Set(array(d, 'to', { max: 1000 }).map((t) => accountId(t, 'a recipient')))];
  if (to.length === 0) fail(400, 'bad-request', 'a delivery needs recipients');
  const r = { out, to, ephemeral: bool(d, 'ephemeral') };
  if (out.kind === 'link') {
    members(d, ['id', 'kind', 'to', 'data', 'ephemeral']);
    if (to.length !== 1 || to[0] !== s.acc.id) fail(400, 'bad-request', 'a link bundle goes to the own account only');
    return r;
  }
  if (out.kind !== 'mls') fail(400, 'bad-request', `unknown delivery kind ${JSON.stringify(out.kind)}`);
  out.mls = text(d, 'mls', { max: 32 });
  if (!MLS_KINDS.includes(out.mls)) fail(400, 'bad-request', `unknown mls kind ${JSON.stringify(out.mls)}`);
  out.group = bytes(d, 'group', { max: 255 });
  if (out.mls !== 'welcome' || 'epoch' in d) out.epoch = uint(d, 'epoch');
  if (out.mls !== 'commit') {
    members(d, ['id', 'kind', 'to', 'group', 'epoch', 'mls', 'data', 'ephemeral']);
    return r;
  }
  // The request's own signature is checked here; whether it is the hub key
  // of the epoch is the hub's decision.
  r.commit = checked(() => readSignedBy(d.commit, 'commit-request'), 400, 'bad-signature');
  r.hub = d.hub === undefined ? hs.name : text(d, 'hub', { max: 255 });
  r.welcomes = (array(d, 'welcomes', { max: 16, optional: true }) ?? []).map((w) => {
    members(w, ['id', 'to', 'data'], ['id', 'to', 'data']);
    const wto = [...new Set(array(w, 'to', { max: 1000 }).map((t) => accountId(t, 'a recipient')))];
    return { id: bytes(w, 'id', { max: 64 }), to: wto, data: bytes(w, 'data', { max: 16 << 20 }) };
  });
  return r;
}

async function send(hs, { body, s }) {
  members(body, ['deliveries'], ['deliveries']);
  const list = array(body, 'deliveries', { max: 64 });
  if (list.length === 0) fail(400, 'bad-request', 'nothing to send');
  const parsed = list.map((d) => readDelivery(hs, d, s));
  // Every recipient must be known before anything goes out.
  const recipients = new Set(parsed.flatMap((p) => [...p.to, ...(p.welcomes ?? []).flatMap((w) => w.to)]));
  for (const id of recipients) if (!(await hs.homeOf(id))) fail(404, 'unknown-account', `no account ${id}`);
  const results = [];
  for (const p of parsed) results.push(await sendOne(hs, s, p));
  return { results };
}

async function sendOne(hs, s, p) {
  const { out } = p;
  if (out.kind === 'mls' && out.mls === 'commit') {
    let res;
    const req = { group: out.group, epoch: out.epoch, data: out.data, commit: p.commit.env };
    if (p.hub === hs.name) res = hubAccept(hs, req);
    else if (!hs.fed.known(p.hub)) res = { status: 'refused', error: 'unknown-hub' };
    else {
      try {
        const r = await hs.fed.call(p.hub, 'commit', { from: s.acc.id, ...req });
        res = r.status === 200 && isObject(r.json) ? r.json : { status: 'refused', error: 'hub-unreachable' };
      } catch {
        res = { status: 'refused', error: 'hub-unreachable' };
      }
    }
    if (res.status !== 'sent') return { status: 'refused', error: String(res.error ?? 'refused') };
    out.receipt = res.receipt;
    await route(hs, s, out, p.to, false);
    for (const w of p.welcomes) {
      await route(hs, s, { id: w.id, from: out.from, kind: 'mls', mls: 'welcome', group: out.group, data: w.data }, w.to, false);
    }
    return { status: 'sent' };
  }
  if (out.kind === 'mls' && (out.mls === 'app' || out.mls === 'proposal')) {
    // Only an older epoch is stale: a later one means the group has moved
    // to another hub since this server last ordered it.
    const g = hs.groups.get(b64u(out.group));
    if (g && out.epoch < g.epoch) return { status: 'refused', error: 'stale-epoch' };
  }
  await route(hs, s, out, p.to, p.ephemeral);
  return { status: 'sent' };
}

// Fans a delivery out to every device of the named accounts (the sending
// device excepted); accounts elsewhere get it through their own server.
export async function route(hs, s, delivery, to, ephemeral) {
  const remote = new Map();
  for (const id of to) {
    const acc = hs.localAccount(id);
    if (acc) {
      if (acc.contacts.get(delivery.from)?.state === 'blocked') continue;
      for (const dev of hs.devicesOf(acc)) {
        if (s && id === s.acc.id && dev === s.dev) continue;
        hs.inbox.put(id, dev, { delivery }, { ephemeral });
      }
    } else {
      const home = await hs.homeOf(id);
      if (home && home !== hs.name) remote.set(home, [...(remote.get(home) ?? []), id]);
    }
  }
  for (const [server, ids] of remote) await forward(hs, { server, from: delivery.from, to: ids, delivery, ephemeral, first: now() });
}

// One attempt at handing a delivery to another server; unreachable servers
// are retried until the delivery expires.
export async function forward(hs, job) {
  let r;
  try {
    r = await hs.fed.call(job.server, 'deliver', { from: job.from, to: job.to, delivery: job.delivery, ephemeral: job.ephemeral });
  } catch {
    r = null;
  }
  if (r && r.status === 200) {
    if (isObject(r.json) && r.json.status === 'wrong-home') failed(hs, job, 'wrong-home');
    return true;
  }
  if (r && r.status >= 400 && r.status < 500 && r.status !== 429) {
    failed(hs, job, isObject(r.json) && r.json.error === 'wrong-home' ? 'wrong-home' : 'refused');
    return true;
  }
  if (!job.ephemeral && !hs.retries.includes(job)) hs.retries.push(job);
  return false;
}

function failed(hs, job, reason) {
  const sender = hs.localAccount(job.from);
  if (sender) hs.notifyAccount(sender, { t: 'delivery-failed', to: job.to, reason });
}

export async function retryDeliveries(hs) {
  const jobs = hs.retries.splice(0);
  for (const job of jobs) {
    if (now() - job.first >= hs.deliveryExpiry) {
      failed(hs, job, 'expired');
      continue;
    }
    await forward(hs, job);
  }
}

// --- the hub ---

// Accepts the first valid commit of each epoch. Runs without awaiting, so two
// commits racing for one epoch are ordered by arrival.
export function hubAccept(hs, { group, epoch, data, commit }) {
  const g = hs.groups.get(b64u(group));
  if (!g) return { status: 'refused', error: 'unknown-group' };
  if (epoch < g.epoch && hs.switches?.['passed-epochs']) {
    const receipt = signObject('commit-receipt', { hub: hs.name, group, epoch, hash: sha256(data), ts: now() }, hs.serverKey, hs.kid);
    return { status: 'sent', receipt };
  }
  if (epoch !== g.epoch) return { status: 'refused', error: 'stale-epoch' };
  let req;
  try {
    req = readSignedBy(commit, 'commit-request');
  } catch {
    return { status: 'refused', error: 'bad-commit-request' };
  }
  if (!equalBytes(req.env.k, g.hubKey)) return { status: 'refused', error: 'wrong-hub-key' };
  const b = req.body;
  const hash = sha256(data);
  const bg = bytesOf(b.group);
  const bh = bytesOf(b.hash);
  const next = bytesOf(b.next);
  const shape = isObject(b) && Object.keys(b).every((k) => ['group', 'epoch', 'hash', 'next'].includes(k));
  if (!shape || !bg || !equalBytes(bg, group) || b.epoch !== epoch || !bh || !equalBytes(bh, hash) || !next || next.length !== 32) {
    return { status: 'refused', error: 'commit-request-mismatch' };
  }
  const receipt = signObject('commit-receipt', { hub: hs.name, group, epoch, hash, ts: now() }, hs.serverKey, hs.kid);
  g.commits.push({ epoch, data, receipt });
  g.epoch = epoch + 1;
  g.hubKey = next;
  while (g.commits.length > hs.keepCommits) {
    g.commits.shift();
    g.floor = g.commits.length ? g.commits[0].epoch : g.epoch;
  }
  return { status: 'sent', receipt };
}

function createGroup(hs, { body, s }) {
  members(body, ['group', 'kind', 'epoch-key', 'epoch'], ['group', 'kind', 'epoch-key']);
  const group = bytes(body, 'group', { len: 32 });
  const kind = text(body, 'kind', { max: 32 });
  if (kind !== 'direct' && kind !== 'group') fail(400, 'bad-request', 'a group is "direct" or "group"');
  const hubKey = bytes(body, 'epoch-key', { len: 32 });
  const epoch = uint(body, 'epoch', { optional: true }) ?? 0;
  const id = b64u(group);
  if (hs.groups.has(id)) fail(409, 'group-exists', 'that group id is taken');
  hs.groups.set(id, { kind, epoch, hubKey, commits: [], floor: epoch, creator: s.acc.id });
  s.acc.groups.add(id);
  return {};
}

function registerGroup({ body, s }, on) {
  members(body, ['group'], ['group']);
  const id = b64u(bytes(body, 'group', { max: 255 }));
  if (on) s.acc.groups.add(id);
  else s.acc.groups.delete(id);
  return {};
}

export function commitHistory(hs, groupText, afterText) {
  const group = bytesOf(groupText);
  if (!group || group.length === 0 || group.length > 255) fail(400, 'bad-request', 'bad group id');
  if (typeof afterText !== 'string' || !/^-?(0|[1-9][0-9]{0,15})$/.test(afterText)) fail(400, 'bad-request', 'after must be a decimal number');
  const after = Number(afterText);
  if (after < -1) fail(400, 'bad-request', 'after is at least -1');
  const g = hs.groups.get(b64u(group));
  if (!g) fail(404, 'unknown-group', "this server isn't that group's hub");
  if (after + 1 < g.floor) fail(410, 'gone', 'those commits are gone');
  const items = g.commits.filter((c) => c.epoch > after).slice(0, 100).map((c) => ({ epoch: c.epoch, data: c.data, receipt: c.receipt }));
  return { items };
}

async function commitsRoute(hs, { params, query }) {
  const hub = query.get('hub');
  if (hub && hub !== hs.name) {
    if (!hs.fed.known(hub)) fail(404, 'unknown-server', `${hub} isn't a server this one knows`);
    return relay(await hs.fed.call(hub, 'commits', { group: params[0], after: query.get('after') ?? '' }));
  }
  return commitHistory(hs, params[0], query.get('after'));
}

async function serverDocument(hs, { params }) {
  const name = params[0];
  if (name === hs.name) return hs.document();
  if (!hs.fed.known(name)) fail(404, 'unknown-server', `${name} isn't a server this one knows`);
  return hs.fed.document(name);
}

// --- media ---

function uploadMedia(hs, { req, raw, s }, isPublic) {
  const type = (req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
  if (isPublic ? !PICTURE_TYPES.includes(type) : type !== 'application/octet-stream') {
    fail(415, 'bad-content-type', isPublic ? 'a public picture is PNG, JPEG, WebP or GIF' : 'media is application/octet-stream');
  }
  const max = isPublic ? 1000000 : MEDIA_MAX;
  if (raw.length > max) fail(413, 'too-large', 'that file is too large');
  if (!isPublic && raw.length < 16) fail(400, 'bad-request', 'an encrypted blob is at least its 16-byte tag');
  if (raw.length === 0) fail(400, 'bad-request', 'an empty picture');
  // Everything lives in memory, so the total is bounded.
  if (hs.mediaTotal + raw.length > MEDIA_TOTAL) fail(507, 'storage-full', 'this server holds all the media it can');
  hs.mediaTotal += raw.length;
  const id = new Uint8Array(crypto.randomBytes(16));
  const sha = sha256(raw);
  hs.media.set(b64u(id), { data: raw, owner: s.acc.id, at: now(), mime: type });
  if (!isPublic) return { id, sha256: sha };
  const media = { server: hs.name, id, sha256: sha, mime: type };
  return { media, id, sha256: sha };
}

export function mediaBytes(hs, idText) {
  const id = bytesOf(idText);
  if (!id || id.length !== 16) fail(400, 'bad-request', 'a media id is 16 bytes');
  const m = hs.media.get(b64u(id));
  if (!m) fail(404, 'not-found', 'no such media');
  if (m.data === null || (hs.mediaTtl > 0 && now() - m.at >= hs.mediaTtl)) {
    if (m.data) hs.mediaTotal -= m.data.length;
    m.data = null;
    fail(410, 'gone', 'that media is gone');
  }
  return m.data;
}

async function getMedia(hs, { params }) {
  const [server, id] = params;
  const rate = hs.mediaRate;
  if (server === hs.name) return { bytes: mediaBytes(hs, id), rate };
  if (!hs.fed.known(server)) fail(404, 'unknown-server', `${server} isn't a server this one knows`);
  const r = await hs.fed.call(server, 'media', { id });
  if (r.status === 200 && r.bytes) return { bytes: r.bytes, rate };
  relay(r);
  fail(502, 'peer-error', 'the media server sent no bytes');
}

// Time-limited TURN credentials in coturn's shared-secret form.
function turn(hs, { s }) {
  if (!hs.turn) fail(404, 'no-turn', 'this server has no call relay');
  const username = `${now() + 86400}:${s.acc.id}`;
  const credential = crypto.createHmac('sha1', hs.turn.secret).update(username).digest('base64');
  return { urls: hs.turn.urls, username, credential, ttl: 86400 };
}

async function report(hs, { body, s }) {
  members(body, ['report', 'forward'], ['report']);
  const forwardIt = bool(body, 'forward');
  const r = object(body, 'report');
  members(r, ['reporter', 'reported', 'reason', 'evidence'], ['reporter', 'reported', 'reason']);
  if (r.reporter !== s.acc.id) fail(403, 'not-you', 'a report is sent by its reporter');
  const reported = accountId(r.reported, 'reported');
  if (reported === s.acc.id) fail(400, 'bad-request', "that's you");
  if (!text(r, 'reason', { max: 10000 }).trim()) fail(400, 'bad-request', 'a report needs a reason');
  for (const ev of array(r, 'evidence', { max: 100, optional: true }) ?? []) {
    members(ev, ['msg', 'delivery', 'blob'], ['msg']);
    checked(() => readSignedBy(ev.msg, 'app-message'), 400, 'bad-signature');
    if (('delivery' in ev) !== ('blob' in ev)) fail(400, 'bad-request', 'delivery and blob come together');
    if ('delivery' in ev) {
      bytes(ev, 'delivery', { max: 64 });
      bytes(ev, 'blob', { max: 64 });
    }
  }
  hs.reports.push({ from: s.acc.id, report: r, at: now() });
  if (hs.reports.length > 10000) hs.reports.shift();
  if (forwardIt) {
    const home = await hs.homeOf(reported);
    if (home && home !== hs.name && hs.fed.known(home)) hs.fed.call(home, 'report', { report: r }).catch(() => {});
  }
  return {};
}

