// The built asset folder has the layout the shell serves: page, icon, version
// file, entry modules and self-hosted fonts under their fixed paths.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { test } from 'node:test';
import { DIST, ensure_built } from '../support/browser.mjs';

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [`/${relative(DIST, path).split('\\').join('/')}`];
  });
}

test('asset layout', () => {
  ensure_built();
  const all = files(DIST);
  for (const key of ['/index.html', '/favicon.png', '/_app/version.json']) assert.ok(all.includes(key), key);

  const html = readFileSync(join(DIST, 'index.html'), 'utf8');
  assert.match(html, /<html lang="en">/);
  assert.match(html, /<title>Lorvane<\/title>/);
  assert.match(html, /Content-Security-Policy/);
  assert.doesNotMatch(html.replace(/<script type="module" crossorigin src="[^"]+"><\/script>/, ''), /<script/, 'no inline script');

  const png = readFileSync(join(DIST, 'favicon.png'));
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]], [128, 128, 8, 6], '128 × 128, 8-bit RGBA');

  assert.match(JSON.parse(readFileSync(join(DIST, '_app/version.json'), 'utf8')).version, /^[0-9]+$/);

  const scripts = all.filter((f) => f.endsWith('.js'));
  assert.ok(scripts.length > 0 && scripts.every((f) => /^\/_app\/immutable\/(entry|chunks)\/[^/]+\.[A-Za-z0-9_-]{8}\.js$/.test(f)), scripts.join());

  const fonts = all.filter((f) => /\.woff2?$/.test(f));
  const FONT = /^\/_app\/immutable\/assets\/([a-z-]+?)-(latin|latin-ext|cyrillic|cyrillic-ext|greek|greek-ext|vietnamese)-(400|500|600)-normal\.[A-Za-z0-9_-]{8}\.woff2?$/;

  // The first screen's faces come with the entry module: each preload names a
  // built woff2 file, and together they are the default faces' Latin cuts.
  const preloads = [...html.matchAll(/<link rel="preload" as="font" type="font\/woff2" crossorigin="" href="([^"]+)">/g)].map((m) => m[1]);
  for (const href of preloads) assert.ok(all.includes(href) && href.endsWith('.woff2'), href);
  assert.deepEqual(preloads.map((href) => FONT.exec(href)?.slice(1).join('-')).sort(), [
    'commit-mono-latin-500',
    'host-grotesk-latin-400',
    'host-grotesk-latin-500',
    'host-grotesk-latin-600',
  ]);
  const families = new Set();
  for (const f of fonts) {
    const m = FONT.exec(f);
    assert.ok(m, f);
    families.add(m[1]);
  }
  assert.deepEqual([...families].sort(), [
    'atkinson-hyperlegible-next',
    'commit-mono',
    'host-grotesk',
    'ibm-plex-mono',
    'ibm-plex-sans',
    'inter',
    'jetbrains-mono',
    'schibsted-grotesk',
  ]);
  assert.ok(!fonts.some((f) => /(commit-mono|ibm-plex-mono|jetbrains-mono)-[a-z-]+-600-/.test(f)), 'monospace fonts come in 400 and 500');
});
