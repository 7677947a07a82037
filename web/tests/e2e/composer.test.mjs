// The composer, attachments, preview cards and the image viewer in Chromium,
// and hostile texts everywhere a chat shows them.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Failure, deferred, open_browser, shot, type_burst } from '../support/browser.mjs';
import { ME, NOW, chat_native, direct, emit, png_base64, until } from '../support/chat-fixture.mjs';

let browser;
before(async () => {
  browser = await open_browser();
});
after(async () => {
  await browser?.close();
});

const own = (id, body, ts) => ({ id, from: ME.id, from_handle: ME.handle, outgoing: true, ts, body });
const theirs = (id, body, ts, over = {}) => ({ id, from: 'gv:ann', from_handle: 'ann.chat.example', ts, body, ...over });

async function open(history, state_over = {}, setup = () => {}) {
  const state = {
    chats: [
      direct('c-ann', 'ann.chat.example', { last: { ts: NOW, body: 'x' } }),
      direct('c-bob', 'bob.chat.example', { last: { ts: NOW - 100, body: 'y' } }),
    ],
    history: { 'c-ann': history, 'c-bob': [] },
    ...state_over,
  };
  const fake = chat_native(state);
  setup(fake);
  const page = await browser.page(fake);
  await page.getByRole('list', { name: 'Chats' }).locator('.row', { hasText: 'ann' }).click();
  const view = page.getByRole('region', { name: 'ann' });
  await view.getByRole('list', { name: 'Messages' }).waitFor();
  return { state, fake, page, view, field: view.getByRole('textbox', { name: /Message ann|Add a caption/ }) };
}

// Files made inside the page, handed over as a drop on the list or a paste.
async function hand_files(page, how, files) {
  await page.evaluate(
    async ([how_, list]) => {
      const dt = new DataTransfer();
      for (const f of list) dt.items.add(new File([new Uint8Array(f.size)], f.name, { type: f.type ?? '' }));
      if (how_ === 'drop') {
        const target = document.querySelector('[aria-label=Messages]');
        target.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
        await new Promise(requestAnimationFrame);
        window.__drop_outline = target.classList.contains('drop');
        target.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      } else {
        document.querySelector('textarea').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      }
    },
    [how, files],
  );
}

const chips = (view) => view.locator('.file-chip .fname').allInnerTexts();

