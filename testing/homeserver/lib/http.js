// HTTP front: routing, body limits, strict JSON in and canonical JSON out, and
// one error form for every refusal.
import http from 'node:http';
import { parseJson, writeJson, JsonError } from './json.js';
import { ApiError } from './request.js';
import { accountRoutes } from './ops-account.js';
import { messagingRoutes } from './ops-messaging.js';
import { socialRoutes } from './ops-social.js';
import { testRoutes } from './ops-test.js';
import { fedOps } from './fed-ops.js';
import { attachStream } from './stream.js';

const JSON_TYPE = 'application/gostavel+json';
const JSON_LIMIT = 24 << 20;
const RAW_LIMIT = 64 * 1024 * 1024 + 16;
export const API_PREFIX = '/api/v1/';
const RAW_PATHS = new Set(['media/upload', 'media/upload-public']);

export function createHttpServer(hs) {
  const routes = [...accountRoutes(hs), ...messagingRoutes(hs), ...socialRoutes(hs), ...testRoutes(hs)];
  const server = http.createServer((req, res) => {
    handle(hs, routes, req, res).catch((e) => {
      // Last resort: a fault of ours, never of the request's sender.
      console.error('homeserver: internal error:', e?.stack ?? e);
      reply(res, 500, { error: 'internal', msg: 'internal error' });
    });
  });
  server.on('clientError', (err, socket) => {
    if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
  });
  server.requestTimeout = 60000;
  // Clients reuse idle connections until a second before the timeout this
  // advertises; a busy client can miss that second and send on a socket the
  // server just closed. A long timeout leaves no such race in a test run.
  server.keepAliveTimeout = 30000;
  attachStream(hs, server, `${API_PREFIX}stream`);
  return server;
}

function reply(res, status, value) {
  if (res.headersSent) return res.destroy();
  if (value && value.bytes instanceof Uint8Array) {
    res.writeHead(status, { 'content-type': 'application/octet-stream', 'content-length': value.bytes.length });
    if (value.rate > 0) return sendPaced(res, value.bytes, value.rate);
    return res.end(value.bytes);
  }
  const body = Buffer.from(writeJson(value ?? {}), 'utf8');
  res.writeHead(status, { 'content-type': JSON_TYPE, 'content-length': body.length });
  res.end(body);
}

// `bytes` at `rate` a second, a tenth of that every tenth of a second, as a
// slow link would carry them; a client that goes away stops the sending.
function sendPaced(res, bytes, rate) {
  const slice = Math.max(1, Math.ceil(rate / 10));
  let at = 0;
  res.flushHeaders();
  const timer = setInterval(() => {
    const end = Math.min(at + slice, bytes.length);
    res.write(bytes.subarray(at, end));
    at = end;
    if (at < bytes.length) return;
    clearInterval(timer);
    res.end();
  }, 100);
  res.on('close', () => clearInterval(timer));
}

function errorReply(res, e) {
  const body = { error: e.code, msg: e.message };
  if (e.extra) Object.assign(body, e.extra);
  reply(res, e.status, body);
}

// Reads the whole body, refusing anything over the limit. An oversized body is
// drained (up to a bound) before the 413 goes out: a client still uploading
// would otherwise see the connection drop instead of the reply.
function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let over = false;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        over = true;
        chunks.length = 0;
        if (size > Math.max(limit * 2, 256 << 20)) req.destroy();
      } else chunks.push(c);
    });
    req.on('end', () => (over ? reject(new ApiError(413, 'too-large', 'the request body is too large')) : resolve(Buffer.concat(chunks))));
    req.on('error', reject);
    req.on('close', () => over && reject(new ApiError(413, 'too-large', 'the request body is too large')));
  });
}

function decodeSegments(path) {
  try {
    return decodeURIComponent(path);
  } catch {
    throw new ApiError(400, 'bad-request', 'bad percent-encoding in the path');
  }
}

