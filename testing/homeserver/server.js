#!/usr/bin/env node
// Loopback homeserver for tests and local trials. Prints one JSON line with
// its URL when ready; stops on SIGTERM/SIGINT or when the pipe on its
// standard input closes.
import fs from 'node:fs';
import { Homeserver } from './lib/homeserver.js';
import { createHttpServer } from './lib/http.js';
import { retryDeliveries } from './lib/ops-messaging.js';

const USAGE = `usage: node server.js --name NAME [--port N] [--peer NAME=URL ...]
  [--turn-secret S --turn-url URL ...] [--handles DOMAIN] [--invite CODE | --closed]
  [--private-invite CODE ...] [--keep-commits N] [--inbox-limit N] [--media-ttl S]
  [--delivery-expiry S] [--skew S] [--media-rate N] [--test-reports] [--test-switches]`;

function parseArgs(argv) {
  const o = { peers: [], turnUrls: [], invites: [], invite: 'welcome', port: 0 };
  const num = (v, flag) => {
    if (!/^[0-9]+$/.test(v ?? '')) throw new Error(`${flag} needs a number`);
    return Number(v);
  };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    const v = argv[i + 1];
    const take = () => {
      if (v === undefined) throw new Error(`${flag} needs a value`);
      i++;
      return v;
    };
    switch (flag) {
      case '--name': o.name = take(); break;
      case '--port': o.port = num(take(), flag); break;
      case '--handles': o.handles = take(); break;
      case '--invite': o.invite = take(); break;
      case '--private-invite': o.invites.push(take()); break;
      case '--closed': o.closed = true; break;
      case '--test-switches': o.testSwitches = true; break;
      case '--turn-secret': o.turnSecret = take(); break;
      case '--turn-url': o.turnUrls.push(take()); break;
      case '--keep-commits': o.keepCommits = Math.max(1, num(take(), flag)); break;
      case '--inbox-limit': o.inboxLimit = Math.max(1, num(take(), flag)); break;
      case '--media-ttl': o.mediaTtl = num(take(), flag); break;
      case '--delivery-expiry': o.deliveryExpiry = num(take(), flag); break;
      case '--skew': o.skew = num(take(), flag); break;
      case '--media-rate': o.mediaRate = num(take(), flag); break;
      case '--test-reports': o.testReports = true; break;
      case '--peer': {
        const p = take();
        const eq = p.indexOf('=');
        if (eq < 1) throw new Error('--peer takes NAME=URL');
        o.peers.push([p.slice(0, eq), p.slice(eq + 1)]);
        break;
      }
      case '--help': console.log(USAGE); process.exit(0);
      default: throw new Error(`unknown option ${flag}`);
    }
  }
  if (!o.name || !/^[a-z0-9.-]{1,200}$/.test(o.name)) throw new Error('--name is a lower-case server name');
  return o;
}

let opts;
try {
  opts = parseArgs(process.argv.slice(2));
} catch (e) {
  console.error(`${e.message}\n${USAGE}`);
  process.exit(2);
}

// A stray fault in one request must not take the server down.
process.on('uncaughtException', (e) => console.error('homeserver: uncaught:', e?.stack ?? e));
process.on('unhandledRejection', (e) => console.error('homeserver: unhandled:', e?.stack ?? e));

const hs = new Homeserver(opts);
const server = createHttpServer(hs);
server.listen(opts.port, '127.0.0.1', async () => {
  hs.url = `http://127.0.0.1:${server.address().port}`;
  // Introduce ourselves to the peers we were told about, so they can call back.
  for (const [name] of opts.peers) {
    await hs.fed.call(name, 'hello', { url: hs.url }).catch((e) => console.error(`homeserver: hello to ${name}: ${e.message}`));
  }
  setInterval(() => retryDeliveries(hs).catch(() => {}), 2000).unref();
  process.stdout.write(JSON.stringify({ ready: true, name: hs.name, url: hs.url, port: server.address().port }) + '\n');
});

function stop() {
  server.close();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
// Only a pipe from a parent process is watched; a terminal or /dev/null is not.
try {
  const st = fs.fstatSync(0);
  if (st.isFIFO() || st.isSocket()) {
    process.stdin.on('end', stop);
    process.stdin.on('close', stop);
    process.stdin.resume();
  }
} catch {
  // no standard input at all
}
