import { createHash } from 'node:crypto';
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// Time formats in the unit tests must not depend on the machine's zone.
process.env.TZ = 'UTC';

const IMMUTABLE = '_app/immutable';

// The browser suite's own build adds pages that mount single components.
const TEST_PAGES = process.env.LORVANE_TEST_PAGES === '1';

// The version file identifies this build: digits derived from the bundle's
// content, so an unchanged source tree gives an unchanged file.
function versionFile() {
  return {
    name: 'lorvane-version-file',
    generateBundle(_options, bundle) {
      const hash = createHash('sha256');
      for (const name of Object.keys(bundle).sort()) hash.update(name);
      const digits = BigInt('0x' + hash.digest('hex').slice(0, 10)).toString().padStart(13, '1');
      this.emitFile({
        type: 'asset',
        fileName: '_app/version.json',
        source: JSON.stringify({ version: digits.slice(0, 13) }),
      });
    },
  };
}

// The faces the first screen draws with (the default sans in its three
// weights, the default mono's 500): preloaded from the page head, so they
// arrive with the entry module instead of after the first layout asks for
// them, which would hold back the load event and the first paint.
const FIRST_PAINT_FONTS = /\/(host-grotesk-latin-(400|500|600)|commit-mono-latin-500)-normal\.[\w-]+\.woff2$/;

function preloadFirstPaintFonts() {
  return {
    name: 'lorvane-preload-fonts',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        if (!ctx.bundle) return [];
        return Object.keys(ctx.bundle)
          .map((name) => `/${name}`)
          .filter((href) => FIRST_PAINT_FONTS.test(href))
          .sort()
          .map((href) => ({
            tag: 'link',
            attrs: { rel: 'preload', as: 'font', type: 'font/woff2', crossorigin: '', href },
            injectTo: 'head',
          }));
      },
    },
  };
}

// The build for a package (LORVANE_TEST_SWITCHES=0) leaves the automation
// handle out; every other build, the tests' among them, has it.
const AUTOMATION = process.env.LORVANE_TEST_SWITCHES !== '0';

const TEST_TIME_SCALE = Math.max(1, Number(process.env.LORVANE_TEST_TIME_SCALE) || 1);
const limit = (ms) => Math.round(ms * TEST_TIME_SCALE);

export default defineConfig({
  base: '/',
  define: { __LORVANE_AUTOMATION__: JSON.stringify(AUTOMATION) },
  publicDir: 'static',
  plugins: [svelte(), versionFile(), preloadFirstPaintFonts()],
  server: { port: 1420, strictPort: true, host: '127.0.0.1' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: `${IMMUTABLE}/assets`,
    sourcemap: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: TEST_PAGES ? { index: 'index.html', emoji: 'tests/pages/emoji.html', 'chat-bench': 'tests/pages/chat-bench.html', audio: 'tests/pages/audio.html' } : undefined,
      output: {
        entryFileNames: `${IMMUTABLE}/entry/[name].[hash].js`,
        chunkFileNames: `${IMMUTABLE}/chunks/[name].[hash].js`,
        assetFileNames: `${IMMUTABLE}/assets/[name].[hash][extname]`,
      },
    },
  },
  test: {
    environment: 'node',
    projects: [
      // Limits for a loaded 2-core machine (the property tests run many
      // cases), times the tests' LORVANE_TEST_TIME_SCALE (testing/js/deadline.mjs;
      // not imported, so that the page builds without the test tree).
      { extends: true, test: { name: 'unit', include: ['tests/unit/**/*.test.js'], testTimeout: limit(60000), hookTimeout: limit(60000) } },
      { extends: true, test: { name: 'integration', include: ['tests/integration/**/*.test.js'], testTimeout: limit(120000), hookTimeout: limit(60000) } },
    ],
  },
});
