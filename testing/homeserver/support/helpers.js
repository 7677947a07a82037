// Test fixtures: real server processes and a small client that signs like the
// program does.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { writeJson, b64u } from '../lib/json.js';
import { newSigningKey, signObject, sha256, accountIdFor } from '../lib/signed.js';
import { limit } from '../../js/deadline.mjs';

export { limit, sleep, until } from '../../js/deadline.mjs';

const SERVER = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'server.js');
export const now = () => Math.floor(Date.now() / 1000);

export async function startServer(name, args = []) {
  const proc = spawn(process.execPath, [SERVER, '--name', name, '--port', '0', ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const ready = await new Promise((resolve, reject) => {
    let buf = '';
    const t = setTimeout(() => reject(new Error(`no ready line; stderr: ${stderr}`)), limit(60000));
    proc.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(t);
        resolve(JSON.parse(buf.slice(0, nl)));
      }
    });
    proc.on('exit', (code) => reject(new Error(`server exited ${code}: ${stderr}`)));
  });
  return {
    name,
    url: ready.url,
    api: `${ready.url}/api/v1/`,
    proc,
    stderr: () => stderr,
    alive: () => proc.exitCode === null,
    stop: () =>
      new Promise((resolve) => {
        if (proc.exitCode !== null) return resolve();
        proc.on('exit', resolve);
        proc.stdin.end();
      }),
  };
}

export async function http(url, { method = 'GET', body, token, type, raw } = {}) {
  const headers = {};
  if (token) headers.authorization = `Bearer ${token}`;
  let payload;
  if (raw !== undefined) {
    payload = raw;
    headers['content-type'] = type ?? 'application/octet-stream';
  } else if (body !== undefined) {
    payload = typeof body === 'string' ? body : writeJson(body);
    headers['content-type'] = type ?? 'application/gostavel+json';
  }
  let res;
  try {
    res = await fetch(url, { method, headers, body: payload });
  } catch (e) {
    // fetch says only "fetch failed"; what failed is in its cause.
    throw new Error(`${method} ${url}: ${e.message} (${e.cause?.code ?? e.cause?.message ?? 'no cause'})`, { cause: e });
  }
  const buf = new Uint8Array(await res.arrayBuffer());
  const ct = res.headers.get('content-type') ?? '';
  return { status: res.status, json: ct.includes('json') ? JSON.parse(Buffer.from(buf).toString('utf8')) : null, bytes: buf, type: ct };
}

export function recoveryKey(i = 1) {
  return newSigningKey(sha256(`recovery ${i} ${crypto.randomBytes(8).toString('hex')}`));
}

export class Account {
  constructor(server, label) {
    this.server = server;
    this.label = label;
    this.device = newSigningKey();
    this.recovery = recoveryKey();
    this.handle = `${label}.${server.name}`;
    this.entries = [];
  }

  genesis(ts = now()) {
    const body = {
      seq: 0,
      ts,
      ops: [
        { op: 'add-device', key: this.device.pub, name: 'Lorvane' },
        { op: 'set-home', home: this.server.name },
        { op: 'set-handle', handle: this.handle },
        { op: 'set-recovery', next: sha256(this.recovery.pub) },
      ],
    };
    return signObject('chain-entry', body, this.device);
  }

  async register(invite = 'welcome') {
    const g = this.genesis();
    const r = await http(this.server.api + 'register', { method: 'POST', body: { genesis: g, invite } });
    if (r.status !== 200) throw new Error(`register: ${r.status} ${JSON.stringify(r.json)}`);
    this.entries = [g];
    this.id = accountIdFor(g);
    return this;
  }

  async login(device = this.device) {
    const c = await this.call('POST', 'auth/challenge', { id: this.id, key: device.pub }, null);
    if (c.status !== 200) throw new Error(`challenge: ${c.status} ${JSON.stringify(c.json)}`);
    const auth = signObject('auth', { id: this.id, nonce: c.json.nonce, server: this.server.name, ts: now(), name: 'Lorvane' }, device);
    const s = await this.call('POST', 'auth/session', { auth }, null);
    if (s.status !== 200) throw new Error(`session: ${s.status} ${JSON.stringify(s.json)}`);
    this.token = s.json.token;
    return this;
  }

  // Builds the next chain entry; `key` signs it (a device or the recovery key).
  entry(ops, key = this.device, extra = {}) {
    const prev = this.entries[this.entries.length - 1];
    const body = { id: this.id, seq: this.entries.length, prev: sha256(writeJson(prev)), ts: now(), ops, ...extra };
    return signObject('chain-entry', body, key);
  }

  async append(ops, key) {
    const e = this.entry(ops, key);
    const r = await this.call('POST', 'chain/append', { entry: e });
    if (r.status === 200) this.entries.push(e);
    return r;
  }

  call(method, p, body, token = this.token) {
    return http(this.server.api + p, { method, body, token: token ?? undefined });
  }

  get(p) {
    return this.call('GET', p);
  }

  post(p, body) {
    return this.call('POST', p, body);
  }
}

export async function account(server, label) {
  const a = new Account(server, label);
  await a.register();
  await a.login();
  return a;
}

export function stream(api, token, { protocol = 'gostavel.v1' } = {}) {
  const ws = new WebSocket(api.replace(/^http/, 'ws') + 'stream', protocol);
  const frames = [];
  const waiters = [];
  ws.on('message', (d) => {
    frames.push(JSON.parse(d.toString()));
    for (const w of waiters.splice(0)) w();
  });
  const closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
  ws.on('error', () => {});
  ws.on('open', () => token !== null && ws.send(JSON.stringify({ t: 'auth', token })));
  return {
    ws,
    frames,
    closed,
    send: (f) => ws.send(JSON.stringify(f)),
    async next(pred = () => true, ms = 10000) {
      const deadline = Date.now() + limit(ms);
      for (;;) {
        const i = frames.findIndex(pred);
        if (i >= 0) return frames.splice(i, 1)[0];
        if (Date.now() > deadline) throw new Error(`no frame; have ${JSON.stringify(frames)}`);
        await new Promise((r) => {
          waiters.push(r);
          setTimeout(r, 50);
        });
      }
    },
    close: () => ws.close(),
  };
}

export const rand = (n) => new Uint8Array(crypto.randomBytes(n));
export { b64u, sha256, signObject, newSigningKey, writeJson };
