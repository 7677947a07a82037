// The WebSocket stream of inbox items: "auth" first, then "ready", every
// waiting item, and each new one as it arrives; "ping" gets "pong", "ack"
// acknowledges like inbox/ack.
import { WebSocketServer } from 'ws';
import { parseJson, writeJson, isObject } from './json.js';
import { presenceFrame } from './ops-social.js';

const PROTOCOL = 'gostavel.v1';
const AUTH_WAIT_MS = 30000;

export function attachStream(hs, server, path) {
  const wss = new WebSocketServer({
    noServer: true,
    maxPayload: 1 << 20,
    handleProtocols: (protocols) => (protocols.has(PROTOCOL) ? PROTOCOL : false),
  });
  server.on('upgrade', (req, socket, head) => {
    const offered = String(req.headers['sec-websocket-protocol'] ?? '').split(',').map((p) => p.trim());
    if (req.url.split('?')[0] !== path || !offered.includes(PROTOCOL)) {
      socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => serve(hs, ws));
  });
  return wss;
}

function serve(hs, ws) {
  let conn = null;
  let unlisten = null;
  const timer = setTimeout(() => ws.close(4401, 'no auth'), AUTH_WAIT_MS);
  timer.unref();
  const send = (frame) => {
    if (ws.readyState === ws.OPEN) ws.send(writeJson(frame));
  };

  ws.on('message', (data, isBinary) => {
    let frame;
    try {
      frame = parseJson(isBinary ? new Uint8Array(data) : data.toString('utf8'));
    } catch {
      return; // not JSON: ignored
    }
    if (!isObject(frame)) return;
    if (!conn) {
      if (frame.t !== 'auth') return ws.close(4401, 'auth first');
      const s = hs.streamSession(frame.token);
      if (!s) return ws.close(4401, 'unknown token');
      if (s.removed) return ws.close(4403, 'device removed');
      clearTimeout(timer);
      const key = `${s.acc.id}/${s.dev}`;
      conn = { acc: s.acc, dev: s.dev, key, send, close: (code, why) => ws.close(code, why) };
      if (!hs.streams.has(key)) hs.streams.set(key, new Set());
      hs.streams.get(key).add(conn);
      send({ t: 'ready' });
      for (const item of hs.inbox.pending(s.acc.id, s.dev)) send({ t: 'item', item });
      unlisten = hs.inbox.listen(s.acc.id, s.dev, (item) => send({ t: 'item', item }));
      for (const [id, rel] of s.acc.contacts) {
        const other = rel.state === 'contact' ? hs.localAccount(id) : undefined;
        if (other?.presence) send(presenceFrame(other));
      }
      return;
    }
    if (frame.t === 'ping') send(Number.isInteger(frame.n) ? { t: 'pong', n: frame.n } : { t: 'pong' });
    else if (frame.t === 'ack' && typeof frame.upto === 'string') hs.inbox.ack(conn.acc.id, conn.dev, frame.upto);
  });

  ws.on('close', () => {
    clearTimeout(timer);
    unlisten?.();
    if (conn) {
      const set = hs.streams.get(conn.key);
      set?.delete(conn);
      if (set && set.size === 0) hs.streams.delete(conn.key);
    }
  });
  ws.on('error', () => {});
}
