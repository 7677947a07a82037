// The conversation view in Debian's Chromium on the browser suite's bench
// page: opening a chat whose cache holds 1,000 messages beside the same
// messages drawn as hand-built DOM, then scrolling up through them and 10
// older pages from the core (the longest frame meanwhile), and the markup
// of 20,000-character hostile bodies beside ordinary text as long. Prints medians in milliseconds as one JSON
// object, with the goals checked, and the machine's load average, since the
// figures are wall-clock times of layout and paint. Opening an empty chat is
// timed too: what an open costs besides its messages (header, composer and
// the two frames every open waits for), which a loaded machine stretches
// most.
//   node bench/js/chat-screens.mjs [rounds]     (uses web/test-results/dist, built if missing)
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const WEB = resolve(dirname(fileURLToPath(import.meta.url)), '../../web');
const { FakeNative, open_browser } = await import(pathToFileURL(join(WEB, 'tests/support/browser.mjs')).href);
const rounds = Number(process.argv[2] ?? 7);

const NOW = Math.floor(Date.now() / 1000);
const TOTAL = 2100;
const SENTENCES = ['See you at the usual place on *Thursday*.', 'Did you read https://example.org/notes yet?', 'ok', 'Sure, `make check` passed here \u{1F642}', 'Running late, start without me'];
const messages = Array.from({ length: TOTAL }, (_, i) => ({
  id: `m${i}`,
  from: i % 4 === 0 ? 'gv:me' : 'gv:ann',
  from_handle: i % 4 === 0 ? 'kat.chat.example' : 'ann.chat.example',
  outgoing: i % 4 === 0,
  ts: NOW - (TOTAL - i) * 45,
  body: SENTENCES[i % SENTENCES.length],
}));

function native() {
  return new FakeNative().on('history_page', ({ chat, end, limit }) => {
    if (chat === 'empty') return { start: 0, total: 0, messages: [] };
    const e = end === null ? TOTAL : Math.min(end, TOTAL);
    const start = Math.max(0, e - limit);
    return { start, total: TOTAL, messages: messages.slice(start, e) };
  });
}

const LENGTH = 20000;
const fill = (piece) => piece.repeat(Math.ceil(LENGTH / piece.length)).slice(0, LENGTH);
const BODIES = {
  ordinary: fill('Let us meet on *Thursday* at the usual place, see https://example.org/map for the way.\n'),
  asterisks: fill('*a '),
  pairs: fill('** a'),
  underscores: fill('a_'),
  backticks: fill('`'),
  // Not unmatched: every span closes, 2,666 of them in one word.
  matched_spans: fill('*~~**_'),
  parentheses: `https://x${')'.repeat(LENGTH - 9)}`,
};

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const round = (x) => +x.toFixed(1);
const browser = await open_browser();
const open_ms = [];
const empty_ms = [];
const reference_ms = [];
const longest_frame = [];
const markup = Object.fromEntries(Object.keys(BODIES).map((k) => [k, []]));
try {
  for (let i = 0; i < rounds; i += 1) {
    const page = await browser.page(native());
    await page.goto(new URL('tests/pages/chat-bench.html', browser.site.url).href);
    await page.waitForFunction(() => window.bench_ready === true);
    await page.evaluate(() => window.bench.fill('c', 1000));
    // One of each first, so neither is timed with a cold start; then they
    // alternate.
    await page.evaluate(() => window.bench.reference('c'));
    await page.evaluate(() => window.bench.open('c'));
    for (let k = 0; k < 3; k += 1) {
      reference_ms.push(await page.evaluate(() => window.bench.reference('c')));
      open_ms.push(await page.evaluate(() => window.bench.open('c')));
      empty_ms.push(await page.evaluate(() => window.bench.open('empty')));
    }
    await page.evaluate(() => window.bench.open('c'));
    const { frames } = await page.evaluate(() => window.bench.page_in('c', 10));
    longest_frame.push(Math.max(...frames));
    for (let k = 0; k < 3; k += 1) {
      for (const [name, body] of Object.entries(BODIES)) markup[name].push(await page.evaluate((b) => window.bench.markup(b), body));
    }
    await page.close();
  }
} finally {
  await browser.close();
}

const open = median(open_ms);
const reference = median(reference_ms);
const frame = median(longest_frame);
const markup_ms = Object.fromEntries(Object.entries(markup).map(([k, v]) => [k, round(median(v))]));
const hostile_ratio = Object.fromEntries(Object.entries(markup_ms).filter(([k]) => k !== 'ordinary').map(([k, v]) => [k, +(v / markup_ms.ordinary).toFixed(2)]));
console.log(
  JSON.stringify({
    open_1000_ms: round(open),
    open_empty_ms: round(median(empty_ms)),
    reference_ms: round(reference),
    open_ratio: +(open / reference).toFixed(2),
    paging_10_longest_frame_ms: round(frame),
    markup_ms,
    hostile_ratio,
    load_average: +(await import('node:os')).loadavg()[0].toFixed(1),
    goals: {
      open_under_2x_reference: open <= 2 * reference,
      open_under_100_ms: open < 100,
      no_frame_over_50_ms: frame <= 50,
      unmatched_hostile_under_3x: Object.entries(hostile_ratio).every(([k, r]) => k === 'matched_spans' || r <= 3),
    },
  }),
);
