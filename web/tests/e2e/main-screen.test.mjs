// The main screen in Chromium: shortcuts, "Add someone", the invite panel,
// notices, the offline banner, the presence menu, and the notification and
// unread rules as the calls they make to the shell.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Failure, open_browser } from '../support/browser.mjs';
import { NOW, chat_native, conversation, direct, emit, group, until } from '../support/chat-fixture.mjs';

let browser;
before(async () => {
  browser = await open_browser();
});
after(async () => {
  await browser?.close();
});

function fixture() {
  const state = {
    chats: [
      direct('c-ann', 'ann.chat.example', { unread: 2, last: { ts: NOW - 60, body: 'hi', from_handle: 'ann.chat.example' } }),
      direct('c-bob', 'bob.other.example', { profile_name: 'Bob', unread: 1, last: { ts: NOW - 120, body: 'yo', from_handle: 'bob.other.example' } }),
      group('c-team', 'Team', { unread: 0, last: { ts: NOW - 300, body: 'ok', from_handle: 'cy.chat.example' } }),
    ],
    history: { 'c-ann': conversation(3), 'c-bob': conversation(2, 'bob.other.example'), 'c-team': [] },
  };
  return { state, fake: chat_native(state) };
}

const list = (page) => page.getByRole('list', { name: 'Chats' });
const open_name = (page) => page.locator('.row.open .name').innerText();

