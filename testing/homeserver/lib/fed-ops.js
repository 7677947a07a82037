// What other servers may ask of this one. Every call is already checked to
// come from the named peer; each one also checks that the peer speaks only
// for accounts that live there.
import { fail, isObject, accountId, members, array, checked, readSignedBy, validateChain, hex, bytesOf } from './shared.js';
import { hubAccept, commitHistory, claimLocal, mediaBytes } from './ops-messaging.js';
import { receiveRequest, applyAnswer, pushFrame } from './ops-social.js';

export const fedOps = {
  hello: async () => ({}),

  // Reads answer from this server's own records only, so that two servers
  // never ask each other in circles.
  async chain(hs, origin, a) {
    const acc = hs.accounts.get(accountId(a.id));
    if (!acc) fail(404, 'unknown-account', `no account ${a.id} here`);
    return { entries: acc.steps.map((s) => s.env) };
  },

  async resolve(hs, origin, a) {
    const id = typeof a.handle === 'string' ? hs.handleMap.get(a.handle) : undefined;
    if (!id || !hs.localAccount(id)) fail(404, 'unknown-handle', `no account @${a.handle}`);
    return { id, home: hs.name };
  },

  async profile(hs, origin, a) {
    const acc = hs.localAccount(accountId(a.id));
    if (!acc) fail(404, 'unknown-account', `no account ${a.id} here`);
    if (!acc.profile) fail(404, 'no-profile', `${a.id} publishes no profile`);
    return { profile: acc.profile.env };
  },

  async deliver(hs, origin, a) {
    members(a, ['from', 'to', 'delivery', 'ephemeral'], ['from', 'to', 'delivery']);
    const from = accountId(a.from, 'from');
    if (!isObject(a.delivery) || a.delivery.from !== from) fail(400, 'bad-request', 'the delivery names another sender');
    try {
      await hs.checkHomeIs(from, origin);
    } catch {
      return { status: 'wrong-home' };
    }
    for (const id of array(a, 'to', { max: 1000 })) {
      const acc = hs.localAccount(accountId(id, 'a recipient'));
      if (!acc || acc.contacts.get(from)?.state === 'blocked') continue;
      for (const dev of hs.devicesOf(acc)) hs.inbox.put(acc.id, dev, { delivery: a.delivery }, { ephemeral: a.ephemeral === true });
    }
    return { status: 'sent' };
  },

  async commit(hs, origin, a) {
    members(a, ['from', 'group', 'epoch', 'data', 'commit'], ['from', 'group', 'epoch', 'data', 'commit']);
    await hs.checkHomeIs(accountId(a.from, 'from'), origin);
    const group = bytesOf(a.group);
    const data = bytesOf(a.data);
    if (!group || !data || !Number.isInteger(a.epoch)) fail(400, 'bad-request', 'bad commit');
    return hubAccept(hs, { group, epoch: a.epoch, data, commit: a.commit });
  },

  commits: async (hs, origin, a) => commitHistory(hs, a.group, a.after),

  claim: async (hs, origin, a) => claimLocal(hs, a),

  media: async (hs, origin, a) => ({ bytes: mediaBytes(hs, a.id) }),

  async notice(hs, origin, a) {
    members(a, ['from', 'to', 'notice'], ['from', 'to', 'notice']);
    const from = accountId(a.from, 'from');
    const rec = await hs.checkHomeIs(from, origin);
    const n = a.notice;
    if (!isObject(n) || n.t !== 'chain-update' || n.id !== from) fail(400, 'bad-request', 'only chain updates travel this way');
    // An account that lives here by its own records but there by a chain
    // that a recovery forked from them has been taken back: let go of it.
    const held = hs.localAccount(from);
    if (held) {
      hs.checkRecoveryFork(held.steps, rec.steps);
      hs.adoptChain(held, rec.steps, { alertTo: [...hs.last(held).devices.keys()] });
    }
    for (const id of array(a, 'to', { max: 1000 })) {
      const acc = hs.localAccount(accountId(id, 'a recipient'));
      const rel = acc?.contacts.get(from);
      if (acc && rel && rel.state !== 'blocked') hs.notifyAccount(acc, { t: 'chain-update', id: from });
    }
    return {};
  },

  async presence(hs, origin, a) {
    members(a, ['from', 'to', 'frame'], ['from', 'to', 'frame']);
    const from = accountId(a.from, 'from');
    await hs.checkHomeIs(from, origin);
    if (!isObject(a.frame) || a.frame.t !== 'presence' || a.frame.id !== from) fail(400, 'bad-request', 'bad presence frame');
    for (const id of array(a, 'to', { max: 1000 })) {
      const acc = hs.localAccount(accountId(id, 'a recipient'));
      if (acc && acc.contacts.get(from)?.state === 'contact') pushFrame(hs, acc, a.frame);
    }
    return {};
  },

  async contact(hs, origin, a) {
    members(a, ['op', 'from', 'to', 'request', 'chain', 'decline'], ['op', 'from', 'to']);
    const from = accountId(a.from, 'from');
    const to = accountId(a.to, 'to');
    if (a.op === 'request') {
      const { env, body: r } = checked(() => readSignedBy(a.request, 'contact-request'), 400, 'bad-signature');
      const steps = checked(() => validateChain(array(a, 'chain')), 400, 'bad-chain');
      const state = steps[steps.length - 1].state;
      if (!isObject(r) || r.from !== from || r.to !== to || state.id !== from) fail(400, 'bad-request', 'the request names other accounts');
      if (state.home !== origin) fail(403, 'wrong-home', `${from} doesn't live on ${origin}`);
      if (!state.devices.has(hex(env.k))) fail(403, 'not-a-device', "the request isn't signed by one of the requester's devices");
      hs.remoteChains.set(from, { steps, server: origin, at: Date.now() });
      receiveRequest(hs, env, r, a.chain);
      return {};
    }
    await hs.checkHomeIs(from, origin);
    if (!['accept', 'decline', 'cancel', 'block', 'remove'].includes(a.op)) fail(400, 'bad-request', 'unknown contact change');
    let decline;
    if (a.op === 'decline') {
      decline = checked(() => readSignedBy(a.decline, 'contact-decline'), 400, 'bad-signature').env;
    }
    applyAnswer(hs, a.op, from, to, decline);
    return {};
  },

  async report(hs, origin, a) {
    hs.reports.push({ from: origin, report: a.report, at: Math.floor(Date.now() / 1000) });
    if (hs.reports.length > 10000) hs.reports.shift();
    return {};
  },
};
