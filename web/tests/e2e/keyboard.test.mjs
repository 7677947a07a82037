// The page with the keyboard alone, in Chromium: every sheet and dialog
// takes the focus when it opens, keeps Tab inside, closes on Escape and
// gives the focus back to what opened it; the main road (add someone, open a
// chat, write, search) and a reaction without the pointer.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { open_browser } from '../support/browser.mjs';
import { ME, NOW, chat_native, conversation, direct, group, until } from '../support/chat-fixture.mjs';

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
      direct('c-ann', 'ann.chat.example', { last: { ts: NOW - 60, body: 'hi', from_handle: 'ann.chat.example' } }),
      group('c-team', 'Team', { last: { ts: NOW - 300, body: 'ok', from_handle: 'cy.chat.example' }, group: { admin: true, people: 2, hub: 'chat.example', hub_is_mine: true } }),
    ],
    history: { 'c-ann': conversation(4), 'c-team': [] },
  };
  const fake = chat_native(state)
    .on('group_members', () => [{ id: ME.id, handle: ME.handle, me: true, admin: true, devices: 1 }, { id: 'gv:cy', handle: 'cy.chat.example', me: false, admin: false, devices: 1 }])
    .on('devices', () => [{ key: 'k1', name: 'Laptop', this_device: true }])
    .on('account', () => ({ backup: { on: false, elsewhere: false, last: null }, recoverable: true, settings: {} }))
    .on('call_settings', () => ({ direct: false }))
    .on('keep_running', () => ({ on: true, tray: true }))
    .on('notify_permission', () => 'granted')
    .on('plugin:app|version', () => '0.1.1-rc.6');
  return { state, fake };
}

// What holds the focus: its label or text, and the dialog it is in.
const focus_of = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    const box = el?.closest('[role=dialog], [role=alertdialog]');
    return {
      what: el === document.body ? 'body' : (el.getAttribute('aria-label') || el.innerText || el.tagName).trim().slice(0, 60),
      dialog: box ? box.getAttribute('aria-label') || box.getAttribute('aria-labelledby') : null,
      row: el?.closest('.msg')?.id ?? null,
    };
  });

async function open_chat(page, name) {
  await page.getByRole('list', { name: 'Chats' }).locator('.row', { hasText: name }).first().click();
  await page.getByRole('region', { name }).waitFor();
}

