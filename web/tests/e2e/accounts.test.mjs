import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { FakeNative, open_browser, shot, limit } from '../support/browser.mjs';

const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';

let browser;
before(async () => {
  browser = await open_browser();
});
after(async () => {
  await browser?.close();
});

const LIST = [
  { index: 0, me: { handle: 'kat.chat.example', id: 'gv:1' }, unread: 0, active: true },
  { index: 1, me: { handle: 'work.example', id: 'gv:2' }, unread: 3, active: false },
  { index: 2, me: null, unread: 0, active: false },
];

function signed_in(list = LIST) {
  return new FakeNative()
    .on('me', { id: 'gv:1', handle: 'kat.chat.example', server: 'https://chat.example' })
    .on('accounts', () => list)
    .on('account_avatar', ({ index }) => (index === 1 ? PIXEL : null))
    .on('stream_info', () => {
      throw 'no stream here';
    })
    .on('call_view', { call: null, rings: [], ongoing: [] })
    .on('dnd', false);
}

async function open_menu(page) {
  if (await page.getByRole('menu', { name: 'Accounts' }).isVisible()) return;
  await page.getByRole('button', { name: 'Your presence and status' }).click();
  await page.getByRole('menu', { name: 'Accounts' }).waitFor();
}

async function reloads(page, count) {
  const deadline = Date.now() + limit(30000);
  while (page.loads < count && Date.now() < deadline) await page.waitForTimeout(50);
  return page.loads;
}

