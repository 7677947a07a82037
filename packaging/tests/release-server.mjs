#!/usr/bin/env node
// The release server of the package test: serves the files of a folder under
// /releases/ over https on 127.0.0.1, and writes one line per request
// ("GET /releases/latest.json 200") to its standard output. Prints "ready"
// once listening; stops when the pipe on its standard input closes.
//
//   node release-server.mjs --cert FILE --key FILE --dir DIR [--port 443]
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
if (!args.cert || !args.key || !args.dir) {
  console.error('usage: release-server.mjs --cert FILE --key FILE --dir DIR [--port N]');
  process.exit(2);
}
const dir = path.resolve(args.dir);

const server = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, (req, res) => {
  const url = new URL(req.url, 'https://127.0.0.1');
  const name = url.pathname.startsWith('/releases/') ? url.pathname.slice('/releases/'.length) : '';
  // Files are read at each request: the test swaps what is offered between them.
  let body = null;
  if (req.method === 'GET' && /^[A-Za-z0-9._~-]+$/.test(name)) {
    try {
      body = fs.readFileSync(path.join(dir, name));
    } catch {
      body = null;
    }
  }
  const status = body ? 200 : 404;
  console.log(`${req.method} ${url.pathname} ${status}`);
  res.writeHead(status, { 'content-length': body ? body.length : 0 });
  res.end(body ?? undefined);
});
server.listen(Number(args.port ?? 443), '127.0.0.1', () => console.log('ready'));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