describe('keyboard', () => {
  // Each sheet: how to reach its opener, the key that opens it, its label,
  // and where the focus must come back to.
  const SHEETS = [
    { label: 'Settings', opener: (p) => p.getByRole('button', { name: 'Settings', exact: true }), back: 'Settings' },
    { label: 'Your devices', opener: (p) => p.getByRole('button', { name: 'Your devices' }), back: 'Your devices' },
    { label: 'New group', opener: (p) => p.getByRole('button', { name: 'New group' }), back: 'New group' },
    { label: 'Group info', chat: 'Team', opener: (p) => p.locator('button[aria-label="Group info"]'), back: 'Group info' },
    { label: 'Profile of @ann.chat.example', chat: 'ann', opener: (p) => p.locator('button[aria-label="Profile"]'), back: 'Profile' },
    // Opened from a menu: the menu goes, its button takes the focus back.
    { label: 'Report @ann.chat.example', chat: 'ann', menu: 'Report', opener: (p) => p.getByRole('button', { name: 'Chat options' }), back: 'Chat options' },
  ];

  for (const s of SHEETS) {
    test(`${s.label}: focus in, Tab kept inside, Escape closes, focus back`, async () => {
      const { fake } = fixture();
      const page = await browser.page(fake);
      await page.getByRole('list', { name: 'Chats' }).getByText('Team').waitFor();
      if (s.chat) await open_chat(page, s.chat);
      await s.opener(page).focus();
      await page.keyboard.press('Enter');
      if (s.menu) {
        await page.getByRole('menu').waitFor();
        assert.equal((await focus_of(page)).what !== 'body', true, 'the menu takes the focus');
        await page.getByRole('menuitem', { name: s.menu }).focus();
        await page.keyboard.press('Enter');
      }
      const sheet = page.getByRole('dialog', { name: s.label });
      await sheet.waitFor();
      await until(async () => (await focus_of(page)).dialog !== null, 'the focus inside');
      const inside = await sheet.evaluate((d) => d.querySelectorAll('button:not([disabled]), input:not([disabled]), textarea, select, [tabindex="0"], a[href]').length);
      for (const key of ['Tab', 'Shift+Tab']) {
        for (let i = 0; i < inside + 3; i += 1) {
          await page.keyboard.press(key);
          const f = await focus_of(page);
          assert.notEqual(f.dialog, null, `${key} ×${i + 1} left the sheet for ${f.what}`);
        }
      }
      await page.keyboard.press('Escape');
      await sheet.waitFor({ state: 'detached' }).catch(async () => assert.equal(await sheet.isVisible(), false));
      await until(async () => (await focus_of(page)).what === s.back, `the focus back on ${s.back}`);
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }

  test('Ctrl+N opens "Add someone" with the focus in it; Escape closes it and gives the focus back', async () => {
    const { fake } = fixture();
    const page = await browser.page(fake);
    await open_chat(page, 'ann');
    const composer = page.getByRole('textbox', { name: /Message/ }).first();
    await composer.focus();
    await page.keyboard.press('Control+n');
    const field = page.getByRole('textbox', { name: 'Handle or invite code' });
    await until(async () => (await focus_of(page)).what === 'Handle or invite code', 'the field focused');
    await page.keyboard.press('Escape');
    await field.waitFor({ state: 'detached' });
    assert.equal(await composer.evaluate((el) => el === document.activeElement), true);
    await page.close();
  });

  test('the nickname form takes the focus; Escape closes it, back on the options button', async () => {
    const { fake } = fixture();
    const page = await browser.page(fake);
    await open_chat(page, 'ann');
    await page.getByRole('button', { name: 'Chat options' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('menuitem', { name: 'Nickname' }).focus();
    await page.keyboard.press('Enter');
    await until(async () => (await focus_of(page)).what === 'Nickname', 'the nickname field focused');
    assert.equal((await focus_of(page)).dialog, 'Nickname');
    await page.keyboard.press('Escape');
    await page.getByRole('textbox', { name: 'Nickname' }).waitFor({ state: 'detached' });
    assert.equal((await focus_of(page)).what, 'Chat options');
    await page.close();
  });

  test('the main road: search with Enter, write and send, react, without the pointer', async () => {
    const { fake } = fixture();
    const page = await browser.page(fake);
    await page.getByRole('list', { name: 'Chats' }).getByText('Team').waitFor();
    await page.keyboard.press('Control+k');
    await page.keyboard.type('ann');
    await page.keyboard.press('Enter');
    const view = page.getByRole('region', { name: 'ann' });
    await view.waitFor();
    await until(async () => /Message/.test((await focus_of(page)).what), 'the composer focused');
    await page.keyboard.type('hello there');
    await page.keyboard.press('Enter');
    await until(() => fake.named('send').length === 1, 'the message sent');
    // Shift+Tab from the composer reaches the newest message row; the
    // arrows walk the rows; Tab reaches its React button.
    const row_focus = () => page.evaluate(() => (document.activeElement?.classList.contains('msg') ? document.activeElement.id : null));
    for (let i = 0; i < 12 && (await row_focus()) === null; i += 1) await page.keyboard.press('Shift+Tab');
    assert.equal(await row_focus(), 'm-m3');
    await page.keyboard.press('ArrowUp');
    assert.equal(await row_focus(), 'm-m2');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowUp');
    for (let i = 0; i < 4 && (await focus_of(page)).what !== 'React'; i += 1) await page.keyboard.press('Tab');
    assert.equal((await focus_of(page)).what, 'React');
    await page.keyboard.press('Enter');
    await view.getByRole('menu', { name: 'Reactions' }).waitFor();
    assert.match((await focus_of(page)).what, /^React /);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await until(() => fake.named('react').length === 1, 'the reaction sent');
    assert.equal(fake.named('react')[0].target, 'm2');
    assert.equal(await view.getByRole('menu', { name: 'Reactions' }).count(), 0);
    assert.deepEqual(await focus_of(page), { what: 'React', dialog: null, row: 'm-m2' });
    // Escape closes the menu and leaves the focus on its button.
    await page.keyboard.press('Enter');
    await view.getByRole('menu', { name: 'Reactions' }).waitFor();
    await page.keyboard.press('Escape');
    assert.equal(await view.getByRole('menu', { name: 'Reactions' }).count(), 0);
    assert.equal((await focus_of(page)).what, 'React');
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('unread', () => {
  test('a chat whose newest message is ones own shows no unread count', async () => {
    const state = {
      chats: [
        direct('c-ann', 'ann.chat.example', { unread: 3, last: { ts: NOW - 60, body: 'see you', outgoing: true, from_handle: ME.handle } }),
        direct('c-bob', 'bob.other.example', { unread: 2, last: { ts: NOW - 120, body: 'yo', from_handle: 'bob.other.example' } }),
      ],
      history: { 'c-ann': conversation(3), 'c-bob': [] },
    };
    const fake = chat_native(state);
    const page = await browser.page(fake);
    const rows = page.getByRole('list', { name: 'Chats' });
    await rows.getByText('bob').waitFor();
    assert.equal(await rows.locator('.row', { hasText: 'ann' }).locator('.badge').count(), 0);
    assert.equal(await rows.locator('.row', { hasText: 'bob' }).locator('.badge').innerText(), '2');
    await until(() => fake.named('tray_unread').at(-1)?.count === 2, 'the tray total of 2');
    assert.equal(await page.getByRole('button', { name: 'Chats' }).first().innerText(), '2');
    await page.close();
  });
});