describe('main screen', () => {
  test('shortcuts: search focus, add form, chat steps clamped at the ends', async () => {
    const { fake } = fixture();
    const page = await browser.page(fake);
    await list(page).getByText('Team').waitFor();
    await page.keyboard.press('Control+k');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Search people and chats');
    await page.keyboard.press('Escape');
    await page.locator('body').click({ position: { x: 600, y: 300 } });
    await page.keyboard.press('Alt+ArrowDown'); // no open chat: the first opens
    assert.equal(await open_name(page), 'ann.chat.example');
    await page.locator('body').click({ position: { x: 600, y: 20 } });
    await page.keyboard.press('Control+]');
    assert.equal(await open_name(page), 'Bob');
    await page.keyboard.press('Alt+ArrowDown');
    await page.keyboard.press('Alt+ArrowDown'); // Team is last: it stays
    assert.equal(await open_name(page), 'Team');
    await page.keyboard.press('Alt+ArrowUp');
    assert.equal(await open_name(page), 'Bob');
    await page.keyboard.press('Control+Shift+N'); // with Shift a letter does nothing
    assert.equal(await page.getByRole('textbox', { name: 'Handle or invite code' }).count(), 0);
    await page.keyboard.press('Control+n');
    await page.getByRole('textbox', { name: 'Handle or invite code' }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('"Add someone" shows the rejection, then opens the added chat', async () => {
    const { state, fake } = fixture();
    let tries = 0;
    fake.on('add', ({ code }) => {
      tries += 1;
      if (tries === 1) throw 'Error: no such handle';
      if (tries === 2) throw new Failure('404 unknown-handle: no account @dan', { kind: 'api', status: 404, code: 'unknown-handle' });
      state.chats = [...state.chats, direct('c-dan', code.replace(/^@/, ''))];
      state.history['c-dan'] = [];
      return 'c-dan';
    });
    const page = await browser.page(fake);
    await list(page).getByText('Team').waitFor();
    await page.getByRole('button', { name: 'Add someone' }).first().click();
    const field = page.getByRole('textbox', { name: 'Handle or invite code' });
    assert.equal(await field.evaluate((el) => el === document.activeElement), true);
    const add = page.getByRole('button', { name: 'Add', exact: true });
    assert.equal(await add.isDisabled(), true);
    await field.fill('  @dan.chat.example ');
    await add.click();
    await page.getByRole('alert').getByText('no such handle').waitFor();
    await add.click();
    // A server's refusal in the page's words; its own text behind Details.
    const refusal = page.getByRole('alert').filter({ hasText: 'No one has that handle.' });
    await refusal.waitFor();
    assert.doesNotMatch(await refusal.innerText(), /404|unknown-handle/);
    await refusal.getByRole('button', { name: 'Details' }).click();
    await refusal.getByText('404 unknown-handle: no account @dan').waitFor();
    await add.click();
    await page.getByRole('region', { name: 'dan' }).waitFor();
    assert.deepEqual(fake.named('add').at(-1), { code: '@dan.chat.example' });
    assert.equal(await field.count(), 0);
    await page.close();
  });

  test('invite panel: busy, code, copy; a failure shows its text', async () => {
    const { fake } = fixture();
    let n = 0;
    fake.on('create_invite', () => {
      n += 1;
      if (n === 2) throw 'too many codes';
      return 'kat.chat.example::Q7RM-2KXD';
    });
    const page = await browser.page(fake);
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: browser.site.url });
    await list(page).getByText('Team').waitFor();
    await page.getByRole('button', { name: 'Make an invite code' }).click(); // the empty state's
    const panel = page.getByRole('region', { name: 'Invite code, works once' });
    await panel.getByText('kat.chat.example::Q7RM-2KXD').waitFor();
    assert.deepEqual(fake.named('create_invite')[0], { uses: 1, public: false });
    await panel.getByRole('button', { name: 'Copy' }).click();
    await panel.getByRole('button', { name: 'Copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'kat.chat.example::Q7RM-2KXD');
    await page.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Make an invite code' }).click();
    await panel.getByText('too many codes').waitFor();
    await panel.getByRole('button', { name: 'Close' }).click();
    assert.equal(await panel.count(), 0);
    await page.close();
  });

  test('notices: what a new device got of its history reads as one notice, whenever its parts come', async () => {
    const { fake } = fixture();
    const page = await browser.page(fake);
    await list(page).getByText('Team').waitFor();
    const imported = { kind: 'account-alert', level: 'notice', text: 'Imported 12 messages from your other device.', topic: 'history' };
    const restored = { kind: 'account-alert', level: 'notice', text: 'Restored 30 messages from your backup.', topic: 'history' };
    await emit(page, 'lorvane://updates', [imported]);
    await page.getByText('Imported 12 messages', { exact: false }).waitFor();
    await emit(page, 'lorvane://updates', [restored, imported]);
    const notices = page.locator('.notice');
    await until(async () => (await notices.first().innerText()).includes('Restored 30'), 'the second part joined');
    assert.equal(await notices.count(), 1);
    assert.match(await notices.first().innerText(), /^Imported 12 messages from your other device\. Restored 30 messages from your backup\./);
    assert.equal(await notices.first().getByRole('button', { name: 'Dismiss' }).count(), 1);
    await page.close();
  });

  test('a history coming with a link shows its lines above the chats until the last is in', async () => {
    const { fake } = fixture();
    const page = await browser.page(fake);
    await list(page).getByText('Team').waitFor();
    const bar = page.getByRole('progressbar', { name: 'Importing your history' });
    await emit(page, 'lorvane://progress', { job: 'history', unit: 'lines', done: 0, total: 5000 });
    await page.getByText('Importing your history 0 of 5,000 lines · 0%').waitFor();
    await emit(page, 'lorvane://progress', { job: 'history', unit: 'lines', done: 2500, total: 5000 });
    await page.getByText('Importing your history 2,500 of 5,000 lines · 50%').waitFor();
    assert.equal(await bar.getAttribute('aria-valuenow'), '50');
    // Another job's lines are not the history's.
    await emit(page, 'lorvane://progress', { job: 'restore-x', unit: 'lines', done: 1, total: 2 });
    assert.equal(await bar.getAttribute('aria-valuenow'), '50');
    await emit(page, 'lorvane://progress', { job: 'history', unit: 'lines', done: 5000, total: 5000 });
    await bar.waitFor({ state: 'detached' });
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('notices: alerts once per text, dismissed, settings link; offline banner until the next batch', async () => {
    const { fake } = fixture();
    const page = await browser.page(fake);
    await list(page).getByText('Team').waitFor();
    const alert = { kind: 'account-alert', level: 'alarm', text: 'Write down your recovery code.', open: 'settings' };
    // The link follows the alert's `open`, not words in its text.
    const worded = { kind: 'account-alert', level: 'notice', text: 'Use your recovery code on the new device.' };
    await emit(page, 'lorvane://updates', [worded, alert, alert]);
    await page.getByText('Write down your recovery code.').waitFor();
    await emit(page, 'lorvane://updates', [alert]);
    assert.equal(await page.getByText('Write down your recovery code.').count(), 1);
    assert.equal(await page.getByRole('button', { name: 'Open settings' }).count(), 1);
    await page.locator('.notice', { hasText: 'Use your recovery code' }).getByRole('button', { name: 'Dismiss' }).click();
    await page.getByRole('button', { name: 'Dismiss' }).click();
    assert.equal(await page.getByText('Write down your recovery code.').count(), 0);
    await emit(page, 'lorvane://updates', [alert]);
    await page.getByText('Write down your recovery code.').waitFor();

    await emit(page, 'lorvane://offline', 'connection refused');
    await page.getByText('No service. Retrying').waitFor();
    const reloads = fake.named('chats').length;
    await emit(page, 'lorvane://updates', [{ kind: 'typing', chat: 'c-ann', from: 'ann.chat.example', on: true }]);
    await page.getByText('No service. Retrying').waitFor({ state: 'detached' });
    assert.equal(fake.named('chats').length, reloads); // typing alone reloads nothing
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('presence menu: states, status message, do-not-disturb', async () => {
    const { fake } = fixture();
    fake.on('set_presence', ({ state }) => {
      if (state === 'offline') throw 'Error: the server said no';
      return null;
    });
    const page = await browser.page(fake);
    await list(page).getByText('Team').waitFor();
    await page.getByRole('button', { name: 'Your presence and status' }).click();
    const menu = page.getByRole('dialog', { name: 'Presence' });
    const group_ = menu.getByRole('radiogroup', { name: 'Your presence' });
    assert.deepEqual(
      (await group_.getByRole('radio').allInnerTexts()).map((t) => t.split('\n')[0].trim()),
      ['Available', 'Online', 'Away', 'Busy', 'Appear offline'],
    );
    assert.equal(await group_.getByRole('radio', { name: /Available/ }).getAttribute('aria-checked'), 'true');
    await group_.getByRole('radio', { name: /Busy/ }).click();
    assert.deepEqual(fake.named('set_presence').at(-1), { state: 'busy', status: '', auto: false });
    await group_.getByRole('radio', { name: /Busy/ }).and(page.locator('[aria-checked=true]')).waitFor();
    await menu.getByRole('textbox', { name: 'Status message' }).fill('  at lunch ');
    await menu.getByRole('button', { name: 'Set' }).click();
    assert.deepEqual(fake.named('set_presence').at(-1), { state: 'busy', status: 'at lunch', auto: false });
    await menu.getByRole('button', { name: 'Set' }).waitFor({ state: 'detached' });
    await group_.getByRole('radio', { name: /Appear offline/ }).click();
    await page.getByText("Couldn't set your presence: the server said no").waitFor();
    await menu.getByRole('checkbox', { name: /Do not disturb/ }).click();
    await menu.getByText('On: no notifications or ringing').waitFor();
    assert.deepEqual(fake.named('set_dnd').at(-1), { on: true });
    await page.close();
  });

  test('notifications and unread count follow focus, mutes and other accounts', async () => {
    const { state, fake } = fixture();
    const page = await browser.page(fake);
    await list(page).getByText('Team').waitFor();
    await until(() => fake.named('tray_unread').some((a) => a.count === 3), 'the unread total');
    await list(page).locator('.row', { hasText: 'ann' }).click();
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await until(() => fake.named('tray_unread').at(-1)?.count === 1, 'the open chat to count 0');
    const msg = { kind: 'message', chat: 'c-ann', from: 'ann.chat.example', body: '**hello** there' };
    await emit(page, 'lorvane://updates', [msg]);
    await emit(page, 'lorvane://updates', [{ ...msg, chat: 'c-bob', from: 'bob.other.example' }]);
    await until(() => fake.named('notify_show').length === 1, 'one notification');
    assert.deepEqual(fake.named('notify_show')[0], { title: 'Bob', body: 'hello there', chat: 'c-bob', account: null, silent: false });
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await until(() => fake.named('tray_unread').at(-1)?.count === 3, 'the open chat to count again');
    await emit(page, 'lorvane://updates', [msg, { kind: 'contact-request', handle: 'eve.example' }]);
    await until(() => fake.named('notify_show').length === 3, 'two more notifications');
    assert.deepEqual(fake.named('notify_show').slice(1).map((n) => n.title), ['ann', '@eve.example']);
    // Another account: its messages name it; the rail shows its unread total.
    state.accounts = [
      { index: 0, me: { handle: 'kat.chat.example', id: 'gv:me' }, unread: 0, active: true },
      { index: 1, me: { handle: 'work.example', id: 'gv:w' }, unread: 120, active: false },
    ];
    await emit(page, 'lorvane://background', { index: 1, handle: 'work.example', updates: [{ kind: 'message', chat: 'w1', from: 'boss.example', body: 'call me' }] });
    await until(() => fake.named('notify_show').length === 4, 'the other account notification');
    assert.deepEqual(fake.named('notify_show')[3], { title: 'boss, to @work.example', body: 'call me', chat: null, account: 'work.example', silent: false });
    await page.getByTitle('Unread on your other accounts').getByText('99+').waitFor();
    await until(() => fake.named('tray_unread').at(-1)?.count === 123, 'both accounts in the total');
    // A notification click opens its chat.
    state.notify_target = { chat: 'c-team', account: null };
    await emit(page, 'lorvane://notify-click', null);
    await page.getByRole('region', { name: 'Team' }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
