// The settings screen in Chromium against the fake bridge: its frame, the
// public profile, calls, appearance, notifications, keep running,
// diagnostics, updates with the chat list's banner and What's new, and the
// account sections (handle, backup, protect, move, confirm, identity chain).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { open_browser, shot } from '../support/browser.mjs';
import { ME, NOW, chat_native, direct, emit, until as wait_until } from '../support/chat-fixture.mjs';
import { EMOJI_CREDIT } from '../../src/emoji/credit.js';

let browser;
before(async () => {
  browser = await open_browser();
});
after(async () => {
  await browser?.close();
});

const until = (fn, what) => wait_until(fn, what, 100);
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
const stub_clipboard = (page, fail = false) =>
  page.evaluate((fail) => {
    window.__copied = [];
    navigator.clipboard.writeText = async (t) => {
      if (fail) throw new Error('denied');
      window.__copied.push(t);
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
    await sleep(300);
    assert.equal(await bio.inputValue(), 'Edited, not published.');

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
    await keep.uncheck();
    await until(async () => fake.named('set_keep_running').length === 1, 'sent');
    assert.equal(await keep.isChecked(), false);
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
    await screen.getByRole('button', { name: 'Copy diagnostics' }).waitFor({ timeout: 3000 });
    await button.click();
    await until(async () => (await page.evaluate(() => window.__copied.length)) === 2, 'copied twice');
    assert.deepEqual(await page.evaluate(() => window.__copied), ['12:00:00  stream: open\n', 'Nothing recorded yet.']);
    await sleep(1600);
    await button.click();
    await screen.locator('#s-diagnostics .error', { hasText: /^no log here$/ }).waitFor();
    await page.close();
  });
});
