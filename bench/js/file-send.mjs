// Sending a 30 MB file from the composer in Debian's Chromium, against the
// browser suite's fake native side: the longest stall of the page's main
// thread (long tasks, and the longest gap between animation frames) while
// the file is handed over in slices and its upload reported, beside the
// same file handed over the old way, as one base64 text in one bridge call.
// Prints medians in milliseconds as one JSON object, with the goal checked
// and the machine's load average (the figures are wall-clock times).
//   node bench/js/file-send.mjs [rounds]     (uses web/test-results/dist, built if missing)
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { median, round, series, stall, watched } from './stalls.mjs';

const WEB = resolve(dirname(fileURLToPath(import.meta.url)), '../../web');
const { open_browser } = await import(pathToFileURL(join(WEB, 'tests/support/browser.mjs')).href);
const { chat_native, direct, emit } = await import(pathToFileURL(join(WEB, 'tests/support/chat-fixture.mjs')).href);
const rounds = Number(process.argv[2] ?? 5);
const SIZE = 30 * 1000 * 1000;

// Slices are answered inside the page, after the work the shell's bridge
// makes of each (the command's text written, then read and written again
// on its way to the relay), so the figures are the page's own and not those
// of the test driver's channel, which is far slower than the shell's.
const IN_PAGE_SLICES = () => {
  const invoke = window.__LORVANE__.invoke;
  window.__LORVANE__.invoke = (cmd, args) => {
    if (cmd !== 'call' || args?.cmd !== 'upload_chunk') return invoke(cmd, args);
    const text = JSON.stringify({ cmd, args });
    const relayed = JSON.parse(JSON.stringify({ id: 1, text }));
    window.__handed = (window.__handed ?? 0) + JSON.parse(relayed.text).args.args.data.length;
    return new Promise((r) => setTimeout(() => r(null), 0));
  };
};

const browser = await open_browser();
const sliced = series();
const whole = series();
try {
  for (let i = 0; i < rounds; i += 1) {
    const state = { chats: [direct('c-ann', 'ann.chat.example')], history: { 'c-ann': [] } };
    let page;
    const fake = chat_native(state).on('send_files', async ({ job }) => {
      // The shell tells the upload's bytes as it goes.
      for (const done of [0, SIZE / 2, SIZE + 16]) await emit(page, 'lorvane://progress', { job, unit: 'bytes', done, total: SIZE + 16 });
      return null;
    });
    page = await browser.page(fake);
    await page.evaluate(IN_PAGE_SLICES);
    await page.getByRole('list', { name: 'Chats' }).locator('.row', { hasText: 'ann' }).click();
    const view = page.getByRole('region', { name: 'ann' });
    await view.getByRole('list', { name: 'Messages' }).waitFor();
    await page.evaluate((size) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(size).map((_, k) => k * 7)], 'big.bin'));
      document.querySelector('[aria-label=Messages]').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, SIZE);
    await watched(page, sliced, async () => {
      await view.getByRole('textbox', { name: 'Add a caption' }).press('Enter');
      await page.waitForFunction(() => !document.querySelector('[aria-label=Messages] .pending') || document.querySelector('[aria-label=Messages] .pending.failed'), null, { timeout: 300000 });
      if (await page.locator('[aria-label=Messages] .pending.failed').count()) throw new Error(await page.locator('.pending.failed').innerText());
    });

    // The old way, for comparison: the whole file as one base64 text, made
    // and sent as the shell's bridge would.
    await watched(page, whole, () =>
      page.evaluate(async (size) => {
        const file = new File([new Uint8Array(size)], 'big.bin');
        const data = await new Promise((r) => {
          const reader = new FileReader();
          reader.onload = () => r(String(reader.result).split(',')[1]);
          reader.readAsDataURL(file);
        });
        const text = JSON.stringify({ cmd: 'call', args: { cmd: 'send_files', args: { chat: 'c-ann', files: [{ name: 'big.bin', mime: '', data }], caption: '' } } });
        window.__handed = JSON.parse(JSON.parse(JSON.stringify({ id: 1, text })).text).args.args.files[0].data.length;
      }, SIZE),
    );
    await page.close();
  }
} finally {
  await browser.close();
}

console.log(
  JSON.stringify({
    sliced_longest_task_ms: round(median(sliced.task)),
    sliced_longest_frame_gap_ms: round(median(sliced.gap)),
    sliced_send_ms: round(median(sliced.ms)),
    one_call_longest_task_ms: round(median(whole.task)),
    one_call_longest_frame_gap_ms: round(median(whole.gap)),
    one_call_send_ms: round(median(whole.ms)),
    load_average: +(await import('node:os')).loadavg()[0].toFixed(1),
    goals: { longest_stall_under_100_ms: stall(sliced) < 100 },
  }),
);