describe('composer', () => {
  test('files: 64 MiB exactly is taken, one byte more refused, at most 10; drop and paste', async () => {
    const { page, view, fake } = await open([]);
    await hand_files(page, 'drop', [{ name: 'exact.bin', size: 67108864 }, { name: 'over.bin', size: 67108865 }]);
    assert.equal(await page.evaluate(() => window.__drop_outline), true);
    assert.deepEqual(await chips(view), ['exact.bin']);
    await view.getByRole('status').getByText('over.bin is 67 MB: files can be at most 64 MiB.').waitFor();
    assert.equal(await view.locator('.list.drop').count(), 0);
    await hand_files(page, 'paste', [{ name: 'pasted.png', size: 10, type: 'image/png' }]);
    assert.deepEqual(await chips(view), ['exact.bin', 'pasted.png']);
    await view.locator('input[type=file]').setInputFiles(
      Array.from({ length: 12 }, (_, i) => ({ name: `f${i}.txt`, mimeType: 'text/plain', buffer: Buffer.from(`file ${i}`) })),
    );
    assert.equal((await chips(view)).length, 10);
    await view.getByRole('status').getByText('At most 10 files at a time.').waitFor();
    await view.getByRole('button', { name: 'Remove exact.bin' }).click();
    assert.equal((await chips(view)).length, 9);
    assert.equal(await view.getByText('Encrypted on this device before upload. Files are kept for 30 days.').count(), 1);
    // Files go with the text as caption; the field said so.
    const field = view.getByRole('textbox', { name: 'Add a caption' });
    await field.fill('the lot');
    await field.press('Enter');
    await until(() => fake.named('send_files').length === 1, 'send_files');
    const sent = fake.named('send_files')[0];
    assert.equal(sent.caption, 'the lot');
    assert.deepEqual(sent.files.map((f) => f.name), ['pasted.png', ...Array.from({ length: 8 }, (_, i) => `f${i}.txt`)]);
    assert.equal(fake.upload_bytes(sent.files[1].upload).toString(), 'file 0');
    assert.equal(sent.files[0].mime, 'image/png');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a 30 MB file: its bar moves while it is handed over and uploaded, and Cancel stops it', async () => {
    const size = 30 * 1000 * 1000;
    // The shell's side holds the 40th and 80th slice of the first file and
    // the 20th of the second until the test lets them go, so the bar is read
    // at known points.
    const slices = Math.ceil(size / (64 * 1024));
    const holds = new Set([40, 80, slices + 20]);
    const held = [];
    let sending = null;
    const { page, view, fake } = await open([], {}, (f) => {
      const take = f.handlers.get('upload_chunk');
      let n = 0;
      f.on('upload_chunk', async (args) => {
        n += 1;
        if (holds.has(n)) {
          const gate = deferred();
          held.push(gate);
          await gate.promise;
        }
        return take(args);
      });
      f.on('send_files', (args) => {
        sending = { args, stopped: deferred() };
        return sending.stopped.promise;
      });
      f.on('cancel_job', ({ job }) => {
        if (sending?.args.job === job) sending.stopped.reject(new Failure('the transfer was stopped', { kind: 'transfer.cancelled' }));
        return null;
      });
    });
    const bar = view.getByRole('progressbar');
    const value = async () => Number(await bar.getAttribute('aria-valuenow'));
    const release = () => held.shift().resolve();
    await hand_files(page, 'drop', [{ name: 'big.bin', size }]);
    await view.getByRole('textbox', { name: 'Add a caption' }).press('Enter');

    await until(() => held.length === 1, 'the 40th slice');
    await view.getByText(/^Preparing 2.6 MB of 30 MB · 8%$/).waitFor();
    const first = await value();
    release();
    await until(() => held.length === 1, 'the 80th slice');
    const second = await value();
    assert.ok(first > 0 && second > first && second < 100, `${first} then ${second}`);
    await shot(page, 'composer-progress');
    release();

    // Handed over whole, the send names the upload; the shell tells its bytes.
    // (Some 380 slices are left: room for a loaded machine.)
    await until(() => sending !== null, 'send_files', 120000);
    const [named] = sending.args.files;
    assert.equal(named.name, 'big.bin');
    assert.equal(fake.upload_bytes(named.upload).length, size);
    await emit(page, 'lorvane://progress', { job: sending.args.job, unit: 'bytes', done: 15000000, total: size + 16 });
    await emit(page, 'lorvane://progress', { job: 'another job', unit: 'bytes', done: 1, total: 2 });
    await view.getByText('Uploading 15 MB of 30 MB · 49%').waitFor();
    assert.equal(await value(), 49);
    await view.getByRole('button', { name: 'Cancel sending' }).click();
    await until(async () => (await bar.count()) === 0, 'the send to go');
    assert.equal(await view.getByText("Couldn't send").count(), 0);
    assert.deepEqual(fake.named('cancel_job'), [{ job: sending.args.job }]);

    // Stopped while it is handed over: nothing is sent, the shell forgets it.
    const sends = fake.named('send_files').length;
    await hand_files(page, 'drop', [{ name: 'again.bin', size }]);
    await view.getByRole('textbox', { name: 'Add a caption' }).press('Enter');
    await until(() => held.length === 1, 'a slice of the second file');
    await view.getByRole('button', { name: 'Cancel sending' }).click();
    release();
    await until(async () => (await bar.count()) === 0, 'the second send to go');
    // Each upload is let go: the first after its stopped send, the second at once.
    await until(() => fake.named('upload_cancel').length === 2, 'the uploads to be let go');
    assert.equal(fake.named('send_files').length, sends);
    assert.equal(fake.uploads.size, 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a failed send stays with its reason until Retry sends it once more', async () => {
    const history = [theirs('a', 'hello', NOW - 50)];
    const { page, view, fake, state } = await open(history);
    let fail = true;
    fake.on('send', ({ text }) => {
      if (fail) throw 'Error: the homeserver is unreachable';
      state.history['c-ann'] = [...history, own('s1', text, NOW)];
      return null;
    });
    const row = view.locator('#m-a');
    await row.hover();
    await row.getByRole('button', { name: 'Reply' }).click();
    await view.getByText('Replying to ann:').waitFor();
    const field = view.getByRole('textbox', { name: 'Message ann' });
    await field.fill('are you there?');
    await field.press('Enter');
    await view.getByText("Couldn't send").waitFor();
    await view.getByText('the homeserver is unreachable').waitFor();
    await view.getByText('Replying to: hello').waitFor();
    assert.equal(await field.inputValue(), '');
    assert.deepEqual(fake.named('send')[0], { chat: 'c-ann', text: 'are you there?', reply: 'a', preview: null });
    fail = false;
    await view.getByRole('button', { name: 'Retry' }).click();
    await view.locator('#m-s1').waitFor();
    assert.equal(await view.getByText("Couldn't send").count(), 0);
    assert.equal(fake.named('send').length, 2);
    assert.equal(await view.locator('#m-s1').getByText('are you there?').count(), 1);
    await page.close();
  });

  test('ArrowUp edits the newest own message, Escape puts back what was typed; drafts outlive the view', async () => {
    const history = [own('o1', 'first', NOW - 90), own('o2', 'second', NOW - 80), theirs('t', 'theirs', NOW - 70)];
    const { page, view, fake } = await open(history, { drafts: { 'c-bob': 'from the core' } });
    const field = view.getByRole('textbox', { name: 'Message ann' });
    await field.press('ArrowUp');
    assert.equal(await field.inputValue(), 'second');
    await view.getByText('Editing your message').waitFor();
    assert.equal(await view.getByRole('button', { name: 'Save' }).count(), 1);
    assert.equal(await view.getByRole('button', { name: 'Attach files' }).count(), 0);
    await field.press('Escape');
    assert.equal(await field.inputValue(), '');
    await field.fill('half typed');
    await field.press('ArrowUp'); // with text it only moves the caret
    assert.equal(await view.getByText('Editing your message').count(), 0);
    await view.locator('#m-o1').hover();
    await view.locator('#m-o1').getByRole('button', { name: 'Edit' }).click();
    assert.equal(await field.inputValue(), 'first');
    await field.fill('first, fixed');
    await field.press('Enter');
    await until(() => fake.named('edit').length === 1, 'the edit');
    assert.deepEqual(fake.named('edit')[0], { chat: 'c-ann', target: 'o1', text: 'first, fixed' });
    await until(async () => (await field.inputValue()) === 'half typed', 'the typed text back');
    await until(() => fake.named('set_draft').some((d) => d.text === 'half typed'), 'the draft saved');
    assert.equal(fake.named('set_draft').some((d) => d.text.startsWith('first')), false);
    // Another chat and back: the draft is there; the core's draft fills the other one.
    await page.getByRole('list', { name: 'Chats' }).locator('.row', { hasText: 'bob' }).click();
    assert.equal(await page.getByRole('textbox', { name: 'Message bob' }).inputValue(), 'from the core');
    await page.getByRole('list', { name: 'Chats' }).locator('.row', { hasText: 'ann' }).click();
    assert.equal(await page.getByRole('textbox', { name: 'Message ann' }).inputValue(), 'half typed');
    await page.getByRole('textbox', { name: 'Message ann' }).fill('');
    await until(() => fake.named('set_draft').at(-1)?.text === '', 'the empty draft at once');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a link gets a preview that goes with the text; typing is signalled once a second', async () => {
    const image = { mime: 'image/png', data: png_base64(40, 40) };
    const typed_on = [];
    const { page, view, fake } = await open([], {}, (f) => {
      f.on('link_preview', ({ url }) => ({ url, title: 'The page', desc: 'What it is about', image }));
      f.on('typing', ({ on }) => on && typed_on.push(Date.now()));
    });
    const field = view.getByRole('textbox', { name: 'Message ann' });
    await type_burst(field, 'look https://example.org/page).');
    await view.getByText('The page').waitFor();
    assert.deepEqual(fake.named('link_preview'), [{ url: 'https://example.org/page' }]);
    assert.ok(typed_on.length >= 1);
    for (let i = 1; i < typed_on.length; i += 1) assert.ok(typed_on[i] - typed_on[i - 1] >= 950, `typing on twice within ${typed_on[i] - typed_on[i - 1]} ms`);
    await view.locator('input[type=file]').setInputFiles([{ name: 'notes.pdf', mimeType: 'application/pdf', buffer: Buffer.alloc(1500) }]);
    await view.locator('input[type=file]').setInputFiles([{ name: 'holiday.jpg', mimeType: 'image/jpeg', buffer: Buffer.alloc(2500000) }]);
    await shot(page, 'composer-files-preview');
    await view.getByRole('button', { name: 'Remove notes.pdf' }).click();
    await view.getByRole('button', { name: 'Remove holiday.jpg' }).click();
    await field.press('Enter');
    await until(() => fake.named('send').length === 1, 'the send');
    assert.deepEqual(fake.named('send')[0].preview, { url: 'https://example.org/page', title: 'The page', desc: 'What it is about', image });
    await until(() => fake.named('typing').at(-1)?.on === false, 'typing off after the send');
    // Dismissed: this view asks no more for that link.
    await field.fill('again https://example.org/page');
    await view.getByText('The page').waitFor();
    await view.getByRole('button', { name: 'Send without a preview' }).click();
    await field.press('Enter');
    await until(() => fake.named('send').length === 2, 'the second send');
    assert.equal(fake.named('send')[1].preview, null);
    await page.close();
  });
});

describe('attachments and preview cards', () => {
  test('inline up to 16,000,000 bytes, a card above; the viewer zooms, saves and closes', async () => {
    const data = png_base64(640, 400);
    const history = [
      theirs('p', '', NOW - 30, {
        files: [
          { index: 0, name: 'view.png', mime: 'image/png', size: 16000000 },
          { index: 1, name: 'huge.png', mime: 'image/png', size: 16000001 },
          { index: 2, name: 'gone.pdf', mime: 'application/pdf', size: 3000 },
        ],
      }),
    ];
    const { page, view, fake } = await open(history, {}, (f) => {
      f.on('file_data', ({ index }) => {
        if (index === 0) return { data };
        throw 'the file expired on its server';
      });
      f.on('save_file', ({ name }) => `/home/kat/Downloads/${name}`);
    });
    const open_btn = view.getByRole('button', { name: 'Open view.png' });
    await open_btn.locator('img').waitFor();
    assert.match(await open_btn.locator('img').getAttribute('src'), /^blob:/);
    assert.equal(fake.named('file_open').length, 1); // the card is never fetched
    const card = view.locator('.card', { hasText: 'huge.png' });
    await card.getByText('16 MB').waitFor();
    await card.getByRole('button', { name: 'Save huge.png' }).click();
    await card.getByText('Saved as huge.png').waitFor();
    await shot(page, 'conversation-attachments');
    await open_btn.click();
    const viewer = page.getByRole('dialog', { name: 'view.png' });
    await viewer.waitFor();
    const label = viewer.getByTitle('Fit to window (0)');
    assert.equal(await label.innerText(), 'Fit');
    await page.keyboard.press('+');
    assert.equal(await label.innerText(), '125%');
    await viewer.getByRole('button', { name: 'Zoom in' }).click();
    assert.equal(await label.innerText(), '188%');
    await page.keyboard.press('0');
    assert.equal(await label.innerText(), 'Fit');
    assert.equal(await viewer.getByRole('button', { name: 'Zoom out' }).isDisabled(), true);
    const img = viewer.locator('img');
    const box = await img.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 3, box.y + box.height / 2);
    await page.mouse.up(); // 3 pixels: a click
    assert.equal(await label.innerText(), '250%');
    await page.waitForTimeout(200); // pacing: the zoom's transition ends before the picture
    await shot(page, 'image-viewer');
    await page.mouse.click(10, 400); // the dark area at 250 %: stays
    assert.equal(await viewer.count(), 1);
    await viewer.getByRole('button', { name: 'Save view.png' }).click();
    await viewer.getByText('Saved as view.png').waitFor();
    await page.keyboard.press('Escape');
    assert.equal(await viewer.count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a preview card opens its https link outside the page and never navigates', async () => {
    const history = [
      theirs('l', 'read https://news.example/story', NOW - 20, {
        previews: [
          { index: 0, url: 'https://news.example/story?x=1', title: 'A story', desc: 'About things', image: true },
          { index: 1, url: 'javascript:alert(1)', title: 'bad' },
        ],
      }),
    ];
    const { page, view, fake } = await open(history, {}, (f) => f.on('preview_image', () => ({ mime: 'image/png', data: png_base64(64, 64) })));
    const card = view.getByRole('link', { name: /A story/ });
    await card.locator('img').waitFor();
    assert.equal(await card.locator('.host').innerText(), 'news.example');
    assert.equal(await view.getByText('bad').count(), 0);
    await card.click();
    await view.getByRole('link', { name: 'https://news.example/story' }).click();
    await until(() => fake.calls.filter((c) => c.raw === 'plugin:opener|open_url').length === 2, 'two opened links');
    assert.deepEqual(fake.calls.filter((c) => c.raw === 'plugin:opener|open_url').map((c) => c.args.url), ['https://news.example/story?x=1', 'https://news.example/story']);
    assert.equal(page.loads, 1);
    await page.close();
  });
});

describe('text stays text', () => {
  test('hostile names, previews and bodies leave only the fixed elements', async () => {
    const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>\u202Eevil';
    const bodies = [
      evil,
      '[x](javascript:alert(1)) http://plain.example https://ok.example/"onmouseover="alert(1)',
      '*'.repeat(7000) + '_'.repeat(7000) + '`'.repeat(6000),
      '> <b>quote</b>\n```\n<iframe src=https://x.example></iframe>\n```',
    ];
    const history = bodies.map((b, i) => theirs(`h${i}`, b, NOW - 100 + i, { from_handle: `<b onclick=alert(1)>x</b>.example` }));
    const chats = [
      direct('c-ann', 'ann.chat.example', { nickname: evil, last: { ts: NOW, body: evil, from_handle: evil } }),
      { ...direct('c-x', evil), kind: 'group', title: evil, last: { ts: NOW - 5, body: '**<svg onload=alert(1)>**', from_handle: evil } },
    ];
    const state = { chats, history: { 'c-ann': history, 'c-x': history } };
    const fake = chat_native(state);
    const page = await browser.page(fake);
    await page.getByRole('list', { name: 'Chats' }).locator('.row').first().click();
    await page.locator('#m-h3').waitFor();
    await page.getByRole('list', { name: 'Chats' }).locator('.row').nth(1).click();
    await page.locator('#m-h3').waitFor();
    const report = await page.evaluate(() => {
      const bad = [];
      for (const el of document.querySelectorAll('*')) {
        const tag = el.tagName.toLowerCase();
        if (['script', 'iframe', 'object', 'embed', 'b', 'svg:svg'].includes(tag) && !el.closest('head')) bad.push(tag);
        for (const a of el.attributes) if (/^on/i.test(a.name)) bad.push(`${tag}[${a.name}]`);
        if (tag === 'img' && !/^(blob:|data:image\/|\/|http:\/\/127\.0\.0\.1)/.test(el.getAttribute('src') ?? '')) bad.push(`img ${el.getAttribute('src')}`);
        if (tag === 'a' && !/^https:\/\//.test(el.getAttribute('href') ?? '')) bad.push(`a ${el.getAttribute('href')}`);
      }
      return { bad, pwned: window.__pwned ?? null, links: [...document.querySelectorAll('.chat a')].map((a) => a.getAttribute('href')) };
    });
    assert.deepEqual(report.bad, []);
    assert.equal(report.pwned, null);
    assert.ok(report.links.every((h) => h.startsWith('https://')), report.links.join(' '));
    assert.ok(report.links.includes('https://ok.example/"onmouseover="alert(1)'));
    assert.equal(await page.getByRole('region', { name: evil }).getByText('<script>', { exact: false }).count() > 0, true);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
