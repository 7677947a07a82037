// The settings screen in Chromium against the fake bridge: its frame, the
// public profile, calls, appearance, notifications, keep running,
// diagnostics, updates with the chat list's banner and What's new, and the
// account sections (handle, backup, protect, move, confirm, identity chain).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { deferred, open_browser, shot, limit, type_burst } from '../support/browser.mjs';
import { ME, NOW, chat_native, direct, emit, until } from '../support/chat-fixture.mjs';
import { EMOJI_CREDIT } from '../../src/emoji/credit.js';

let browser;
before(async () => {
  browser = await open_browser();
  // This copy has shown the running version's notes already; the test of
  // What's new clears that itself.
  const page = await browser.context.newPage();
  await page.goto(browser.site.url + 'favicon.png');
  await page.evaluate(() => localStorage.setItem('lorvane.seen-version', '0.1.1-rc.6'));
  await page.close();
});
after(async () => {
  await browser?.close();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A signed-in account whose settings commands answer from `state`.
function fixture(over = {}) {
  const state = {
    chats: [direct('c-ann', 'ann.chat.example', { last: { ts: NOW - 60, body: 'hi', from_handle: 'ann.chat.example' } })],
    history: { 'c-ann': [] },
    profile: { id: ME.id, handle: ME.handle, name: 'Kat', bio: 'Hello there.', links: [{ url: 'https://kat.example', domain: 'kat.example' }], has_avatar: false, invite: null, v: 1 },
    account: { backup: { on: false, elsewhere: false, last: null }, recoverable: true, settings: {} },
    version: '0.1.1-rc.6',
    permission: 'granted',
    keep: { on: true, tray: true },
    direct: false,
    ...over,
  };
  const fake = chat_native(state)
    .on('profile', ({ id }) => (id === 'me' ? state.profile : null))
    .on('account', () => state.account)
    .on('call_settings', (args) => {
      if (typeof args?.direct === 'boolean') {
        if (state.direct_fails) throw 'Error: the core is busy';
        state.direct = args.direct;
      }
      return { direct: state.direct };
    })
    .on('notify_permission', () => state.permission)
    .on('keep_running', () => state.keep)
    .on('set_keep_running', ({ on }) => {
      state.keep = { ...state.keep, on };
      return null;
    })
    .on('plugin:app|version', () => state.version)
    .on('update_check', () => state.update ?? { current: state.version, version: state.version, notes: null, kind: 'unsupported', available: false });
  return { state, fake };
}

async function open_settings(page) {
  await page.getByRole('list', { name: 'Chats' }).getByText('ann.chat.example').waitFor();
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const screen = page.getByRole('dialog', { name: 'Settings' });
  await screen.waitFor();
  return screen;
}

// A stand-in clipboard that records what was written.
// The clipboard as WebKitGTK keeps it: a write is allowed only while the
// click that asked for it is handled (not after an await), else it fails
// with the web view's permission error. A clipboard item may hold a promise
// of its text, which is awaited.
const stub_clipboard = (page, fail = false) =>
  page.evaluate((fail) => {
    window.__copied = [];
    let in_click = false;
    window.addEventListener('click', () => {
      in_click = true;
      setTimeout(() => (in_click = false), 0);
    }, true);
    const allowed = () => {
      if (fail || !in_click) throw new DOMException('The request is not allowed by the user agent or the platform in the current context.', 'NotAllowedError');
    };
    navigator.clipboard.writeText = async (t) => {
      allowed();
      window.__copied.push(t);
    };
    navigator.clipboard.write = async (items) => {
      allowed();
      for (const item of items) window.__copied.push(await (await item.getType('text/plain')).text());
    };
  }, fail);

describe('settings screen', () => {
  test('opens from the rail and by Ctrl+comma, lists its sections, and closes by Escape and by its back button', async () => {
    const { fake } = fixture();
    const page = await browser.page(fake);
    const screen = await open_settings(page);
    const entries = await screen.getByRole('navigation', { name: 'Settings sections' }).getByRole('button').allInnerTexts();
    assert.deepEqual(entries.slice(0, 13), [
      'Back to chats',
      'Public profile',
      'Handle',
      'Calls',
      'Appearance',
      'Notifications',
      'Keep running',
      'Updates',
      'Keyboard shortcuts',
      'Diagnostics',
      'Message backup',
      'Move',
      'Confirm changes',
    ]);
    assert.equal(entries.includes('Protect settings'), false);
    assert.equal(entries.includes('Identity chain'), false);
    assert.equal(await screen.locator('h2', { hasText: 'Move to another server' }).count(), 1);
    await screen.getByText('@kat.chat.example').first().waitFor();
    await shot(page, 'settings-profile');

    await screen.getByRole('button', { name: 'Diagnostics', exact: true }).click();
    assert.equal(await screen.locator('.entry.current').innerText(), 'Diagnostics');
    await until(async () => (await screen.locator('.page').evaluate((el) => el.scrollTop)) > 0, 'the page scrolled');

    await page.keyboard.press('Escape');
    await until(async () => !(await screen.isVisible()), 'closed by Escape');
    const profile_loads = fake.named('profile').filter((a) => a.id === 'me').length;
    await page.keyboard.press('Control+,');
    await screen.waitFor();
    // Reopening reloads the profile, the account and the direct setting; every opening asks the permission quietly.
    await until(async () => fake.named('notify_permission').length >= 2, 'permission asked again');
    assert.ok(fake.named('notify_permission').every((a) => a.request === false));
    await until(async () => fake.named('profile').filter((a) => a.id === 'me').length > profile_loads, 'profile reloaded');
    await screen.getByRole('button', { name: 'Back to chats' }).click();
    await until(async () => !(await screen.isVisible()), 'closed by the back button');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('public profile: fields from the profile, picture limits, links split at any blank, publish texts, edits kept over reopening', async () => {
    const { state, fake } = fixture();
    fake.on('publish_profile', (args) => {
      if (args.name === 'fail') throw 'Error: at most 5 links';
      state.profile = { ...state.profile, name: args.name, bio: args.bio, invite: args.public_invite ? 'CODE' : null, v: state.profile.v + 1 };
      return state.profile;
    });
    const page = await browser.page(fake);
    const screen = await open_settings(page);
    const name = screen.getByLabel('Display name');
    const bio = screen.getByLabel('Bio');
    await until(async () => (await name.inputValue()) === 'Kat', 'name loaded');
    assert.equal(await bio.inputValue(), 'Hello there.');
    assert.equal(await screen.getByRole('textbox', { name: 'Links' }).inputValue(), 'https://kat.example');
    assert.equal(await name.getAttribute('maxlength'), '64');
    assert.equal(await bio.getAttribute('maxlength'), '500');
    assert.equal(await screen.getByRole('button', { name: 'Remove picture' }).count(), 0);

    // Unpublished edits survive closing and reopening.
    await bio.fill('Edited, not published.');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+,');
    await screen.waitFor();
    await until(async () => (await bio.inputValue()) === 'Edited, not published.', 'the kept edit');

    const file = screen.getByLabel('Profile picture file');
    const status = screen.locator('.status');
    const cases = [
      [{ name: 'big.png', mimeType: 'image/png', buffer: Buffer.alloc(1000001) }, 'A profile picture can be at most 1 MB.'],
      [{ name: 'face.svg', mimeType: 'image/svg+xml', buffer: Buffer.from('<svg/>') }, 'A profile picture is a PNG, JPEG, WebP, or GIF.'],
    ];
    for (const [f, text] of cases) {
      await file.setInputFiles([f]);
      await status.getByText(text).waitFor();
      assert.equal(await screen.getByRole('img', { name: 'Your new profile' }).count(), 0);
    }
    await file.setInputFiles([{ name: 'exact.png', mimeType: 'image/png', buffer: Buffer.alloc(1000000) }]);
    await until(async () => (await status.count()) === 0, 'error cleared');
    await screen.getByRole('button', { name: 'Remove picture' }).waitFor();

    await screen.getByRole('textbox', { name: 'Links' }).fill('https://a.example https://b.example\nhttps://c.example');
    await screen.getByLabel('Publish an invite code on it').check();
    await screen.getByRole('button', { name: 'Publish' }).click();
    await status.getByText('Published. Anyone can see it, and add you with its invite code.').waitFor();
    const sent = fake.named('publish_profile').at(-1);
    assert.deepEqual(sent.links, ['https://a.example', 'https://b.example', 'https://c.example']);
    assert.equal(sent.bio, 'Edited, not published.');
    assert.equal(sent.avatar.mime, 'image/png');
    assert.equal(sent.avatar.data.length, Math.ceil(1000000 / 3) * 4);
    assert.equal(sent.public_invite, true);
    await shot(page, 'settings-profile-published');

    // Untouched picture: "keep"; removed: "remove"; a failure goes to the status line.
    await screen.getByLabel('Publish an invite code on it').uncheck();
    await screen.getByRole('button', { name: 'Publish' }).click();
    await status.getByText('Published. Anyone can see it.').waitFor();
    assert.equal(fake.named('publish_profile').at(-1).avatar, 'keep');
    state.profile = { ...state.profile, has_avatar: true };
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+,');
    await screen.getByRole('button', { name: 'Remove picture' }).click();
    await name.fill('fail');
    await screen.getByRole('button', { name: 'Publish' }).click();
    await until(async () => (await status.innerText().catch(() => '')) === 'at most 5 links', `the error in ${await status.innerText().catch(() => 'no status')}`);
    assert.equal(fake.named('publish_profile').at(-1).avatar, 'remove');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('calls, appearance, notifications and keep running: each setting sends or stores what it says', async () => {
    const { state, fake } = fixture({ permission: 'unavailable', keep: { on: false, tray: false } });
    const page = await browser.page(fake);
    const screen = await open_settings(page);

    const direct_box = screen.getByRole('checkbox', { name: /^Allow direct connections/ });
    await direct_box.check();
    await until(async () => fake.named('call_settings').some((a) => a.direct === true), 'direct sent');
    assert.equal(await direct_box.isChecked(), true);
    state.direct_fails = true;
    await direct_box.click();
    await until(async () => (await direct_box.isChecked()) === true, 'the box shows the old setting again');

    assert.equal(await screen.getByText(EMOJI_CREDIT).count(), 1);
    const nerds = screen.getByRole('checkbox', { name: /^Stats for nerds/ });
    await nerds.check();
    await screen.getByRole('button', { name: 'Identity chain' }).waitFor();
    assert.equal(await screen.locator('#s-chain').count(), 1);
    await screen.getByLabel('Font').selectOption('Inter');
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('lorvane.prefs')));
    assert.equal(stored.nerds, true);
    assert.equal(stored.font, 'Inter');
    await nerds.uncheck();
    assert.equal(await screen.getByRole('button', { name: 'Identity chain' }).count(), 0);
    assert.equal(await screen.locator('#s-chain').count(), 0);

    const notify = screen.getByRole('checkbox', { name: /^Notify me of new messages/ });
    await notify.uncheck();
    assert.equal(await screen.getByRole('checkbox', { name: /^Show the message text/ }).isDisabled(), true);
    assert.equal(await screen.getByRole('checkbox', { name: /^Play a sound/ }).isDisabled(), true);
    await notify.check();
    await until(async () => fake.named('notify_permission').some((a) => a.request === true), 'permission requested');
    assert.equal(await screen.getByRole('checkbox', { name: /^Play a sound/ }).isDisabled(), false);
    assert.equal(await screen.getByText("Your system isn't letting Lorvane show notifications.", { exact: false }).count(), 0);

    await screen.getByRole('checkbox', { name: /^Do not disturb/ }).check();
    await until(async () => fake.named('set_dnd').some((a) => a.on === true), 'dnd sent');
    await emit(page, 'lorvane://dnd', false);
    await until(async () => !(await screen.getByRole('checkbox', { name: /^Do not disturb/ }).isChecked()), 'dnd follows the tray');

    const keep = screen.getByRole('checkbox', { name: /^Keep Lorvane running/ });
    assert.equal(await keep.isDisabled(), true);
    await screen.getByText('This desktop has no tray to bring the window back from, so closing the window quits Lorvane.').waitFor();
    await screen.locator('#s-notifications').scrollIntoViewIfNeeded();
    await shot(page, 'settings-notifications');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('keep running with a tray; a refused change shows in red and keeps the box', async () => {
    const { fake } = fixture();
    let refuse = false;
    fake.on('set_keep_running', () => {
      if (refuse) throw "Error: couldn't write shell.json";
      return null;
    });
    const page = await browser.page(fake);
    const screen = await open_settings(page);
    const keep = screen.getByRole('checkbox', { name: /^Keep Lorvane running/ });
    await until(async () => !(await keep.isDisabled()), 'enabled once known');
    assert.equal(await keep.isChecked(), true);
    await screen.getByText('Calls and notifications keep working.', { exact: false }).waitFor();
    // The box follows the shell's reply, not the click: uncheck() would look
    // for the change right after its click and can come before the reply.
    await keep.click();
    await until(async () => fake.named('set_keep_running').length === 1, 'sent');
    await until(async () => !(await keep.isChecked()), 'unchecked once the shell took it');
    refuse = true;
    await keep.click();
    await screen.locator('#s-background .error', { hasText: "couldn't write shell.json" }).waitFor();
    assert.equal(await keep.isChecked(), false);
    await page.close();
  });

  test('diagnostics: the log goes to the clipboard, "Copied" for a moment; empty and failing cases', async () => {
    const { fake } = fixture();
    const replies = ['12:00:00  stream: open\n', '', { error: 'Error: no log here' }];
    fake.on('diagnostics', () => {
      const r = replies.shift();
      if (r && typeof r === 'object') throw r.error;
      return r;
    });
    const page = await browser.page(fake);
    const screen = await open_settings(page);
    await stub_clipboard(page);
    const button = screen.getByRole('button', { name: 'Copy diagnostics' });
    await button.click();
    await screen.getByRole('button', { name: 'Copied' }).waitFor();
    await screen.getByRole('button', { name: 'Copy diagnostics' }).waitFor({ timeout: limit(30000) });
    await button.click();
    await until(async () => (await page.evaluate(() => window.__copied.length)) === 2, 'copied twice');
    assert.deepEqual(await page.evaluate(() => window.__copied), ['12:00:00  stream: open\n', 'Nothing recorded yet.']);
    await sleep(1600); // pacing: past the moment "Copied" shows
    await button.click(); // the locator waits for "Copy diagnostics" to be back
    await screen.locator('#s-diagnostics .error', { hasText: /^no log here$/ }).waitFor();
    // A clipboard that refuses: the page's words, not the web view's.
    replies.push('12:00:01  more');
    await stub_clipboard(page, true);
    await button.click();
    await screen.locator('#s-diagnostics .error', { hasText: "Couldn't copy: the clipboard isn't available." }).waitFor();
    await page.close();
  });
});

describe('updates and what is new', () => {
  const release = (over) => ({ current: '0.1.1-rc.6', version: '0.1.1-rc.7', notes: null, kind: 'deb', available: true, ...over });

  test('"Check now": newest, a failure in red, a deb copy offered the update in the banner, installed and restarted; "Later" hides it', async () => {
    const { state, fake } = fixture();
    const page = await browser.page(fake);
    const screen = await open_settings(page);
    const section = screen.locator('#s-updates');
    await section.getByText('Lorvane Alpha-0.1.1-RC6').waitFor();
    assert.equal(await section.getByText('releases.lorvane.app', { exact: false }).count(), 2);
    await section.getByRole('button', { name: 'Check now' }).click();
    await section.getByText('You have the newest Lorvane.').waitFor();
    await section.getByText("This copy wasn't installed from a Lorvane package, so it can't update itself.").waitFor();

    fake.on('update_check', () => {
      throw "Error: couldn't reach https://releases.lorvane.app/x: timeout";
    });
    await section.getByRole('button', { name: 'Check now' }).click();
    await section.locator('.error', { hasText: "couldn't reach https://releases.lorvane.app/x: timeout" }).waitFor();

    let install_fails = true;
    fake.on('update_check', () => release());
    fake.on('update_install', () => {
      if (install_fails) throw 'Error: pkexec: not allowed';
      return { installed: '0.1.1-rc.7' };
    });
    await section.getByRole('button', { name: 'Check now' }).click();
    await section.getByText('Lorvane Alpha-0.1.1-RC7 is out: update from the chat list.').waitFor();
    await shot(page, 'settings-updates');
    await page.keyboard.press('Escape');
    const banner = page.getByRole('status', { name: 'Update' });
    await banner.getByText('Lorvane Alpha-0.1.1-RC7 is out.').waitFor();
    await banner.getByText('Updating asks for your password.').waitFor();
    await shot(page, 'update-banner-available');
    await banner.getByRole('button', { name: 'Update' }).click();
    await banner.locator('.error', { hasText: 'pkexec: not allowed' }).waitFor();
    install_fails = false;
    await banner.getByRole('button', { name: 'Update' }).click();
    await until(async () => fake.named('restart').length === 1, 'restart sent');
    await banner.getByText('Lorvane Alpha-0.1.1-RC7 is installed.').waitFor();
    await banner.getByText('Restart to use it.').waitFor();
    await banner.getByRole('button', { name: 'Later' }).click();
    assert.equal(await banner.count(), 0);
    assert.deepEqual(page.errors, []);
    state.update = null;
    await page.close();
  });

  test('a windows copy downloads with its percentage, then offers Restart; "Check now" is disabled meanwhile', async () => {
    const { fake } = fixture();
    let finish;
    fake.on('update_check', () => release({ kind: 'windows' }));
    fake.on('update_install', () => new Promise((r) => (finish = r)));
    const page = await browser.page(fake);
    const screen = await open_settings(page);
    const section = screen.locator('#s-updates');
    await section.getByRole('button', { name: 'Check now' }).click();
    await section.getByText('Downloading Alpha-0.1.1-RC7', { exact: false }).waitFor();
    assert.equal(await section.getByRole('button', { name: 'Check now' }).isDisabled(), true);
    await page.keyboard.press('Escape');
    const banner = page.getByRole('status', { name: 'Update' });
    await banner.getByText('Downloading Lorvane Alpha-0.1.1-RC7', { exact: false }).waitFor();
    assert.equal(await banner.getByText('%', { exact: false }).count(), 0);
    await emit(page, 'lorvane://update-progress', { got: 512, total: 1024 });
    await banner.getByText('Downloading Lorvane Alpha-0.1.1-RC7 50%', { exact: false }).waitFor();
    assert.equal(await banner.getByRole('button', { name: 'Later' }).count(), 0);
    await shot(page, 'update-banner-downloading');
    finish({ installed: '0.1.1-rc.7' });
    await banner.getByText('Lorvane Alpha-0.1.1-RC7 is downloaded.').waitFor();
    await banner.getByText('Restart to install it.').waitFor();
    await banner.getByRole('button', { name: 'Restart' }).click();
    await until(async () => fake.named('restart').length === 1, 'restart sent');
    await page.close();
  });

  test("What's new opens once after the version changed, with the running version's notes, and closes every way", async () => {
    const { fake } = fixture();
    const page = await browser.page(fake);
    await page.getByRole('list', { name: 'Chats' }).getByText('ann.chat.example').waitFor();
    await page.evaluate(() => localStorage.removeItem('lorvane.seen-version'));
    await page.reload();
    await page.getByRole('list', { name: 'Chats' }).getByText('ann.chat.example').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('lorvane.seen-version')), '0.1.1-rc.6');
    assert.equal(await page.getByRole('dialog', { name: /^What's new/ }).count(), 0);
    const closers = [
      (sheet) => sheet.getByRole('button', { name: 'Got it' }).click(),
      (sheet) => sheet.getByRole('button', { name: 'Close' }).click(),
      () => page.keyboard.press('Escape'),
      () => page.mouse.click(10, 600),
    ];
    for (const [i, close] of closers.entries()) {
      await page.evaluate(() => localStorage.setItem('lorvane.seen-version', '0.1.1-rc.5'));
      await page.reload();
      const sheet = page.getByRole('dialog', { name: "What's new in Lorvane Alpha-0.1.1-RC6" });
      await sheet.waitFor();
      assert.equal(await sheet.locator('li').count(), 5);
      await sheet.getByText('Security fixes from an outside review of the protocol.').waitFor();
      if (i === 0) await shot(page, 'whats-new');
      await close(sheet);
      await until(async () => (await sheet.count()) === 0, `closed by way ${i}`);
    }
    await page.reload();
    await page.getByRole('list', { name: 'Chats' }).getByText('ann.chat.example').waitFor();
    await sleep(300); // pacing: time for a sheet that shouldn't come
    assert.equal(await page.getByRole('dialog', { name: /^What's new/ }).count(), 0);
    await page.close();
  });
  test("What's new after an update that left nothing in the page's storage: the shell's record says so, the notes show once", async () => {
    const { fake } = fixture();
    // The shell found an older version's record (or a profile from before it) at this start.
    fake.on('version_start', { updated: true, version: null });
    const page = await browser.page(fake);
    await page.getByRole('list', { name: 'Chats' }).getByText('ann.chat.example').waitFor();
    await page.evaluate(() => localStorage.removeItem('lorvane.seen-version'));
    await page.reload();
    const sheet = page.getByRole('dialog', { name: "What's new in Lorvane Alpha-0.1.1-RC6" });
    await sheet.waitFor();
    assert.equal(await sheet.locator('li').count(), 5);
    assert.equal(await page.evaluate(() => localStorage.getItem('lorvane.seen-version')), '0.1.1-rc.6');
    await sheet.getByRole('button', { name: 'Got it' }).click();
    await sheet.waitFor({ state: 'detached' });
    // The same start of the program, the page loaded again: seen already.
    await page.reload();
    await page.getByRole('list', { name: 'Chats' }).getByText('ann.chat.example').waitFor();
    await until(async () => fake.named('version_start').length >= 3, 'asked the shell again');
    await sleep(300); // pacing: time for a sheet that shouldn't come
    assert.equal(await page.getByRole('dialog', { name: /^What's new/ }).count(), 0);
    // A first install: nothing stored and no update in the shell's record.
    fake.on('version_start', { updated: false, version: null });
    await page.evaluate(() => localStorage.removeItem('lorvane.seen-version'));
    await page.reload();
    await page.getByRole('list', { name: 'Chats' }).getByText('ann.chat.example').waitFor();
    await until(async () => (await page.evaluate(() => localStorage.getItem('lorvane.seen-version'))) === '0.1.1-rc.6', 'version stored');
    assert.equal(await page.getByRole('dialog', { name: /^What's new/ }).count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('account settings', () => {
  test('handle: normalised, asked once after typing stops, late answers dropped; check, problems, switch', async () => {
    const { fake } = fixture();
    const asked = [];
    fake.on('handle_records', ({ handle }) => {
      asked.push(handle);
      return { url: `https://${handle}/.well-known/gostavel`, file: `{"account":"${ME.id}"}`, txt: `_gostavel.${handle} TXT "${ME.id}"` };
    });
    let problem = 'me.example.com, and it has no DNS record. Publish one of the two first';
    fake.on('check_handle', ({ handle }) => (problem ? { handle, problem } : { handle, home: 'https://elsewhere.example', problem: null, source: 'dns' }));
    fake.on('set_handle', ({ handle }) => ({ ...ME, handle }));
    const page = await browser.page(fake);
    const screen = await open_settings(page);
    const section = screen.locator('#s-handle');
    const field = section.getByLabel('Use a domain you own');
    await field.pressSequentially('nodot', { delay: 20 });
    await sleep(400); // pacing: past the typing pause a check would follow
    assert.deepEqual(asked, []);
    await field.fill('');
    await type_burst(field, '  @Me.Example.COM. ');
    await section.getByText('A file, as JSON, at', { exact: false }).waitFor();
    await sleep(300); // pacing: time for a second check that shouldn't come
    assert.deepEqual(asked, ['me.example.com']);
    const use = section.getByRole('button', { name: 'Use @me.example.com' });
    assert.equal(await use.isDisabled(), true);
    await section.getByRole('button', { name: 'Check', exact: true }).click();
    await section.locator('.error', { hasText: 'and it has no DNS record' }).waitFor();
    assert.equal(await use.isDisabled(), true);
    problem = null;
    await section.getByRole('button', { name: 'Check', exact: true }).click();
    await section.getByText('me.example.com points at you, by its DNS record.').waitFor();
    await section.getByText(`Its home is https://elsewhere.example, but yours is ${ME.server}: the home is only a hint, so this still works.`).waitFor();
    assert.equal(await use.isDisabled(), false);
    await shot(page, 'settings-handle');
    await use.click();
    await section.getByText("You're @me.example.com now. Your contacts' apps pick it up from your chain.").waitFor();
    assert.equal(await field.inputValue(), '');
    assert.deepEqual(fake.named('set_handle'), [{ handle: 'me.example.com' }]);
    await page.close();
  });

  test('backup: the strength meter gates "Turn on backup"; on, back up now, change, turn off; restore counts', async () => {
    const { state, fake } = fixture();
    fake.on('passphrase_strength', ({ passphrase }) => (passphrase.split(' ').length >= 6 ? 4 : 3));
    fake.on('suggest_passphrase', 'one two three four five six');
    fake.on('enable_backup', () => {
      state.account = { ...state.account, backup: { on: true, elsewhere: false, last: NOW - 60 } };
      return null;
    });
    fake.on('backup_now', null);
    fake.on('change_backup_passphrase', () => {
      throw 'Error: the backup is busy';
    });
    fake.on('disable_backup', () => {
      state.account = { ...state.account, backup: { on: false, elsewhere: false, last: null } };
      return null;
    });
    const counts = [0, 5];
    fake.on('restore_backup', ({ passphrase }) => {
      if (passphrase === 'wrong') throw "Error: that passphrase doesn't open the backup";
      return counts.shift();
    });
    const page = await browser.page(fake);
    const screen = await open_settings(page);
    const section = screen.locator('#s-backup');
    const status = screen.locator('.status');
    await section.getByText("Turn it on to get your messages back if you lose every device. It's locked with a passphrase you keep.").waitFor();
    const turn_on = section.getByRole('button', { name: 'Turn on backup' });
    assert.equal(await turn_on.isDisabled(), true);
    await section.getByLabel('Backup passphrase', { exact: true }).fill('quite good');
    const meter = section.getByRole('meter', { name: 'Strength: Good' });
    await meter.waitFor();
    assert.equal(await meter.locator('.bar.danger').count(), 4);
    await section.getByText('Good. Your server could try guesses offline, so it has to be strong. The suggested six words are.').waitFor();
    assert.equal(await turn_on.isDisabled(), true);
    await section.getByRole('button', { name: 'Suggest one' }).click();
    await section.getByRole('meter', { name: 'Strength: Strong' }).waitFor();
    await turn_on.click();
    await status.getByText('Backup on, and uploaded.').waitFor();
    await section.getByText('This device uploads your history; last backed up today at', { exact: false }).waitFor();
    assert.deepEqual(fake.named('enable_backup'), [{ passphrase: 'one two three four five six' }]);
    await shot(page, 'settings-backup-on');

    await section.getByRole('button', { name: 'Back up now' }).click();
    await status.getByText('Backed up.').waitFor();
    await section.getByRole('button', { name: 'Change passphrase' }).first().click();
    await section.getByLabel('New backup passphrase').fill('one two three four five seven');
    await section.getByRole('meter', { name: 'Strength: Strong' }).waitFor();
    await section.locator('.form').getByRole('button', { name: 'Change passphrase' }).click();
    await status.locator('.error', { hasText: 'the backup is busy' }).waitFor();
    assert.equal(await section.getByLabel('New backup passphrase').count(), 0);

    await section.getByText('Restore from the backup').click();
    const restore_field = section.getByRole('textbox', { name: 'Backup passphrase to restore with' });
    for (const [pass, text] of [['wrong', "that passphrase doesn't open the backup"], ['right', 'Restored.'], ['right', 'Restored 5 messages.']]) {
      await restore_field.fill(pass);
      await section.getByRole('button', { name: 'Restore' }).click();
      await until(async () => (await status.innerText().catch(() => '')) === text, text);
    }
    await section.getByRole('button', { name: 'Turn off' }).click();
    await status.getByText('Backup turned off.').waitFor();
    await section.getByRole('button', { name: 'Turn on backup' }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("a restore shows the backup's lines as they are read in, not a spinner", async () => {
    const { fake } = fixture();
    const read = deferred();
    let job = null;
    fake.on('restore_backup', async (args) => {
      job = args.job;
      return read.promise;
    });
    const page = await browser.page(fake);
    const screen = await open_settings(page);
    const section = screen.locator('#s-backup');
    await section.getByText('Restore from the backup').click();
    await section.getByRole('textbox', { name: 'Backup passphrase to restore with' }).fill('right');
    await section.getByRole('button', { name: 'Restore' }).click();
    await until(() => job !== null, 'restore_backup');
    await emit(page, 'lorvane://progress', { job, unit: 'lines', done: 1200, total: 5000 });
    const bar = section.getByRole('progressbar', { name: 'Restoring' });
    await section.getByText('Restoring 1,200 of 5,000 lines · 24%').waitFor();
    assert.equal(await bar.getAttribute('aria-valuenow'), '24');
    await emit(page, 'lorvane://progress', { job, unit: 'lines', done: 4000, total: 5000 });
    await section.getByText('Restoring 4,000 of 5,000 lines · 80%').waitFor();
    await shot(page, 'settings-restore-progress');
    read.resolve(7);
    await screen.locator('.status').getByText('Restored 7 messages.').waitFor();
    assert.equal(await bar.count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('protect settings and confirm changes take exactly twelve words; move asks first and reports the new handle', async () => {
    const words = (n) => Array.from({ length: n }, (_, i) => `word${i}`).join('  \n ');
    const { state, fake } = fixture({ account: { backup: { on: false, elsewhere: false, last: null }, recoverable: false, settings: {} } });
    fake.on('protect_account_key', () => {
      state.account = { ...state.account, recoverable: true };
      return null;
    });
    let summary = [{ what: 'Moved to https://b.example', ts: NOW - 86400 * 3 }];
    fake.on('resign_summary', () => summary);
    fake.on('resign', () => {
      throw "Error: those words don't match this account's recovery code";
    });
    let move_fails = true;
    fake.on('move_to', ({ name }) => {
      if (move_fails) throw "Error: couldn't reach the new server";
      return { ...ME, handle: `${name}.b.example`, server: 'https://b.example' };
    });
    const page = await browser.page(fake);
    const screen = await open_settings(page);
    const status = screen.locator('.status');
    const protect = screen.locator('#s-protect');
    await screen.getByRole('button', { name: 'Protect settings' }).waitFor();
    const protect_words = protect.getByRole('textbox', { name: 'Recovery words to protect with' });
    for (const [n, enabled] of [[11, false], [13, false], [12, true]]) {
      await protect_words.fill(words(n));
      assert.equal(await protect.getByRole('button', { name: 'Protect' }).isEnabled(), enabled, `${n} words`);
    }
    await protect.getByRole('button', { name: 'Protect' }).click();
    await status.getByText('Protected.').waitFor();
    await until(async () => (await screen.locator('#s-protect').count()) === 0, 'the section went');
    assert.deepEqual(fake.named('protect_account_key'), [{ words: words(12) }]);

    const move = screen.locator('#s-move');
    const move_button = move.getByRole('button', { name: 'Move', exact: true });
    assert.equal(await move_button.isDisabled(), true);
    await move.getByLabel('New server').fill(' https://b.example ');
    assert.equal(await move.getByLabel('Your name there').getAttribute('placeholder'), 'Your name there, like kat');
    await move.getByLabel('Your name there').fill(' kat2 ');
    await move_button.click();
    const box = move.getByRole('alertdialog', { name: 'Confirm the move' });
    await box.getByText("Move @kat.chat.example to https://b.example ? You'll be @kat2.… there.", { exact: false }).waitFor().catch(async () => {
      assert.match(await box.innerText(), /Move @kat\.chat\.example to\s+https:\/\/b\.example \? You'll be @kat2\.… there\./);
    });
    await shot(page, 'settings-move-confirm');
    await box.getByRole('button', { name: 'Move' }).click();
    await status.locator('.error', { hasText: "couldn't reach the new server" }).waitFor();
    assert.equal(await box.count(), 1);
    move_fails = false;
    await box.getByRole('button', { name: 'Move' }).click();
    await status.getByText("Moved. You're @kat2.b.example now.").waitFor();
    assert.equal(await box.count(), 0);
    assert.deepEqual(fake.named('move_to').at(-1), { server: 'https://b.example', name: 'kat2', invite: '' });

    const confirm = screen.locator('#s-confirm');
    await confirm.getByRole('button', { name: 'Show what this confirms' }).click();
    await confirm.getByText('Moved to https://b.example').waitFor();
    await confirm.getByText('Only continue if you recognize every one.', { exact: false }).waitFor();
    const confirm_words = confirm.getByRole('textbox', { name: 'Recovery words to confirm with' });
    await confirm_words.fill(words(11));
    assert.equal(await confirm.getByRole('button', { name: 'Confirm' }).isDisabled(), true);
    await confirm_words.fill(words(12));
    await confirm.getByRole('button', { name: 'Confirm' }).click();
    await status.locator('.error', { hasText: "those words don't match this account's recovery code" }).waitFor();
    await confirm.getByRole('button', { name: 'Show what this confirms' }).waitFor();
    summary = [];
    await confirm.getByRole('button', { name: 'Show what this confirms' }).click();
    await confirm.getByText('Nothing to confirm: no moves or new devices since your recovery code last signed.').waitFor();
    assert.equal(await confirm_words.inputValue(), '');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('identity chain: head cells, entries linked by hash, a broken link in red, details on click', async () => {
    const b64 = (hex) => Buffer.from(hex, 'hex').toString('base64url');
    const entries = [
      { seq: 0, ts: NOW - 5000, hash: 'aa'.repeat(32), signer: 'key-one', by: 'Laptop', by_recovery: false, ops: [{ op: 'add-device', name: 'Laptop', key: 'KEYONE0123456789' }, { op: 'set-home', home: 'https://chat.example' }, { op: 'set-handle', handle: 'kat.chat.example' }] },
      { seq: 1, ts: NOW - 4000, hash: 'bb'.repeat(32), prev: b64('aa'.repeat(32)), signer: 'rec', by: 'recovery key', by_recovery: true, ops: [{ op: 'set-recovery', next: 'NEXTKEY0123456789' }] },
      { seq: 2, ts: NOW - 3000, hash: 'cc'.repeat(32), prev: b64('00'.repeat(32)), signer: 'key-one', by: 'Laptop', by_recovery: false, ops: [{ op: 'remove-device', key: 'OLDKEY0123456789' }] },
    ];
    const { fake } = fixture();
    let reads = 0;
    fake.on('own_chain', () => {
      reads += 1;
      return { id: ME.id, entries, state: { handle: ME.handle, home: 'https://chat.example', devices: 1, recovery_uses: 1 } };
    });
    const page = await browser.page(fake);
    await page.evaluate(() => localStorage.setItem('lorvane.prefs', JSON.stringify({ nerds: true })));
    await page.reload();
    const screen = await open_settings(page);
    await screen.getByRole('button', { name: 'Identity chain' }).click();
    const chain = screen.locator('#s-chain');
    await chain.getByText('Identifier').waitFor();
    assert.deepEqual(await chain.locator('.cell .value').allInnerTexts(), ['@kat.chat.example', 'https://chat.example', '1', '1×']);
    assert.deepEqual(await chain.locator('.heading').allInnerTexts(), ['Genesis', 'Recovery entry', "Entry 2 doesn't link to the entry before"]);
    assert.equal(await chain.locator('.up.bad').count(), 1);
    await chain.getByText('Next recovery key').waitFor();
    await chain.getByText('NEXTKEY012…').waitFor();
    await chain.locator('.card-head').first().click();
    await chain.locator('.detail').getByText('aa'.repeat(32)).waitFor();
    await chain.locator('.card-head').nth(1).click();
    assert.equal(await chain.locator('.detail').count(), 1);
    await chain.locator('.detail').getByText('aa'.repeat(32)).waitFor(); // its prev, as hex
    await shot(page, 'settings-identity-chain');
    await chain.getByRole('button', { name: 'Read it again' }).click();
    await until(async () => reads === 2, 'read again');
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
