// A 16 MB picture arriving in a conversation in Debian's Chromium, against the
// browser suite's fake native side: the longest stall of the page's main
// thread (long tasks, and the longest gap between animation frames) from the
// message's arrival until the picture is drawn, its data taken from the shell
// in slices, beside the same data made into a Blob the old way, from one
// base64 reply. Prints medians in milliseconds as one JSON object, with the
// goal checked and the machine's load average (wall-clock figures).
//   node bench/js/file-receive.mjs [rounds]     (uses web/test-results/dist, built if missing)
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { median, round, series, stall, watched } from './stalls.mjs';

const WEB = resolve(dirname(fileURLToPath(import.meta.url)), '../../web');
const { open_browser } = await import(pathToFileURL(join(WEB, 'tests/support/browser.mjs')).href);
const { NOW, chat_native, direct, emit, png_base64 } = await import(pathToFileURL(join(WEB, 'tests/support/chat-fixture.mjs')).href);
const rounds = Number(process.argv[2] ?? 5);

// A photo-sized picture of noise, which keeps it large: some 16 MB.
const DATA = png_base64(2700, 2000, true);
const SIZE = Buffer.from(DATA, 'base64').length;

// The shell's side inside the page: each slice's reply text is made when it
// is asked for (the shell's work, a millisecond's here) and parsed as the
// bridge parses a reply, so the figures are the page's own and not those of
// the test driver's channel. The file is held as bytes, outside the JS heap:
// held as texts, tens of megabytes of them would make each of the page's
// full collections far longer than the shell's page ever sees.
const IN_PAGE_FILE = (data) => {
  const bin = atob(data);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i += 1) bytes[i] = bin.charCodeAt(i);
  window.__file = bytes;
  const reply = (value) => JSON.stringify({ id: 1, value });
  const base64 = (b) => {
    let s = '';
    for (let at = 0; at < b.length; at += 8192) s += String.fromCharCode.apply(null, b.subarray(at, at + 8192));
    return btoa(s);
  };
  window.__base64 = base64;
  const invoke = window.__LORVANE__.invoke;
  const answer = (text) => new Promise((r) => setTimeout(() => r(JSON.parse(text).value), 0));
  window.__LORVANE__.invoke = (cmd, args) => {
    const name = cmd === 'call' ? args?.cmd : cmd;
    const a = args?.args;
    if (name === 'file_open') return answer(reply({ download: 'down1', size: bytes.length, name: 'big.png', mime: 'image/png' }));
    if (name === 'file_slice') return answer(reply({ data: base64(bytes.subarray(a.offset, a.offset + a.length)) }));
    if (name === 'file_close') return answer(reply(null));
    return invoke(cmd, args);
  };
};

const browser = await open_browser();
const sliced = series();
const whole = series();
try {
  for (let i = 0; i < rounds; i += 1) {
    const state = { chats: [direct('c-ann', 'ann.chat.example', { last: { ts: NOW, body: 'x' } })], history: { 'c-ann': [{ id: 'a', from: 'gv:peer', from_handle: 'ann.chat.example', ts: NOW - 5, body: 'hello' }] } };
    const page = await browser.page(chat_native(state));
    await page.evaluate(IN_PAGE_FILE, DATA);
    await page.getByRole('list', { name: 'Chats' }).locator('.row', { hasText: 'ann' }).click();
    const list = page.getByRole('region', { name: 'ann' }).getByRole('list', { name: 'Messages' });
    await list.locator('#m-a').waitFor();
    // Pacing: the setup's garbage (the file's texts made above) is collected
    // while the page is idle, not inside the measured window.
    await page.waitForTimeout(3000);

    // The picture arrives while the view is open.
    state.history['c-ann'].push({ id: 'p', from: 'gv:peer', from_handle: 'ann.chat.example', ts: NOW, body: '', files: [{ index: 0, name: 'big.png', mime: 'image/png', size: SIZE }] });
    await watched(page, sliced, async () => {
      await emit(page, 'lorvane://updates', [{ kind: 'message', chat: 'c-ann', from: 'ann.chat.example', body: '' }]);
      await page.waitForFunction(() => document.querySelector('#m-p img')?.complete && document.querySelector('#m-p img').naturalWidth > 0, null, { timeout: 300000 });
    });

    // The old way, for comparison: one reply with the whole file's base64,
    // parsed and made into a Blob as the page did.
    await page.evaluate(() => (window.__whole_reply = JSON.stringify({ id: 1, value: { name: 'big.png', mime: 'image/png', data: window.__base64(window.__file) } })));
    await watched(page, whole, () =>
      page.evaluate(async () => {
        const value = await new Promise((r) => setTimeout(() => r(JSON.parse(window.__whole_reply).value), 0));
        const bin = atob(value.data);
        const bytes = new Uint8Array(bin.length);
        for (let k = 0; k < bin.length; k += 1) bytes[k] = bin.charCodeAt(k);
        window.__blob = new Blob([bytes], { type: 'image/png' });
      }),
    );
    await page.close();
  }
} finally {
  await browser.close();
}

console.log(
  JSON.stringify({
    bytes: SIZE,
    sliced_longest_task_ms: round(median(sliced.task)),
    sliced_longest_frame_gap_ms: round(median(sliced.gap)),
    sliced_drawn_ms: round(median(sliced.ms)),
    one_reply_longest_task_ms: round(median(whole.task)),
    one_reply_longest_frame_gap_ms: round(median(whole.gap)),
    one_reply_ms: round(median(whole.ms)),
    load_average: +(await import('node:os')).loadavg()[0].toFixed(1),
    goals: { longest_stall_under_100_ms: stall(sliced) < 100 },
  }),
);