async function handle(hs, routes, req, res) {
  const url = new URL(req.url, 'http://localhost');
  const method = req.method;
  try {
    if (url.pathname === '/.well-known/gostavel/server') {
      if (method !== 'GET') throw new ApiError(405, 'bad-method', 'GET only');
      return reply(res, 200, hs.document());
    }
    if (url.pathname.startsWith('/_fed/')) return await handleFed(hs, req, res, url.pathname.slice(6));
    // Test runs read back what reached the admins; without the option the
    // path doesn't exist.
    if (hs.testReports && url.pathname === '/_test/reports') {
      if (method !== 'GET') throw new ApiError(405, 'bad-method', 'GET only');
      return reply(res, 200, { reports: hs.reports });
    }
    // ... and which groups an account has registered for delivery.
    if (hs.testReports && url.pathname.startsWith('/_test/groups/')) {
      if (method !== 'GET') throw new ApiError(405, 'bad-method', 'GET only');
      const acc = hs.localAccount(decodeURIComponent(url.pathname.slice('/_test/groups/'.length)));
      if (!acc) throw new ApiError(404, 'unknown-account', 'no such account here');
      return reply(res, 200, { groups: [...acc.groups].sort() });
    }
    if (!url.pathname.startsWith(API_PREFIX)) throw new ApiError(404, 'not-found', 'no such path');
    const rel = url.pathname.slice(API_PREFIX.length);
    let route;
    let params = [];
    let pathKnown = false;
    for (const [m, pattern, auth, fn] of routes) {
      let match = null;
      if (typeof pattern === 'string') match = pattern === rel ? [] : null;
      else {
        const r = pattern.exec(rel);
        if (r) match = r.slice(1).map(decodeSegments);
      }
      if (!match) continue;
      pathKnown = true;
      if (m === method) {
        route = { auth, fn };
        params = match;
        break;
      }
    }
    if (!route) throw pathKnown ? new ApiError(405, 'bad-method', `${method} isn't allowed here`) : new ApiError(404, 'not-found', 'no such operation');
    // Token-only operations answer 401 before they look at the body.
    const s = route.auth ? hs.session(req) : undefined;
    const ctx = { req, params, query: url.searchParams, s };
    if (method === 'POST') {
      const raw = await readBody(req, RAW_PATHS.has(rel) ? RAW_LIMIT : JSON_LIMIT);
      if (RAW_PATHS.has(rel)) ctx.raw = new Uint8Array(raw.buffer, raw.byteOffset, raw.length);
      else ctx.body = readJsonBody(req, raw);
    }
    const out = await route.fn(ctx);
    reply(res, 200, out);
  } catch (e) {
    if (e instanceof ApiError) return errorReply(res, e);
    throw e;
  }
}

function readJsonBody(req, raw) {
  const type = (req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
  if (type !== JSON_TYPE) throw new ApiError(415, 'bad-content-type', `JSON bodies are ${JSON_TYPE}`);
  let body;
  try {
    body = parseJson(new Uint8Array(raw.buffer, raw.byteOffset, raw.length));
  } catch (e) {
    if (e instanceof JsonError) throw new ApiError(400, 'bad-json', e.message);
    throw e;
  }
  // Clients write their bodies canonically; other text is a client fault.
  if (writeJson(body) !== raw.toString('utf8')) throw new ApiError(400, 'not-canonical', "the body isn't canonical JSON");
  return body;
}

async function handleFed(hs, req, res, op) {
  if (!Object.prototype.hasOwnProperty.call(fedOps, op)) throw new ApiError(404, 'not-found', 'no such server call');
  if (req.method !== 'POST') throw new ApiError(405, 'bad-method', 'POST only');
  const raw = await readBody(req, JSON_LIMIT);
  const { origin, args } = await hs.fed.verify(new Uint8Array(raw.buffer, raw.byteOffset, raw.length), op);
  const out = await fedOps[op](hs, origin, args);
  reply(res, 200, out);
}
