// The homeserver's state and its client-API operations. State lives in memory;
// every operation checks its whole request before it changes anything.
import crypto from 'node:crypto';
import { validateChain, newSigningKey } from './signed.js';
import { ApiError, checked } from './request.js';
import { Inboxes } from './inbox.js';
import { Federation, relay } from './federation.js';
import { SWITCHES } from './ops-test.js';

const now = () => Math.floor(Date.now() / 1000);
const PRESENCE = ['available', 'online', 'away', 'busy', 'offline'];
const CONTACT_STATES = ['pending-out', 'pending-in', 'contact', 'blocked'];
const MEDIA_MAX = 64 * 1024 * 1024 + 16;
const PICTURE_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif'];
const KEEP_DAYS = 259200;
const fail = (status, code, msg, extra) => {
  throw new ApiError(status, code, msg, extra);
};

export class Homeserver {
  constructor(opts) {
    this.name = opts.name;
    this.handles = opts.handles ?? opts.name;
    this.publicInvite = opts.closed ? undefined : opts.invite;
    this.registrationInvites = new Set([...(opts.invites ?? []), ...(this.publicInvite ? [this.publicInvite] : [])]);
    this.closed = !!opts.closed;
    this.skew = opts.skew ?? 300;
    this.keepCommits = opts.keepCommits ?? 1000;
    this.mediaTtl = opts.mediaTtl ?? 0;
    // Bytes a second a media download goes out at; 0: as fast as it can.
    this.mediaRate = opts.mediaRate ?? 0;
    this.deliveryExpiry = opts.deliveryExpiry ?? KEEP_DAYS;
    this.turn = opts.turnSecret ? { secret: opts.turnSecret, urls: opts.turnUrls ?? [] } : null;
    this.serverKey = newSigningKey();
    this.kid = 'k-' + crypto.randomBytes(6).toString('base64url');
    this.url = '';
    this.accounts = new Map();
    this.handleMap = new Map();
    this.sessions = new Map(); // token -> { id, dev }
    this.challenges = new Map(); // nonce b64 -> { id, dev, exp }
    this.groups = new Map(); // group b64 -> hub record
    this.media = new Map(); // id b64 -> blob record
    this.mediaTotal = 0;
    this.linkProofs = new Map(); // device hex -> envelope
    this.remoteChains = new Map(); // account id -> { server, steps }
    this.reports = [];
    this.testReports = !!opts.testReports;
    this.retries = []; // deliveries waiting for an unreachable server
    this.inbox = new Inboxes({ limit: opts.inboxLimit ?? 10000 });
    this.streams = new Map(); // "id/dev" -> Set of stream connections
    this.fed = new Federation(this);
    this.switches = opts.testSwitches ? { ...SWITCHES } : null;
    for (const [n, u] of opts.peers ?? []) this.fed.addPeer(n, u);
  }

  document() {
    const doc = {
      name: this.name,
      handles: this.handles,
      apis: [{ v: 1, client: `${this.url}/api/v1/` }],
      keys: [{ kid: this.kid, pub: this.serverKey.pub }],
    };
    if (this.publicInvite) doc.invite = this.publicInvite;
    if (this.closed) doc.registration = 'closed';
    return doc;
  }

  // --- accounts and chains ---

  last(acc) {
    return acc.steps[acc.steps.length - 1].state;
  }

  localAccount(id) {
    const acc = this.accounts.get(id);
    return acc && this.last(acc).home === this.name ? acc : undefined;
  }

  devicesOf(acc) {
    return [...this.last(acc).devices.keys()];
  }

  checkHandle(handle, id) {
    const suffix = '.' + this.handles;
    const label = handle.endsWith(suffix) ? handle.slice(0, -suffix.length) : '';
    if (!/^[a-z0-9][a-z0-9_-]{0,62}$/.test(label)) fail(400, 'bad-handle', `${handle} isn't a handle of ${this.handles}`);
    const owner = this.handleMap.get(handle);
    if (owner && owner !== id) fail(409, 'handle-taken', `${handle} is taken`);
  }

  checkClock(ts) {
    const n = now();
    if (Math.abs(ts - n) > this.skew) fail(403, 'clock-skew', "the request's time is too far from the server's", { now: n });
  }

  checkInvite(invite) {
    if (this.closed) fail(403, 'registration-closed', `${this.name} isn't taking new accounts`);
    if (typeof invite !== 'string' || !this.registrationInvites.has(invite)) fail(403, 'bad-invite', 'that registration invite code is not valid here');
  }

  newAccount(steps) {
    const acc = {
      id: steps[0].state.id,
      steps,
      contacts: new Map(),
      profile: null,
      presence: null,
      invites: new Map(),
      keys: new Map(),
      data: { version: 0, ct: null },
      backup: new Map(),
      groups: new Set(),
      kps: new Map(),
    };
    this.accounts.set(acc.id, acc);
    this.handleMap.set(this.last(acc).handle, acc.id);
    return acc;
  }

  // Adopts a longer chain for a local account and tells everyone concerned.
  adoptChain(acc, steps, { alertTo }) {
    const before = this.last(acc);
    const after = steps[steps.length - 1].state;
    const entry = steps[steps.length - 1];
    acc.steps = steps;
    if (this.handleMap.get(before.handle) === acc.id) this.handleMap.delete(before.handle);
    if (after.home === this.name) this.handleMap.set(after.handle, acc.id);
    for (const dev of before.devices.keys()) if (!after.devices.has(dev)) this.revokeDevice(acc.id, dev);
    const ops = Array.isArray(entry.body.ops) ? entry.body.ops : [];
    const onlyAdds = ops.every((op) => op.op === 'add-device' || op.op === 'set-handle');
    const notice = { t: 'chain-alert', level: onlyAdds ? 'notice' : 'alarm', entry: entry.env };
    for (const dev of alertTo) this.inbox.put(acc.id, dev, { notice });
    this.tellContacts(acc, { t: 'chain-update', id: acc.id });
  }

