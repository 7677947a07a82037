// A conversation in Chromium: paging that keeps the view in place, the jump
// button, reply jumps, the reaction menu, the header's menu, confirmations
// and verification notices.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { Failure, deferred, open_browser, shot } from '../support/browser.mjs';
import { NOW, apng_base64, chat_native, conversation, direct, emit, png_base64, until } from '../support/chat-fixture.mjs';

let browser;
before(async () => {
  browser = await open_browser();
});
after(async () => {
  await browser?.close();
});

async function open(history, over = {}) {
  const state = {
    chats: [direct('c-ann', 'ann.chat.example', { last: { ts: NOW, body: 'x' }, ...over })],
    history: { 'c-ann': history },
  };
  const fake = chat_native(state);
  const page = await browser.page(fake);
  await page.getByRole('list', { name: 'Chats' }).locator('.row').first().click();
  const view = page.getByRole('region', { name: 'ann' });
  const list = view.getByRole('list', { name: 'Messages' });
  return { state, fake, page, view, list };
}


describe('conversation', () => {
  test('older messages come in above without moving what is in view, from the cache, then the core', async () => {
    const { fake, page, list } = await open(conversation(350));
    await list.locator('#m-m349').waitFor();
    assert.equal(await list.getByText('Loading earlier messages').count(), 1);
    const rows = () => page.evaluate(() => document.querySelectorAll('[aria-label=Messages] [id^=m-]').length);
    // Scroll under 400 px from the top until the page before the first one came from the core.
    for (let round = 0; round < 40 && !fake.named('history_page').some((a) => a.end === 250); round += 1) {
      const count = await rows();
      const anchor = await page.evaluate(() => {
        const l = document.querySelector('[aria-label=Messages]');
        l.scrollTop = 300;
        const top = l.getBoundingClientRect().top;
        const seen = [...l.querySelectorAll('[id^=m-]')].find((r) => r.getBoundingClientRect().top >= top);
        return { id: seen.id, y: seen.getBoundingClientRect().top };
      });
      await until(async () => (await rows()) > count, 'more rows');
      // The anchor is restored before the next frame is drawn.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const y = await page.evaluate((id) => document.getElementById(id).getBoundingClientRect().top, anchor.id);
      assert.ok(Math.abs(y - anchor.y) < 2, `${anchor.id} moved from ${anchor.y} to ${y}`);
    }
    assert.ok(fake.named('history_page').some((a) => a.end === 250));
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('scrolled up, new incoming messages count on the jump button; own ones do not', async () => {
    const history = conversation(60);
    const { state, page, view, list } = await open(history);
    await list.locator('#m-m59').waitFor();
    await page.evaluate(() => {
      const l = document.querySelector('[aria-label=Messages]');
      l.scrollTop = 0;
      l.dispatchEvent(new Event('scroll'));
    });
    await view.getByTitle('Jump to the newest message').waitFor();
    const add = (id, outgoing) => ({ id, from: outgoing ? 'gv:me' : 'gv:peer', from_handle: outgoing ? 'kat.chat.example' : 'ann.chat.example', outgoing, ts: NOW, body: id });
    state.history['c-ann'] = [...history, add('n1', false), add('n2', true), add('n3', false)];
    await emit(page, 'lorvane://updates', [{ kind: 'message', chat: 'c-ann', from: 'ann.chat.example', body: 'n3' }]);
    await view.getByTitle('Jump to the newest message').getByText('2 new').waitFor();
    await view.getByTitle('Jump to the newest message').click();
    await view.getByTitle('Jump to the newest message').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => {
      const l = document.querySelector('[aria-label=Messages]');
      return l.scrollHeight - l.scrollTop - l.clientHeight < 4;
    }), true);
    await page.close();
  });

  test('pictures taking their height keep the view at the newest message, opened and arriving', async () => {
    // Photos and a screenshot of real sizes; each one's data comes in when
    // the test lets it, one after another, as the core reads them.
    const sizes = { p1: [1600, 1200], p2: [900, 1600], p3: [2400, 1080], p4: [1200, 1600] };
    const answers = Object.fromEntries(Object.keys(sizes).map((id) => [id, deferred()]));
    const picture = (id, ts) => ({
      id, from: 'gv:peer', from_handle: 'ann.chat.example', ts, body: id === 'p2' ? 'and the view from the top' : '',
      files: [{ index: 0, name: `${id}.png`, mime: 'image/png', size: 400000 }],
    });
    const history = [...conversation(40), picture('p1', NOW - 3), picture('p2', NOW - 2), picture('p3', NOW - 1)];
    const state = { chats: [direct('c-ann', 'ann.chat.example', { last: { ts: NOW, body: 'x' } })], history: { 'c-ann': history } };
    const fake = chat_native(state).on('file_data', ({ msg }) => answers[msg].promise);
    const page = await browser.page(fake);
    await page.getByRole('list', { name: 'Chats' }).locator('.row').first().click();
    const list = page.getByRole('region', { name: 'ann' }).getByRole('list', { name: 'Messages' });
    await list.locator('#m-p3').waitFor();
    // Whether each picture had its size when it took its card's place: one
    // without would first make the conversation shorter, then taller.
    await page.evaluate(() => {
      window.__sized = [];
      const seen = (n) => (n instanceof Element ? [...(n.matches('img') ? [n] : []), ...n.querySelectorAll('img')] : []);
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) for (const img of seen(n)) if (img.alt.endsWith('.png')) window.__sized.push(img.complete && img.naturalHeight > 0);
      }).observe(document.querySelector('[aria-label=Messages]'), { childList: true, subtree: true });
    });
    const gap = () =>
      page.evaluate(async () => {
        // Two frames: the layout of the picture, then whatever follows it.
        for (let i = 0; i < 2; i += 1) await new Promise((r) => requestAnimationFrame(r));
        const l = document.querySelector('[aria-label=Messages]');
        return Math.round(l.scrollHeight - l.scrollTop - l.clientHeight);
      });
    const drawn = (id) =>
      until(() => list.locator(`#m-${id} img`).evaluate((img) => img.complete && img.naturalWidth > 0).catch(() => false), `${id} drawn`);
    for (const id of ['p1', 'p2', 'p3']) {
      answers[id].resolve({ data: png_base64(...sizes[id]) });
      await drawn(id);
      assert.equal(await gap(), 0, `after ${id}`);
    }
    // One more arrives while the view is at the bottom.
    state.history['c-ann'] = [...history, picture('p4', NOW)];
    await emit(page, 'lorvane://updates', [{ kind: 'message', chat: 'c-ann', from: 'ann.chat.example', body: '' }]);
    await list.locator('#m-p4').waitFor();
    answers.p4.resolve({ data: png_base64(...sizes.p4) });
    await drawn('p4');
    assert.equal(await gap(), 0, 'after the incoming picture');
    assert.deepEqual(await page.evaluate(() => window.__sized), [true, true, true, true]);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a card getting shorter, then a picture taller before the next frame, keeps the view at the newest message', async () => {
    // The shorter card pulls the view up with it (the browser keeps the
    // scroll inside the list); the picture's height comes before the scroll
    // event of that pull, which must not read as a move of the person's.
    const history = [
      ...conversation(40),
      { id: 'f', from: 'gv:peer', from_handle: 'ann.chat.example', ts: NOW - 1, body: '', files: [{ index: 0, name: 'notes.pdf', mime: 'application/pdf', size: 3000 }] },
    ];
    const { page, list } = await open(history);
    await list.locator('#m-f .card').waitFor();
    const gap = await page.evaluate(async () => {
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const l = document.querySelector('[aria-label=Messages]');
      const card = document.querySelector('#m-f .card');
      const scrolled = () => new Promise((r) => l.addEventListener('scroll', r, { once: true }));
      // Something below takes its height first: the view follows it to the
      // bottom, and its scroll event tells where that is.
      const first = document.createElement('div');
      first.style.height = '20px';
      const followed = scrolled();
      card.after(first);
      await followed;
      for (let i = 0; i < 3; i += 1) await frame();
      // Observed after the view's own observer, so it sees the pull first
      // (its first call only tells the size it found).
      const grown = new Promise((resolve) => {
        let calls = 0;
        const watch = new ResizeObserver(() => {
          calls += 1;
          if (calls === 1) {
            requestAnimationFrame(() => (card.style.display = 'none'));
            return;
          }
          watch.disconnect();
          setTimeout(() => {
            first.style.height = '320px';
            resolve();
          }, 0);
        });
        watch.observe(l.querySelector('.content'));
      });
      await grown;
      for (let i = 0; i < 3; i += 1) await frame();
      return Math.round(l.scrollHeight - l.scrollTop - l.clientHeight);
    });
    assert.equal(gap, 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('saving a large file: a bar of its bytes and percent in its card, which keeps its height, and Cancel stops it', async () => {
    const size = 30 * 1000 * 1000;
    const history = [
      ...conversation(40),
      { id: 'f', from: 'gv:peer', from_handle: 'ann.chat.example', ts: NOW - 1, body: '', files: [{ index: 0, name: 'report.pdf', mime: 'application/pdf', size }] },
    ];
    const saves = [];
    const { fake, page, view, list } = await open(history);
    fake
      .on('save_file', ({ job, name }) => {
        const gate = deferred();
        saves.push({ job, name, gate });
        return gate.promise;
      })
      .on('cancel_job', ({ job }) => {
        saves.find((s) => s.job === job)?.gate.reject(new Failure('the transfer was stopped', { kind: 'transfer.cancelled' }));
        return null;
      });
    const card = list.locator('#m-f .card');
    await card.waitFor();
    const height = async () => (await card.boundingBox()).height;
    const gap = () =>
      page.evaluate(async () => {
        for (let i = 0; i < 2; i += 1) await new Promise((r) => requestAnimationFrame(r));
        const l = document.querySelector('[aria-label=Messages]');
        return Math.round(l.scrollHeight - l.scrollTop - l.clientHeight);
      });
    const tall = await height();
    const bar = card.getByRole('progressbar', { name: 'Saving' });

    await card.getByRole('button', { name: 'Save report.pdf' }).click();
    await until(() => saves.length === 1, 'save_file');
    assert.equal(saves[0].name, 'report.pdf');
    assert.match(saves[0].job, /^save-/);
    await emit(page, 'lorvane://progress', { job: saves[0].job, unit: 'bytes', done: 12000000, total: size });
    await emit(page, 'lorvane://progress', { job: 'another job', unit: 'bytes', done: 1, total: 2 });
    await card.getByText('Saving 12 MB of 30 MB · 40%').waitFor();
    assert.equal(await bar.getAttribute('aria-valuenow'), '40');
    assert.equal(await height(), tall);
    assert.equal(await gap(), 0, 'with the bar');
    await shot(page, 'conversation-saving');

    // Stopped: no error, the card as it was, Save offered again.
    await card.getByRole('button', { name: 'Cancel saving' }).click();
    await until(async () => (await bar.count()) === 0, 'the bar to go');
    assert.deepEqual(fake.named('cancel_job'), [{ job: saves[0].job }]);
    await card.getByText('30 MB', { exact: true }).waitFor();
    assert.equal(await card.locator('.danger').count(), 0);
    assert.equal(await height(), tall);
    assert.equal(await gap(), 0, 'after the cancel');

    // Saved to the end.
    await card.getByRole('button', { name: 'Save report.pdf' }).click();
    await until(() => saves.length === 2, 'the second save_file');
    assert.notEqual(saves[1].job, saves[0].job);
    await emit(page, 'lorvane://progress', { job: saves[1].job, unit: 'bytes', done: size, total: size });
    await card.getByText('Saving 30 MB of 30 MB · 100%').waitFor();
    saves[1].gate.resolve('/home/kat/Downloads/report.pdf');
    await card.getByText('Saved as report.pdf').waitFor();
    assert.equal(await bar.count(), 0);
    assert.equal(await height(), tall);
    assert.equal(await gap(), 0, 'after the save');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a large picture comes from the shell in slices the page puts together; a file gone or a slice failing shows its error', async () => {
    const data = png_base64(1400, 1000, true);
    const size = Buffer.from(data, 'base64').length;
    const pic = (id, name, bytes) => ({ id, from: 'gv:peer', from_handle: 'ann.chat.example', ts: NOW - 1, body: '', files: [{ index: 0, name, mime: 'image/png', size: bytes }] });
    const history = [...conversation(10), pic('lost', 'lost.png', 5000), pic('cut', 'cut.png', size), pic('big', 'big.png', size)];
    const fake = chat_native({ chats: [direct('c-ann', 'ann.chat.example', { last: { ts: NOW, body: 'x' } })], history: { 'c-ann': history } });
    fake.on('file_data', ({ msg }) => {
      if (msg === 'lost') throw new Failure('the file expired on its server', { kind: 'file.gone' });
      return { name: `${msg}.png`, mime: 'image/png', data };
    });
    // The shell's reading of the second picture fails at its third slice.
    const slice = fake.handlers.get('file_slice');
    const opened = {};
    fake.on('file_open', ((open_file) => async (args) => {
      const r = await open_file(args);
      opened[r.download] = args.msg;
      return r;
    })(fake.handlers.get('file_open')));
    fake.on('file_slice', (args) => {
      if (opened[args.download] === 'cut' && args.offset === 2 * 65536) throw 'the file could not be read';
      return slice(args);
    });
    const page = await browser.page(fake);
    // The Blobs behind the object URLs, to read back what the picture shows.
    await page.evaluate(() => {
      const make = URL.createObjectURL;
      window.__blobs = new Map();
      URL.createObjectURL = (b) => {
        const url = make(b);
        window.__blobs.set(url, b);
        return url;
      };
    });
    await page.getByRole('list', { name: 'Chats' }).locator('.row').first().click();
    const list = page.getByRole('region', { name: 'ann' }).getByRole('list', { name: 'Messages' });
    const img = list.locator('#m-big img');
    await until(() => img.evaluate((i) => i.complete && i.naturalWidth > 0).catch(() => false), 'the picture drawn');
    assert.equal(await img.evaluate((i) => i.naturalWidth), 1400);
    // Its bytes are the file's, each reply a slice of 64 KiB at most.
    const digest = await img.evaluate(async (i) => {
      const bytes = await window.__blobs.get(i.src).arrayBuffer();
      return [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
    });
    assert.equal(digest, createHash('sha256').update(Buffer.from(data, 'base64')).digest('hex'));
    const big = Object.keys(opened).find((d) => opened[d] === 'big');
    const slices = fake.named('file_slice').filter((a) => a.download === big);
    assert.equal(slices.length, Math.ceil(size / 65536));
    assert.ok(slices.every((a) => a.length <= 65536 && a.offset % 65536 === 0));
    assert.equal(fake.named('file_data').length, 0); // never one reply with the whole file

    await list.locator('#m-lost .card').getByText(/no longer on its server/).waitFor();
    assert.equal(await list.locator('#m-lost').getByRole('button', { name: 'Save lost.png' }).count(), 0);
    await list.locator('#m-cut .card').getByText(/could not be read/).waitFor();
    assert.equal(await list.locator('#m-cut').getByRole('button', { name: 'Save cut.png' }).count(), 1);
    // What the shell opened is closed again, the failed reading's too.
    await until(() => fake.downloads.size === 0, 'the downloads closed');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a received animated picture much larger than its place keeps moving', async () => {
    // Frames of red and blue, a tenth of a second each.
    const data = apng_base64(1400, 1000, [
      [200, 30, 30],
      [30, 30, 200],
    ]);
    const size = Buffer.from(data, 'base64').length;
    const history = [{ id: 'anim', from: 'gv:peer', from_handle: 'ann.chat.example', ts: NOW - 1, body: '', files: [{ index: 0, name: 'anim.png', mime: 'image/png', size }] }];
    const fake = chat_native({ chats: [direct('c-ann', 'ann.chat.example', { last: { ts: NOW, body: 'x' } })], history: { 'c-ann': history } });
    fake.on('file_data', () => ({ name: 'anim.png', mime: 'image/png', data }));
    const page = await browser.page(fake);
    await page.getByRole('list', { name: 'Chats' }).locator('.row').first().click();
    const img = page.getByRole('region', { name: 'ann' }).locator('#m-anim img');
    await until(() => img.evaluate((i) => i.complete && i.naturalWidth > 0).catch(() => false), 'the picture drawn');
    // What the page shows of it, as drawn (a canvas would be given the first
    // frame): two different pictures are two frames.
    const seen = new Set();
    const shown = async () => (await img.screenshot()).toString('base64');
    await until(async () => seen.add(await shown()).size === 2, 'two frames shown');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a reply jump pages in up to 20 older pages, then says the message is not here', async () => {
    const history = conversation(2500);
    history.push({ id: 'r-near', from: 'gv:peer', from_handle: 'ann.chat.example', ts: NOW, body: 'about that', reply: 'm700' });
    history.push({ id: 'r-far', from: 'gv:peer', from_handle: 'ann.chat.example', ts: NOW, body: 'and that', reply: 'm5' });
    const { fake, page, view, list } = await open(history);
    await list.locator('#m-r-far').waitFor();
    const quotes = view.getByTitle('Show the message this replies to');
    assert.deepEqual(await quotes.allInnerTexts(), ['A message\na message', 'A message\na message']);
    const t0 = Date.now();
    await quotes.last().click();
    await view.getByRole('status').getByText("That message isn't on this device.").waitFor();
    const jumped_ms = Date.now() - t0;
    const older = () => fake.named('history_page').filter((a) => a.end !== null).length;
    assert.equal(older(), 20); // 2402 → 402: m5 is not in
    await quotes.first().click();
    await list.locator('#m-m700.lit').waitFor();
    assert.equal(older(), 20); // m700 was paged in already
    console.log(`# 20 older pages for a reply jump: ${jumped_ms} ms`);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the reaction menu offers the 14 defaults and a chip of ones own removes it', async () => {
    const history = [
      { id: 'a', from: 'gv:peer', from_handle: 'ann.chat.example', ts: NOW - 10, body: 'react to me',
        reactions: [{ emoji: '\u{1F602}', count: 2, mine: true, who: ['kat.chat.example', 'ann.chat.example'] }] },
      { from: 'gv:peer', from_handle: 'ann.chat.example', ts: NOW - 5, body: 'old record without id' },
    ];
    const { fake, page, view, list } = await open(history);
    const row = list.locator('#m-a');
    await row.hover();
    await row.getByRole('button', { name: 'React' }).click();
    const menu = row.getByRole('menu', { name: 'Reactions' });
    const cells = menu.getByRole('menuitem');
    assert.equal(await cells.count(), 14);
    const box = await menu.boundingBox();
    assert.equal(Math.round((await cells.first().boundingBox()).width), 40);
    assert.ok(box.width >= 280 && box.height >= 80 && box.height < 100, JSON.stringify(box));
    await cells.nth(1).click();
    assert.equal(await menu.count(), 0);
    assert.deepEqual(fake.named('react').at(-1), { chat: 'c-ann', target: 'a', emoji: '\u{1F916}', remove: false });
    const chip = row.locator('.chip');
    assert.equal(await chip.getAttribute('title'), '@kat.chat.example, @ann.chat.example');
    await chip.click();
    assert.deepEqual(fake.named('react').at(-1), { chat: 'c-ann', target: 'a', emoji: '\u{1F602}', remove: true });
    // A click elsewhere closes the menu; a message without id has no toolbar.
    await row.hover();
    await row.getByRole('button', { name: 'React' }).click();
    await menu.waitFor();
    await view.locator('.head').click({ position: { x: 400, y: 10 } });
    assert.equal(await menu.count(), 0);
    assert.equal(await list.locator('.msg').nth(1).getByRole('toolbar').count(), 0);
    await page.close();
  });

  test('chat options: receipts, mute, nickname, and the block and delete confirmations', async () => {
    const history = [{ id: 'own', from: 'gv:me', from_handle: 'kat.chat.example', outgoing: true, ts: NOW - 10, body: 'oops', read_by: ['ann.chat.example'] }];
    const { fake, page, view, list } = await open(history, { send_receipts: null });
    const options = view.getByRole('button', { name: 'Chat options' });
    await options.click();
    const menu = view.getByRole('menu', { name: 'Chat options' });
    assert.equal(await menu.getByText('Send read receipts').count(), 0);
    await menu.getByText('Mute for an hour').click();
    await options.click();
    await menu.getByText(/Unmute notifications/).waitFor();
    assert.match(await menu.getByText(/Unmute notifications/).innerText(), /muted until \d/);
    await menu.getByText(/Unmute notifications/).click();
    await options.click();
    await menu.getByText('Mute until I turn it back on').waitFor();
    await menu.getByText('Nickname').click();
    await view.getByRole('textbox', { name: 'Nickname' }).fill('Annie');
    await view.getByRole('button', { name: 'Save' }).click();
    assert.deepEqual(fake.named('set_nickname').at(-1), { chat: 'c-ann', name: 'Annie' });
    await options.click();
    await menu.getByText('Block').click();
    await view.getByText('Block @ann.chat.example?').waitFor();
    await view.getByRole('alertdialog').getByRole('button', { name: 'Block' }).click();
    assert.deepEqual(fake.named('block').at(-1), { chat: 'c-ann' });
    assert.equal(await view.getByRole('alertdialog').count(), 0);
    // Delete for everyone from the toolbar, then the read mark under it.
    await list.locator('#m-own').hover();
    await list.locator('#m-own').getByRole('button', { name: 'Delete for everyone' }).click();
    await view.getByText('Delete this message for everyone?').waitFor();
    await view.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
    assert.deepEqual(fake.named('delete').at(-1), { chat: 'c-ann', target: 'own' });
    assert.equal(await list.locator('#m-own .read').innerText(), 'Read');
    await page.close();
  });

  test('verification: code, a mismatch on the first try checks again, the second ends it', async () => {
    const { state, fake, page, view } = await open([]);
    let status = { state: 'waiting' };
    fake.on('verify_status', () => status);
    await view.getByText('Not verified').waitFor();
    await view.getByRole('button', { name: 'Verify', exact: true }).click();
    await view.getByText("Waiting for @ann.chat.example's app").waitFor();
    assert.equal(await view.getByText('Not verified').count(), 0);
    status = { state: 'code', code: '1234-5678-9012' };
    await view.getByText('Verification code', { exact: true }).waitFor();
    assert.equal(await view.locator('.code').innerText(), '1234-5678-9012');
    // As the core: checking once more begins with the answer, not before it
    // (a poll between would take the code away from under the click).
    fake.on('confirm_verify', ({ code }) => {
      if (code === '1234-5678-9012') status = { state: 'waiting', retry: true };
      return null;
    });
    await view.getByRole('button', { name: "They don't match" }).click();
    assert.deepEqual(fake.named('confirm_verify').at(-1), { chat: 'c-ann', code: '1234-5678-9012', matches: false });
    await view.getByText("The codes didn't match. Checking once more with the latest account details").waitFor();
    status = { state: 'code', code: '1111-2222', retry: true };
    await view.getByText('Verification code, second try').waitFor();
    await view.getByRole('button', { name: "They don't match" }).click();
    await view.getByText('Verification code, second try').waitFor({ state: 'detached' });
    const polls = fake.named('verify_status').length;
    await page.waitForTimeout(1300); // pacing: past a poll's interval, none may come
    assert.equal(fake.named('verify_status').length, polls);
    // A device that changed: the alarm with "Verify again".
    state.chats = [{ ...state.chats[0], verified: 'changed' }];
    await emit(page, 'lorvane://updates', [{ kind: 'verify', chat: 'c-ann' }]);
    await view.getByText("@ann.chat.example has a device you didn't verify.").waitFor();
    await shot(page, 'conversation-verify');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('contact requests: the request notice alone, busy labels while accepting', async () => {
    const { fake, page, view } = await open([], { state: 'pending-in', chat_ready: false, profile_name: 'Ann Lee' });
    let release;
    fake.on('accept', () => new Promise((r) => (release = r)));
    await view.getByText('wants to add you.').waitFor();
    assert.equal(await view.getByText('Setting up encryption with').count(), 0);
    await view.getByRole('button', { name: 'Accept' }).click();
    await view.getByText('Setting up your encrypted chat with them. This can take a few seconds.').waitFor();
    assert.equal(await view.getByRole('button', { name: /Accepting/ }).isDisabled(), true);
    assert.equal(await view.getByRole('button', { name: 'Report' }).isDisabled(), true);
    release(null);
    await view.getByRole('button', { name: 'Accept' }).waitFor();
    await page.close();
  });
});
