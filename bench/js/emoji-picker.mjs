// The emoji picker in Debian's Chromium on the browser suite's harness page:
// opening (table loaded, first cells drawn) and one search keystroke until the
// next frame. Prints medians in milliseconds as one JSON object.
//   node bench/js/emoji-picker.mjs [rounds]     (uses web/test-results/dist, built if missing)
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const WEB = resolve(dirname(fileURLToPath(import.meta.url)), '../../web');
const { FakeNative, open_browser } = await import(pathToFileURL(join(WEB, 'tests/support/browser.mjs')).href);
const rounds = Number(process.argv[2] ?? 9);

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const browser = await open_browser();
const open_ms = [];
const key_ms = [];
try {
  for (let i = 0; i < rounds; i += 1) {
    // a fresh page each round, so the table module is loaded every time
    const page = await browser.page(new FakeNative());
    await page.goto(new URL('tests/pages/emoji.html', browser.site.url).href);
    open_ms.push(await page.evaluate(() => new Promise((done) => {
      const t0 = performance.now();
      document.querySelector('main > button').click();
      const check = () => {
        const img = document.querySelector('[role=dialog] .grid .cell img');
        if (img && img.complete && img.naturalWidth > 0) requestAnimationFrame(() => done(performance.now() - t0));
        else requestAnimationFrame(check);
      };
      check();
    })));
    const input = page.getByPlaceholder('Search emoji');
    for (const [typed, next] of [['', 's'], ['s', 'm'], ['sm', 'i'], ['smi', 'l']]) {
      await input.fill(typed);
      await page.waitForTimeout(50);
      key_ms.push(await page.evaluate((ch) => new Promise((done) => {
        const el = document.querySelector('[role=dialog] input');
        const t0 = performance.now();
        el.value += ch;
        el.dispatchEvent(new InputEvent('input', { bubbles: true }));
        requestAnimationFrame(() => done(performance.now() - t0));
      }), next));
    }
    await page.close();
  }
} finally {
  await browser.close();
}
console.log(JSON.stringify({ rounds, open_ms: +median(open_ms).toFixed(1), keystroke_ms: +median(key_ms).toFixed(1), keystroke_max_ms: +Math.max(...key_ms).toFixed(1) }));