  // A chain that a recovery-signed entry forked from `held`: it keeps a
  // prefix of it and replaces only young entries that no recovery signed.
  checkRecoveryFork(held, steps) {
    const last = steps[steps.length - 1];
    if (!last.recovery) fail(403, 'not-recovery-signed', "the entry isn't signed by the recovery key");
    const seq = steps.length - 1;
    if (seq < 1 || seq > held.length) fail(400, 'bad-entry', "the entry doesn't continue the chain");
    for (let i = 0; i < seq; i++) {
      if (held[i].state.hash !== steps[i].state.hash) fail(409, 'not-a-fork', "the chain doesn't continue this one");
    }
    for (const old of held.slice(seq)) {
      if (old.recovery) fail(409, 'fork-over-recovery', 'the chain forks over a recovery-signed entry');
      if (old.state.ts + KEEP_DAYS < last.state.ts) fail(409, 'fork-too-old', 'the chain forks over an entry more than 72 hours old');
    }
  }

  revokeDevice(id, dev) {
    for (const [token, s] of this.sessions) if (s.id === id && s.dev === dev) this.sessions.delete(token);
    for (const conn of this.streams.get(Inboxes.key(id, dev)) ?? []) conn.close(4403, 'device removed');
    this.accounts.get(id)?.kps.delete(dev);
  }

  // Sends a notice to the devices of every account this one has a
  // relationship with, here or on their own servers.
  tellContacts(acc, notice) {
    const remote = new Map();
    for (const [other, rel] of acc.contacts) {
      if (rel.state === 'blocked') continue;
      const peer = this.localAccount(other);
      if (peer) {
        if (peer.contacts.get(acc.id)?.state === 'blocked') continue;
        this.notifyAccount(peer, notice);
      } else {
        const home = this.remoteChains.get(other)?.server;
        if (home) remote.set(home, [...(remote.get(home) ?? []), other]);
      }
    }
    for (const [server, to] of remote) {
      this.fed.call(server, 'notice', { from: acc.id, to, notice }).catch(() => {});
    }
  }

  notifyAccount(acc, notice, except) {
    for (const dev of this.devicesOf(acc)) if (dev !== except) this.inbox.put(acc.id, dev, { notice });
  }

  // The validated chain of any account: ours, or fetched from its home.
  async chainOf(id, { home = '', fresh = false } = {}) {
    const acc = this.accounts.get(id);
    if (acc) {
      const h = this.last(acc).home;
      if (h === this.name || !this.fed.known(h)) return { steps: acc.steps, server: this.name };
      try {
        return await this.remoteChain(id, h);
      } catch {
        return { steps: acc.steps, server: this.name };
      }
    }
    const cached = this.remoteChains.get(id);
    const order = [home, cached?.server, ...this.fed.peers.keys()].filter((s, i, a) => s && s !== this.name && a.indexOf(s) === i);
    if (cached && !fresh && Date.now() - cached.at < 10000) return cached;
    for (const server of order) {
      if (!this.fed.known(server)) continue;
      try {
        return await this.remoteChain(id, server);
      } catch {
        // try the next server
      }
    }
    if (cached) return cached;
    fail(404, 'unknown-account', `no account ${id}`);
  }

  async remoteChain(id, server) {
    const r = await this.fed.call(server, 'chain', { id });
    const reply = relay(r);
    const steps = checked(() => validateChain(Array.isArray(reply.entries) ? reply.entries : []), 502, 'bad-peer-chain');
    if (steps[0].state.id !== id) fail(502, 'bad-peer-chain', `${server} served another account's chain`);
    const old = this.remoteChains.get(id);
    // A shorter chain than one seen before never replaces it.
    if (old && old.steps.length > steps.length) return old;
    const rec = { steps, server: steps[steps.length - 1].state.home, at: Date.now() };
    this.remoteChains.set(id, rec);
    return rec;
  }

  // Where an account lives: this server, another one, or nowhere known.
  async homeOf(id) {
    const acc = this.accounts.get(id);
    if (acc) return this.last(acc).home;
    const rec = this.remoteChains.get(id) ?? (await this.chainOf(id).catch(() => null));
    return rec ? rec.steps[rec.steps.length - 1].state.home : null;
  }

  // Checks that a peer speaks for an account that lives there.
  async checkHomeIs(id, origin) {
    const rec = await this.remoteChain(id, origin).catch(() => this.remoteChains.get(id));
    if (!rec || rec.steps[rec.steps.length - 1].state.home !== origin) fail(403, 'wrong-home', `${id} doesn't live on ${origin}`);
    return rec;
  }

  // --- sessions ---

  session(req) {
    const h = req.headers.authorization;
    const token = typeof h === 'string' && h.startsWith('Bearer ') ? h.slice(7) : '';
    const s = token && this.sessions.get(token);
    if (!s) fail(401, 'unauthorized', 'sign in first');
    const acc = this.localAccount(s.id);
    if (!acc || !this.last(acc).devices.has(s.dev)) {
      this.sessions.delete(token);
      fail(401, 'unauthorized', 'that session has ended');
    }
    return { acc, dev: s.dev, token };
  }

  streamSession(token) {
    const s = typeof token === 'string' ? this.sessions.get(token) : undefined;
    if (!s) return null;
    const acc = this.localAccount(s.id);
    if (!acc || !this.last(acc).devices.has(s.dev)) return { removed: true };
    return { acc, dev: s.dev };
  }
}

export { now, fail, PRESENCE, CONTACT_STATES, MEDIA_MAX, PICTURE_TYPES, KEEP_DAYS };
