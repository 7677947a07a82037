import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import nodeHttp from 'node:http';
import { startServer, account, http, rand, until } from '../support/helpers.js';

// 100 kB a second: a download of 300 kB takes three.
const RATE = 100000;
let hs, origin;
before(async () => {
  origin = await startServer('origin.test');
  hs = await startServer('paced.test', ['--media-rate', String(RATE), '--peer', `origin.test=${origin.url}`]);
});
after(() => Promise.all([hs.stop(), origin.stop()]));

// A download as it comes off the wire: its announced size, the bytes that
// have arrived so far, and its end.
function download(url, token) {
  const d = { size: -1, chunks: [], arrived: 0, ended: false };
  d.done = new Promise((resolve, reject) => {
    const req = nodeHttp.get(url, { headers: { authorization: `Bearer ${token}` } }, (res) => {
      d.status = res.statusCode;
      d.size = Number(res.headers['content-length']);
      res.on('data', (c) => {
        d.chunks.push(c);
        d.arrived += c.length;
      });
      res.on('end', () => {
        d.ended = true;
        resolve(Buffer.concat(d.chunks));
      });
      res.on('error', reject);
    });
    req.on('error', reject);
  });
  return d;
}

test('a media download is paced and comes whole, also of a file held by another server', async () => {
  const ann = await account(origin, 'ann');
  const ben = await account(hs, 'ben');
  const blob = rand(3 * RATE);
  const up = await http(origin.api + 'media/upload', { method: 'POST', raw: blob, token: ann.token });
  assert.equal(up.status, 200);
  const d = download(`${hs.api}media/${origin.name}/${up.json.id}`, ben.token);
  await until(() => d.arrived > 0);
  assert.equal(d.size, blob.length);
  // Unpaced, the rest of the body would be in long before another round trip.
  assert.equal((await http(hs.url + '/.well-known/gostavel/server')).status, 200);
  assert.ok(!d.ended && d.arrived < blob.length, `${d.arrived} of ${blob.length} bytes already`);
  assert.deepEqual(new Uint8Array(await d.done), blob);
  assert.equal(d.status, 200);
});
