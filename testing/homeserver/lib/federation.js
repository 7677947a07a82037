// Server-to-server calls. Each call is an envelope signed with the calling
// server's receipt key and checked against the key its own document
// publishes, so a peer can speak only for itself.
import crypto from 'node:crypto';
import { parseJson, writeJson, isObject } from './json.js';
import { signObject, readEnvelope, verifySigned, bytesOf } from './signed.js';
import { ApiError } from './request.js';

// A peer must answer within TIMEOUT_MS; a reply body (a file can be tens of
// MiB, on a loaded machine) then has BODY_TIMEOUT_MS to arrive.
const TIMEOUT_MS = 5000;
const BODY_TIMEOUT_MS = 120000;
const LOOPBACK_URL = /^http:\/\/(127\.0\.0\.1|localhost|\[::1\]):[0-9]{1,5}$/;

export class Federation {
  constructor(hs) {
    this.hs = hs;
    this.peers = new Map(); // name -> base URL (no trailing "/")
    this.docs = new Map(); // name -> { doc, at }
    this.nonces = new Map(); // nonce -> expiry (ms)
  }

  addPeer(name, url) {
    url = url.replace(/\/+$/, '');
    if (this.peers.get(name) !== url) this.docs.delete(name);
    this.peers.set(name, url);
  }

  known(name) {
    return this.peers.has(name);
  }

  async document(name, { fresh = false } = {}) {
    const url = this.peers.get(name);
    if (!url) throw new ApiError(404, 'unknown-server', `${name} isn't a server this one knows`);
    const cached = this.docs.get(name);
    if (!fresh && cached && Date.now() - cached.at < 60000) return cached.doc;
    const doc = await fetchDocument(url);
    if (doc.name !== name) throw new ApiError(502, 'peer-mismatch', `${url} says it is ${JSON.stringify(doc.name)}`);
    this.docs.set(name, { doc, at: Date.now() });
    return doc;
  }

  async call(name, op, args) {
    const url = this.peers.get(name);
    if (!url) throw new ApiError(404, 'unknown-server', `${name} isn't a server this one knows`);
    const body = {
      op,
      origin: this.hs.name,
      dest: name,
      ts: Math.floor(Date.now() / 1000),
      nonce: crypto.randomBytes(16).toString('base64url'),
      args,
    };
    const env = signObject('server-call', body, this.hs.serverKey, this.hs.kid);
    return request(`${url}/_fed/${op}`, {
      method: 'POST',
      headers: { 'content-type': 'application/gostavel+json' },
      body: writeJson(env),
    });
  }

  // Checks an incoming call; returns { origin, op, args }.
  async verify(raw, op) {
    let env;
    let body;
    try {
      ({ env, body } = readEnvelope(parseJson(raw)));
    } catch (e) {
      throw new ApiError(400, 'bad-request', e.message);
    }
    if (!env.kid || !isObject(body) || typeof body.origin !== 'string' || body.origin === this.hs.name || body.op !== op || body.dest !== this.hs.name) {
      throw new ApiError(400, 'bad-request', 'not a call for this server');
    }
    const now = Math.floor(Date.now() / 1000);
    if (!Number.isInteger(body.ts) || Math.abs(body.ts - now) > 300) throw new ApiError(403, 'clock-skew', 'call time is off', { now });
    if (typeof body.nonce !== 'string' || this.nonces.has(body.nonce)) throw new ApiError(403, 'replayed', 'that call was seen before');
    let doc;
    if (op === 'hello') {
      // A peer introducing itself: only loopback addresses, and its document
      // there must carry its name and the signing key.
      const url = isObject(body.args) ? body.args.url : undefined;
      if (typeof url !== 'string' || !LOOPBACK_URL.test(url)) throw new ApiError(400, 'bad-request', 'a peer URL is a loopback http URL');
      if (this.peers.has(body.origin) && this.peers.get(body.origin) !== url) {
        throw new ApiError(409, 'peer-known', `${body.origin} is already known at another address`);
      }
      doc = await fetchDocument(url);
      if (doc.name !== body.origin) throw new ApiError(403, 'peer-mismatch', 'the document there names another server');
    } else {
      if (!this.peers.has(body.origin)) throw new ApiError(403, 'unknown-server', `${body.origin} isn't a known peer`);
      doc = await this.document(body.origin);
    }
    const key = serverKey(doc, env.kid) ?? serverKey(await this.document(body.origin, { fresh: true }).catch(() => doc), env.kid);
    if (!key) throw new ApiError(403, 'bad-signature', 'unknown server key');
    try {
      verifySigned(env, 'server-call', key);
    } catch (e) {
      throw new ApiError(403, 'bad-signature', e.message);
    }
    this.nonces.set(body.nonce, Date.now() + 600000);
    if (this.nonces.size > 50000) for (const [n, exp] of this.nonces) if (exp < Date.now()) this.nonces.delete(n);
    if (op === 'hello') this.addPeer(body.origin, body.args.url);
    return { origin: body.origin, args: isObject(body.args) ? body.args : {} };
  }
}

function serverKey(doc, kid) {
  if (!doc || !Array.isArray(doc.keys)) return null;
  const entry = doc.keys.find((k) => isObject(k) && k.kid === kid);
  const pub = entry ? bytesOf(entry.pub) : null;
  return pub && pub.length === 32 ? pub : null;
}

async function fetchDocument(url) {
  const r = await request(`${url}/.well-known/gostavel/server`, { method: 'GET' });
  if (r.status !== 200 || !isObject(r.json)) throw new ApiError(502, 'peer-unreachable', `no server document at ${url}`);
  return r.json;
}

// One HTTP exchange; replies come back as { status, json } or { status, bytes }.
export async function request(url, init) {
  const abort = new AbortController();
  let timer = setTimeout(() => abort.abort(), TIMEOUT_MS);
  let buf;
  let res;
  try {
    res = await fetch(url, { ...init, signal: abort.signal });
    clearTimeout(timer);
    timer = setTimeout(() => abort.abort(), BODY_TIMEOUT_MS);
    buf = new Uint8Array(await res.arrayBuffer());
  } catch (e) {
    throw new ApiError(502, 'peer-unreachable', `couldn't reach ${url}: ${e.message}`);
  } finally {
    clearTimeout(timer);
  }
  if ((res.headers.get('content-type') ?? '').startsWith('application/octet-stream')) return { status: res.status, bytes: buf };
  let json = null;
  try {
    json = buf.length ? parseJson(buf) : {};
  } catch {
    json = null;
  }
  return { status: res.status, json };
}

// Passes a peer's error reply on unchanged.
export function relay(r) {
  if (r.status >= 200 && r.status < 300) return r.json ?? {};
  const code = isObject(r.json) && typeof r.json.error === 'string' ? r.json.error : 'peer-error';
  const msg = isObject(r.json) && typeof r.json.msg === 'string' ? r.json.msg : '';
  throw new ApiError(r.status >= 400 && r.status < 600 ? r.status : 502, code, msg);
}
