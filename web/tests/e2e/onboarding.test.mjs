import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Failure, FakeNative, deferred, open_browser, shot, limit, until } from '../support/browser.mjs';

const WORDS = 'abandon ability able about above absent absorb abstract absurd abuse access accident';
const ME = { id: 'gv:aaaa', handle: 'kat.chat.example', server: 'https://chat.example' };

let browser;
before(async () => {
  browser = await open_browser();
});
after(async () => {
  await browser?.close();
});

// A device without an account: `me` is null, no pending link, no other accounts.
function fresh_device() {
  return new FakeNative()
    .on('me', null)
    .on('accounts', [{ index: 0, me: null, unread: 0, active: true }])
    .on('pending_link', null)
    .on('stream_info', () => {
      throw 'no stream here';
    })
    .on('call_view', { call: null, rings: [], ongoing: [] });
}

const button = (page, name) => page.getByRole('button', { name, exact: true });

describe('onboarding', () => {
  test("while its screen's chunk doesn't load, the loading screen stays; the screen comes once it does", async () => {
    let refused = 0;
    let open = false;
    const page = await browser.page(fresh_device(), {
      before: (p) =>
        p.route(/\/Onboarding\.[\w-]+\.js$/, (route) => {
          if (open) return route.continue();
          refused += 1;
          return route.abort();
        }),
    });
    const warnings = [];
    page.on('console', (m) => m.type() === 'warning' && warnings.push(m.text()));
    await until(() => refused >= 2 && warnings.some((w) => w.includes('failed to load')), 10000, 'the chunk asked for again');
    await page.locator('main.loading[aria-busy="true"]').waitFor();
    open = true;
    await page.getByRole('button', { name: 'Create an account On a homeserver of your choice' }).waitFor();
    assert.equal(await page.locator('main.loading').count(), 0);
    await page.close();
  });

  test('the start step offers the four ways in', async () => {
    const page = await browser.page(fresh_device());
    await page.getByRole('heading', { name: 'Lorvane' }).waitFor();
    for (const [name, line] of [
      ['Create an account', 'On a homeserver of your choice'],
      ['Sign in with another device', 'Your other device approves this one'],
      ['Recover my account', 'With your 12 recovery words'],
      ['Use a profile folder', 'Move an account from lorvane-cli'],
    ]) {
      await page.getByRole('button', { name: `${name} ${line}` }).waitFor();
    }
    await page.getByText('No password, no phone number: your devices sign you in.').waitFor();
    assert.equal(await page.getByRole('button', { name: /^Back to/ }).count(), 0);
    await shot(page, 'onboarding-start');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('create: the busy label, the error line without "Error: ", then the recovery words', async () => {
    const native = fresh_device().on('plugin:app|version', '0.1.1-rc.6');
    let attempt = deferred();
    native.on('register', () => attempt.promise);
    const page = await browser.page(native);
    await page.getByRole('button', { name: /^Create an account/ }).click();
    await page.getByRole('heading', { name: 'Create an account' }).waitFor();

    const create = button(page, 'Create account');
    assert.equal(await create.isDisabled(), true, 'disabled while the name is empty');
    await page.getByText("You'll be @name.chat.example").waitFor();
    await page.getByLabel('Homeserver').fill('HTTPS://Chat.Example/base');
    await page.getByLabel('Name').fill('Kat');
    await page.getByText("You'll be @kat.Chat.Example").waitFor();
    await shot(page, 'onboarding-create');

    await create.click();
    const busy = button(page, 'Creating your keys');
    await busy.waitFor();
    assert.equal(await busy.isDisabled(), true);
    await shot(page, 'onboarding-create-busy');
    assert.deepEqual(native.named('register'), [{ server: 'HTTPS://Chat.Example/base', name: 'kat', invite: '' }]);
    attempt.reject('Error: Chat.Example needs a registration invite code');
    await page.getByRole('alert').filter({ hasText: 'Chat.Example needs a registration invite code' }).waitFor();
    assert.equal(await page.getByText('Error: ', { exact: false }).count(), 0);
    assert.equal(await create.isEnabled(), true);
    await shot(page, 'onboarding-create-error');

    attempt = deferred();
    await page.getByLabel('Invite code').fill('open-sesame');
    await create.click();
    attempt.resolve({ id: 'gv:new', handle: 'kat.chat.example', recovery_words: WORDS });
    await page.getByRole('heading', { name: 'Write down your recovery code' }).waitFor();
    assert.deepEqual(native.named('register')[1], { server: 'HTTPS://Chat.Example/base', name: 'kat', invite: 'open-sesame' });
    await page.getByText("You're @kat.chat.example.", { exact: false }).waitFor();
    const items = await page.locator('ol.words li').allInnerTexts();
    assert.deepEqual(
      items.map((t) => t.replace(/\s+/g, ' ').trim()),
      WORDS.split(' ').map((w, i) => `${i + 1} ${w}`),
    );
    assert.equal(await page.getByRole('alert').count(), 0, 'choosing a new step cleared the error');
    await shot(page, 'onboarding-words');

    await button(page, "I've written them down").click();
    await page.getByRole('heading', { name: 'No chat open' }).waitFor();
    assert.equal(page.loads, 1, 'onboarding ends without a reload');
    // A first start: the version is stored, no notes of what's new.
    const seen = await until(() => page.evaluate(() => localStorage.getItem('lorvane.seen-version')), 10000, 'the stored version');
    assert.equal(seen, '0.1.1-rc.6');
    assert.equal(await page.getByRole('dialog', { name: /^What's new/ }).count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('link: busy label, waiting step with QR and code, confirmation, polling to the end', async () => {
    const native = fresh_device();
    const begin = deferred();
    native.on('begin_link', () => begin.promise);
    let finish = () => null;
    native.on('finish_link', () => finish());
    const page = await browser.page(native);
    await page.getByRole('button', { name: /^Sign in with another device/ }).click();
    await page.getByLabel('Homeserver').fill('chat.example');
    assert.equal(await page.getByLabel('Your handle').getAttribute('placeholder'), 'kat.chat.example');
    const go = button(page, 'Continue');
    assert.equal(await go.isDisabled(), true);
    await page.getByLabel('Your handle').fill('Kat.Chat.Example');
    await go.click();
    await button(page, 'Checking').waitFor();
    assert.equal(await button(page, 'Checking').isDisabled(), true);
    assert.deepEqual(native.named('begin_link'), [{ server: 'https://chat.example', handle: 'kat.chat.example' }]);

    // The core's QR is drawn as an image: markup inside it never runs.
    const qr =
      '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><script>window.parent.__pwned = 1</script>' +
      '<rect width="2" height="2"/><rect x="2" y="2" width="2" height="2"/></svg>';
    begin.resolve({ code: 'https://chat.example/link#AAAA-BBBB-CCCC', qr });
    await page.getByRole('heading', { name: 'Approve this device' }).waitFor();
    await page.getByText('On a device signed in to @kat.chat.example, open', { exact: false }).waitFor();
    await page.getByRole('img', { name: 'Link code as a QR code' }).waitFor();
    await page.getByText('https://chat.example/link#AAAA-BBBB-CCCC').waitFor();
    // What works on this desktop comes first: the code to copy and paste.
    const steps = await page.locator('.link-code').evaluate((el) => el.previousElementSibling.textContent.replace(/\s+/g, ' ').trim());
    assert.equal(steps, 'On a device signed in to @kat.chat.example, open More above the chat list and choose Link a new device. Copy this code and paste it there, or scan the QR code with a phone.');
    assert.equal(await button(page, 'Copy code').count(), 1);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('svg script').count(), 0);
    await shot(page, 'onboarding-waiting');

    const confirm = button(page, 'Confirm');
    await page.getByLabel('That device then shows a short code: paste or type it here.').fill('abcd-12');
    assert.equal(await confirm.isDisabled(), true, 'fewer than 8 characters');
    await page.getByLabel('That device then shows a short code: paste or type it here.').fill('abcd-1234');
    await confirm.click();
    await button(page, 'Sent. Send again').waitFor();
    assert.deepEqual(native.named('confirm_link'), [{ code: 'abcd-1234' }]);
    await page.getByText('Waiting for your other device').waitFor();

    // A failing poll shows its text and polling goes on.
    finish = () => {
      throw 'Error: the link code expired';
    };
    await page.getByRole('alert').filter({ hasText: 'the link code expired' }).waitFor({ timeout: limit(30000) });
    await shot(page, 'onboarding-waiting-error');
    finish = () => ME;
    await page.getByRole('heading', { name: 'No chat open' }).waitFor({ timeout: limit(30000) });
    assert.ok(native.named('finish_link').length >= 2);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('reopening during a link comes back to the waiting step; Cancel returns to the start', async () => {
    const native = fresh_device().on('pending_link', { code: 'CODE-1', handle: 'kat.chat.example', qr: '' });
    let cancel_fails = true;
    native.on('cancel_link', () => {
      if (cancel_fails) throw 'the profile is busy';
      return null;
    });
    const page = await browser.page(native);
    await page.getByRole('heading', { name: 'Approve this device' }).waitFor();
    await page.getByText('CODE-1').waitFor();
    assert.equal(await page.getByRole('img', { name: 'Link code as a QR code' }).count(), 0);
    await button(page, 'Cancel').click();
    await until(() => native.named('cancel_link').length === 1, 30000, 'the cancel');
    await page.waitForTimeout(200); // pacing: time for a change that shouldn't come
    assert.equal(await page.getByRole('heading', { name: 'Approve this device' }).count(), 1, 'a failed cancel changes nothing');
    cancel_fails = false;
    await button(page, 'Cancel').click();
    await page.getByRole('heading', { name: 'Lorvane' }).waitFor();
    await page.close();
  });

  test('errors people cause read in the page\'s words by their kind; the technical text is behind Details', async () => {
    const native = fresh_device();
    let failure = null;
    native.on('register', () => {
      throw failure;
    });
    native.on('recover', () => {
      throw failure;
    });
    const page = await browser.page(native);
    await page.getByRole('button', { name: /^Create an account/ }).click();
    await page.getByLabel('Homeserver').fill('127.0.0.1:9000');
    await page.getByLabel('Name').fill('kat');
    const RAW = /transport|OpenSSL|SSL|\b[45]\d\d\b|bad-invite|handle-taken|unknown-handle|word 1\)/;
    const cases = [
      [new Failure('transport: OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number', { kind: 'transport.plain-http' }), 'plain http', 'http://'],
      [new Failure('transport: Failed to connect to 127.0.0.1 port 9000: Couldn\'t connect to server', { kind: 'transport.connect' }), "Couldn't reach the server", 'Check the address'],
      [new Failure('403 bad-invite: that registration invite code is not valid here', { kind: 'api', status: 403, code: 'bad-invite' }), "That invite isn't valid", 'new invite'],
      [new Failure('409 handle-taken: @kat is taken', { kind: 'api', status: 409, code: 'handle-taken' }), 'That name is taken', 'another name'],
      [new Failure('503 overloaded: later', { kind: 'api', status: 503, code: 'overloaded' }), 'The server had a problem', 'Try again later'],
    ];
    for (const [thrown, what, todo] of cases) {
      failure = thrown;
      await button(page, 'Create account').click();
      const alert = page.getByRole('alert').filter({ hasText: what });
      await alert.waitFor();
      const shown = await alert.innerText();
      assert.ok(shown.includes(todo), `${shown} says what to do`);
      assert.doesNotMatch(shown, RAW, 'no technical text before Details');
      await alert.getByRole('button', { name: 'Details' }).click();
      await alert.getByText(thrown.text, { exact: true }).waitFor();
      if (thrown.facts.kind === 'transport.plain-http') await shot(page, 'onboarding-error-details');
      await alert.getByRole('button', { name: 'Hide details' }).click();
    }

    await button(page, 'Back').click();
    await page.getByRole('button', { name: /^Recover my account/ }).click();
    await page.getByLabel('Homeserver').fill('http://127.0.0.1:9000');
    await page.getByLabel('Your handle').fill('kat.example');
    await page.getByLabel('Recovery words').fill(WORDS.replace('ability', 'abilty'));
    failure = new Failure("those words aren't a valid recovery code: mnemonic contains an unknown word (word 1)", { kind: 'words.unknown', word: 2 });
    await button(page, 'Recover account').click();
    // Counted as the words screen counts them, from 1.
    const alert = page.getByRole('alert').filter({ hasText: "Word 2 isn't one of the recovery words." });
    await alert.waitFor();
    assert.doesNotMatch(await alert.innerText(), RAW);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('recover: needs handle and words, shows "Recovering", an error, then the account', async () => {
    const native = fresh_device();
    let attempt = deferred();
    native.on('recover', () => attempt.promise);
    const page = await browser.page(native);
    await page.getByRole('button', { name: /^Recover my account/ }).click();
    await page.getByRole('heading', { name: 'Recover your account' }).waitFor();
    const go = button(page, 'Recover account');
    await page.getByLabel('Homeserver').fill('http://127.0.0.1:9000');
    await page.getByLabel('Your handle').fill('Kat.Example');
    assert.equal(await go.isDisabled(), true, 'no words yet');
    await page.getByLabel('Recovery words').fill(`  ${WORDS} `);
    await go.click();
    await button(page, 'Recovering').waitFor();
    await shot(page, 'onboarding-recover-busy');
    assert.deepEqual(native.named('recover'), [{ server: 'http://127.0.0.1:9000', handle: 'kat.example', words: `  ${WORDS} ` }]);
    attempt.reject("those words don't match this account's recovery code");
    await page.getByRole('alert').filter({ hasText: "those words don't match this account's recovery code" }).waitFor();
    await shot(page, 'onboarding-recover-error');
    attempt = deferred();
    await go.click();
    attempt.resolve(ME);
    await page.getByRole('heading', { name: 'No chat open' }).waitFor();
    await page.close();
  });

  test('import: the default folder, "Signing in", an error as text, then the account', async () => {
    const native = fresh_device();
    let attempt = deferred();
    native.on('import_profile', () => attempt.promise);
    const page = await browser.page(native);
    await page.getByRole('button', { name: /^Use a profile folder/ }).click();
    await page.getByRole('heading', { name: 'Use a profile folder' }).waitFor();
    assert.equal(await page.getByLabel('Profile folder').inputValue(), '~/.lorvane/');
    await button(page, 'Use this account').click();
    await button(page, 'Signing in').waitFor();
    assert.equal(await button(page, 'Signing in').isDisabled(), true);
    // Text from the core is shown as text, never parsed as markup.
    attempt.reject('<img src=x onerror="window.__pwned=1"> doesn\'t contain a Lorvane profile (no state.json)');
    await page
      .getByRole('alert')
      .filter({ hasText: '<img src=x onerror="window.__pwned=1"> doesn\'t contain a Lorvane profile (no state.json)' })
      .waitFor();
    assert.equal(await page.locator('.card img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await shot(page, 'onboarding-import-error');
    attempt = deferred();
    await page.getByLabel('Profile folder').fill('/home/kat/.lorvane');
    await button(page, 'Use this account').click();
    attempt.resolve(ME);
    await page.getByRole('heading', { name: 'No chat open' }).waitFor();
    assert.deepEqual(native.named('import_profile').at(-1), { path: '/home/kat/.lorvane' });
    await page.close();
  });

  test('Back clears the error and returns to the start', async () => {
    const native = fresh_device().on('import_profile', () => {
      throw 'there\'s already an account here';
    });
    const page = await browser.page(native);
    await page.getByRole('button', { name: /^Use a profile folder/ }).click();
    await button(page, 'Use this account').click();
    await page.getByRole('alert').waitFor();
    await button(page, 'Back').click();
    await page.getByRole('heading', { name: 'Lorvane' }).waitFor();
    await page.getByRole('button', { name: /^Use a profile folder/ }).click();
    assert.equal(await page.getByRole('alert').count(), 0);
    await page.close();
  });

  test('with other signed-in accounts, "Back to" names the first and cancels the add', async () => {
    const native = fresh_device().on('accounts', [
      { index: 0, me: { handle: 'one.example', id: 'gv:1' }, unread: 0, active: false },
      { index: 1, me: { handle: 'two.example', id: 'gv:2' }, unread: 2, active: false },
      { index: 2, me: { handle: 'three.example', id: 'gv:3' }, unread: 0, active: false },
      { index: 3, me: null, unread: 0, active: true },
    ]);
    const page = await browser.page(native);
    const back = button(page, 'Back to @one.example and 2 more');
    await back.waitFor();
    await shot(page, 'onboarding-back-to');
    await back.click();
    await page.waitForFunction(() => true);
    await page.getByRole('heading', { name: 'Lorvane' }).waitFor();
    const deadline = Date.now() + limit(30000);
    while (page.loads < 2 && Date.now() < deadline) await page.waitForTimeout(50);
    assert.equal(native.named('cancel_add_account').length, 1);
    assert.equal(page.loads, 2, 'the page reloaded');
    await page.close();
  });
});

describe('profiles the keychain could not protect', () => {
  test('an unencrypted profile says so above the four ways in', async () => {
    const native = fresh_device().on('accounts', [{ index: 0, me: null, unread: 0, active: true, storage: 'unencrypted' }]);
    const page = await browser.page(native);
    await page.getByRole('alert').filter({ hasText: 'stored unencrypted on this computer' }).waitFor();
    await button(page, 'Create an account On a homeserver of your choice').waitFor();
    await shot(page, 'onboarding-unencrypted');
    await page.close();
  });

  test('a locked profile offers no way to set an account up over it, only the other accounts', async () => {
    const native = fresh_device()
      .on('me', () => {
        throw "this profile's key isn't available from the keychain, so its account stays closed";
      })
      .on('accounts', [
        { index: 0, me: null, unread: 0, active: true, storage: 'locked' },
        { index: 1, me: { handle: 'work.example', id: 'gv:2' }, unread: 0, active: false, storage: 'encrypted' },
      ])
      .on('switch_account', null);
    const page = await browser.page(native);
    await page.getByRole('heading', { name: 'This account is locked' }).waitFor();
    await page.getByRole('alert').filter({ hasText: "The keychain doesn't give Lorvane the key" }).waitFor();
    for (const name of ['Create an account', 'Sign in with another device', 'Recover my account', 'Use a profile folder'])
      assert.equal(await page.getByRole('button', { name: new RegExp(name) }).count(), 0, name);
    assert.equal(native.named('pending_link').length, 0);
    await shot(page, 'onboarding-locked');
    await button(page, 'Switch to @work.example').click();
    const deadline = Date.now() + limit(30000);
    while (page.loads < 2 && Date.now() < deadline) await page.waitForTimeout(50);
    assert.deepEqual(native.named('switch_account'), [{ index: 1 }]);
    assert.equal(page.loads, 2);
    await page.close();
  });
});