describe('account switcher', () => {
  test('lists every profile, marks the active one and offers removal only for inactive ones', async () => {
    const native = signed_in();
    const page = await browser.page(native);
    await page.getByRole('heading', { name: 'No chat open' }).waitFor();
    // The other accounts' unread total shows on the rail.
    await page.getByTitle('Unread on your other accounts').filter({ hasText: '3' }).waitFor();
    await open_menu(page);
    const active = page.getByRole('menuitemradio', { name: '@kat.chat.example' });
    assert.equal(await active.getAttribute('aria-checked'), 'true');
    assert.equal(await active.isDisabled(), true);
    const work = page.getByRole('menuitemradio', { name: '@work.example 3' });
    assert.equal(await work.getAttribute('aria-checked'), 'false');
    await page.getByRole('menuitemradio', { name: 'Setting up' }).waitFor();
    await page.locator('.switcher img[src^="data:image/png"]').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Remove @kat.chat.example from this device' }).count(), 0);
    await page.getByRole('button', { name: 'Remove @work.example from this device' }).waitFor();
    await page.getByRole('menuitem', { name: 'Add an account' }).waitFor();
    await shot(page, 'accounts-menu');
    // One picture request per account with an id, however often the list refreshes.
    assert.deepEqual(
      native.named('account_avatar').map((a) => a.index).sort(),
      [0, 1],
    );
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('switching stops the stream, asks the shell, and reloads; a failure is a notice', async () => {
    const native = signed_in();
    let fail = true;
    native.on('switch_account', () => {
      if (fail) throw 'Error: poisoned lock: another task failed inside';
      return null;
    });
    const page = await browser.page(native);
    await page.getByRole('heading', { name: 'No chat open' }).waitFor();
    await open_menu(page);
    await page.getByRole('menuitemradio', { name: /@work\.example/ }).click();
    await page.getByRole('alert').filter({ hasText: "Couldn't switch accounts: poisoned lock: another task failed inside" }).waitFor();
    assert.equal(page.loads, 1);
    await shot(page, 'accounts-switch-failed');

    fail = false;
    await open_menu(page);
    await page.getByRole('menuitemradio', { name: /@work\.example/ }).click();
    assert.equal(await reloads(page, 2), 2);
    assert.deepEqual(native.named('switch_account'), [{ index: 1 }, { index: 1 }]);
    await page.close();
  });

  test('removal asks first, keeps the confirmation on failure, refreshes on success', async () => {
    let list = LIST;
    const native = signed_in();
    native.on('accounts', () => list);
    let fail = true;
    native.on('remove_account', () => {
      if (fail) throw "couldn't delete the profile folder";
      list = LIST.slice(0, 2);
      return null;
    });
    const page = await browser.page(native);
    await page.getByRole('heading', { name: 'No chat open' }).waitFor();
    await open_menu(page);
    await page.getByRole('button', { name: 'Remove @work.example from this device' }).click();
    await page.getByText('Remove @work.example from this device?').waitFor();
    await page.getByText('Its messages here are deleted.', { exact: false }).waitFor();
    await shot(page, 'accounts-remove-confirm');
    await page.getByRole('button', { name: 'Remove', exact: true }).click();
    await page.getByRole('alert').filter({ hasText: "couldn't delete the profile folder" }).waitFor();
    await page.getByRole('button', { name: 'Cancel', exact: true }).click();
    assert.equal(await page.getByRole('alert').count(), 0);
    await page.getByRole('menuitemradio', { name: /@work\.example/ }).waitFor();

    fail = false;
    await page.getByRole('button', { name: 'Remove this account from this device' }).click();
    await page.getByText('Remove this account from this device?').waitFor();
    await page.getByRole('button', { name: 'Remove', exact: true }).click();
    await page.getByRole('menuitemradio', { name: 'Setting up' }).waitFor({ state: 'detached' });
    assert.deepEqual(native.named('remove_account'), [{ index: 1 }, { index: 2 }]);
    assert.equal(page.loads, 1, 'removal does not reload');
    await page.close();
  });

  test('the only account has no trash button; adding stops the stream and reloads', async () => {
    const native = signed_in([LIST[0]]);
    const page = await browser.page(native);
    await page.getByRole('heading', { name: 'No chat open' }).waitFor();
    await open_menu(page);
    assert.equal(await page.getByRole('button', { name: /from this device/ }).count(), 0);
    const before_state = native.named('stream_state').length;
    await page.getByRole('menuitem', { name: 'Add an account' }).click();
    assert.equal(await reloads(page, 2), 2);
    assert.equal(native.named('add_account').length, 1);
    assert.ok(native.named('stream_state').length >= before_state);
    await page.close();
  });
});

describe('page rules', () => {
  test('links never navigate: https goes to the system browser, others go nowhere', async () => {
    const native = signed_in();
    const page = await browser.page(native);
    await page.getByRole('heading', { name: 'No chat open' }).waitFor();
    const start = page.url();
    await page.evaluate(() => {
      for (const href of ['https://example.org/a', 'http://example.org/b', 'javascript:window.__pwned=1', '/elsewhere']) {
        const a = document.createElement('a');
        a.href = href;
        a.textContent = href;
        a.className = 'probe';
        document.body.append(a);
      }
    });
    for (const a of await page.locator('a.probe').all()) await a.click();
    await page.waitForTimeout(200); // pacing: time for a navigation that shouldn't come
    assert.equal(page.url(), start);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    const opened = native.calls.filter((c) => c.raw === 'plugin:opener|open_url').map((c) => c.args.url);
    assert.deepEqual(opened, ['https://example.org/a']);
    assert.equal(page.loads, 1);
    await page.close();
  });

  test('script that finds its way into the page as markup does not run', async () => {
    const native = signed_in();
    const page = await browser.page(native);
    await page.getByRole('heading', { name: 'No chat open' }).waitFor();
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__pwned = 1';
      document.body.append(s);
      const img = document.createElement('img');
      img.setAttribute('src', 'https://example.org/pixel.png');
      document.body.append(img);
    });
    await page.waitForTimeout(100); // pacing: time for a script that shouldn't run
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the chosen fonts apply at start from the stored preferences', async () => {
    const native = signed_in();
    const page = await browser.page(native);
    await page.evaluate(() => localStorage.setItem('lorvane.prefs', JSON.stringify({ font: 'Inter', mono: 'Nope' })));
    await page.reload();
    await page.getByRole('heading', { name: 'No chat open' }).waitFor();
    const vars = await page.evaluate(() => {
      const s = document.documentElement.style;
      return [s.getPropertyValue('--font-sans'), s.getPropertyValue('--font-mono')];
    });
    assert.deepEqual(vars, [
      "'Inter', 'Helvetica Neue', Helvetica, Arial, sans-serif",
      "'Commit Mono', ui-monospace, 'SF Mono', Menlo, monospace",
    ]);
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return document.fonts.check("14px 'Inter'");
    });
    assert.equal(fonts, true);
    await page.evaluate(() => localStorage.clear());
    await page.close();
  });

  test('buttons get whole-pixel minimum widths, again only where a change can resize them', async () => {
    const native = signed_in();
    const page = await browser.page(native);
    await page.getByRole('heading', { name: 'No chat open' }).waitFor();
    const result = await page.evaluate(async () => {
      const b = document.createElement('button');
      b.className = 'btn';
      b.style.width = '80.3px';
      b.style.padding = '0';
      b.textContent = 'x';
      const c = document.createElement('button');
      c.className = 'btn';
      c.style.width = '80px';
      c.textContent = 'y';
      const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      document.body.append(b, c);
      await frames();
      const added = [b.style.minWidth, c.style.minWidth];
      // A text ticking outside every button leaves them alone; a change inside one snaps that one again.
      const clock = document.createElement('span');
      clock.textContent = '0:01';
      document.body.append(clock);
      await frames();
      c.style.minWidth = '5px';
      clock.textContent = '0:02';
      await frames();
      const ticked = c.style.minWidth;
      b.style.width = '90.6px';
      b.textContent = 'xy';
      await frames();
      return [...added, ticked, b.style.minWidth];
    });
    assert.deepEqual(result, ['81px', '', '5px', '91px']);
    await page.close();
  });
});

describe('main screen notices', () => {
  test('an account stored unencrypted is told so, and account alerts become notices', async () => {
    const native = signed_in(LIST.map((item) => (item.active ? { ...item, storage: 'unencrypted' } : item)));
    const page = await browser.page(native);
    await page.getByRole('heading', { name: 'No chat open' }).waitFor();
    await page.getByRole('alert').filter({ hasText: "this account's keys and messages are stored unencrypted" }).waitFor();
    await page.evaluate(() =>
      window.__lorvane_emit('lorvane://updates', [{ kind: 'account-alert', level: 'alarm', text: 'Your chain changed.' }]),
    );
    await page.getByRole('alert').filter({ hasText: 'Your chain changed.' }).waitFor();
    await shot(page, 'main-unencrypted');
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
