// The main screen's chat list, a conversation and its composer in Chromium.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { FakeNative, open_browser, shot } from '../support/browser.mjs';

let browser;
before(async () => {
  browser = await open_browser();
});
after(async () => {
  await browser?.close();
});

const NOW = Math.floor(Date.now() / 1000);
const CHATS = [
  { chat: 'c-ann', kind: 'direct', title: 'ann.chat.example', handle: 'ann.chat.example', state: 'contact', chat_ready: true,
    unread: 2, last: { ts: NOW - 60, body: '**see** you at `8`', outgoing: false, from_handle: 'ann.chat.example' } },
  { chat: 'c-bob', kind: 'direct', title: 'bob.other.example', handle: 'bob.other.example', state: 'pending-in', chat_ready: false,
    unread: 0, last: { ts: NOW - 86400 * 3, body: 'hi', outgoing: false, from_handle: 'bob.other.example' } },
  { chat: 'c-team', kind: 'group', title: 'Team', state: 'contact', chat_ready: true, unread: 0,
    last: { ts: NOW - 3600, body: '> quoted\nok \u{1F642}', outgoing: false, from_handle: 'cy.chat.example' } },
  { chat: 'c-new', kind: 'group', title: 'Alpha', state: 'contact', chat_ready: true, unread: 0 },
];
const HISTORY = {
  'c-ann': [
    { id: 'm1', from_handle: 'ann.chat.example', outgoing: false, ts: NOW - 120, body: 'Hello *there* \u{1F642}\nsee https://example.org/a).' },
    { id: 'm2', outgoing: true, from_handle: 'kat.chat.example', ts: NOW - 60, body: '```\ncode <b>not bold</b>\n```' },
  ],
};

function native() {
  return new FakeNative()
    .on('me', { id: 'gv:1', handle: 'kat.chat.example', server: 'https://chat.example' })
    .on('accounts', [{ index: 0, me: { handle: 'kat.chat.example', id: 'gv:1' }, unread: 0, active: true }])
    .on('stream_info', () => {
      throw 'no stream here';
    })
    .on('call_view', { call: null, rings: [], ongoing: [] })
    .on('dnd', false)
    .on('chats', () => CHATS)
    .on('history_page', ({ chat }) => ({ start: 0, total: (HISTORY[chat] ?? []).length, messages: HISTORY[chat] ?? [] }))
    .on('send', () => ({ id: 'sent-1' }));
}

const rows = (page) => page.getByRole('list', { name: 'Chats' }).locator('.row .name').allInnerTexts();

describe('main screen', () => {
  test('lists requests first, then by last message, and searches titles', async () => {
    const page = await browser.page(native());
    await page.getByRole('list', { name: 'Chats' }).getByText('Team').waitFor();
    assert.deepEqual(await rows(page), ['bob.other.example', 'ann.chat.example', 'Team', 'Alpha']);
    const list = page.getByRole('list', { name: 'Chats' });
    assert.equal(await list.locator('.row').nth(0).locator('.preview').innerText(), 'Wants to add you');
    assert.equal(await list.locator('.row').nth(1).locator('.preview').innerText(), 'see you at 8');
    assert.equal(await list.locator('.row').nth(2).locator('.preview').innerText(), 'cy: quoted ok ');
    assert.equal(await list.locator('.row').nth(2).locator('.preview img').getAttribute('alt'), '\u{1F642}');
    assert.equal(await list.locator('.row').nth(3).locator('.preview').innerText(), 'No messages yet');
    await shot(page, 'chat-list');
    const search = page.getByRole('searchbox', { name: 'Search people and chats' });
    await search.fill('@ann');
    assert.deepEqual(await rows(page), ['ann.chat.example']);
    await search.fill('nobody');
    await list.getByText('No chats match.').waitFor();
    await search.press('Escape');
    assert.equal(await search.inputValue(), '');
    assert.equal((await rows(page)).length, 4);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a conversation shows its messages as text and the composer sends and inserts emoji', async () => {
    const fake = native();
    const page = await browser.page(fake);
    await page.getByRole('list', { name: 'Chats' }).locator('.row', { hasText: 'ann.chat.example' }).click();
    const view = page.getByRole('region', { name: 'ann' });
    await view.getByRole('link', { name: 'https://example.org/a' }).waitFor();
    // The body's markup is text: no element came from it.
    assert.equal(await view.locator('pre').innerText(), 'code <b>not bold</b>');
    assert.equal(await view.locator('b').count(), 0);
    assert.equal(await view.locator('em').innerText(), 'there');
    const field = page.getByRole('textbox', { name: 'Message ann' });
    assert.equal(await field.evaluate((el) => el === document.activeElement), true);
    await field.fill('Hi there');
    await field.evaluate((el) => el.setSelectionRange(2, 2));
    await page.getByRole('button', { name: 'Emoji', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Emoji' });
    await dialog.locator('.grid .cell img').first().waitFor();
    await page.waitForFunction(() => {
      const img = document.querySelector('[role=dialog] .grid .cell img');
      return img && img.complete && img.naturalWidth > 0;
    });
    await shot(page, 'composer-emoji-picker');
    await dialog.getByRole('button', { name: 'grinning face', exact: true }).first().click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await field.inputValue(), 'Hi\u{1F600} there');
    assert.deepEqual(await field.evaluate((el) => [el.selectionStart, document.activeElement === el]), [4, true]);
    // An outside click closes the picker too.
    await page.getByRole('button', { name: 'Emoji', exact: true }).click();
    await dialog.waitFor();
    await view.getByRole('list', { name: 'Messages' }).click({ position: { x: 5, y: 5 } });
    await dialog.waitFor({ state: 'detached' });
    await field.press('Shift+Enter');
    await field.press('Enter');
    assert.deepEqual(fake.named('send').at(-1), { chat: 'c-ann', text: 'Hi\u{1F600}\n there', reply: null, preview: null });
    await page.waitForFunction(() => document.querySelector('textarea').value === '');
    await shot(page, 'conversation');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the emoji button waits for a usable chat', async () => {
    const page = await browser.page(native());
    await page.getByRole('list', { name: 'Chats' }).locator('.row', { hasText: 'bob.other.example' }).click();
    assert.equal(await page.getByRole('button', { name: 'Emoji', exact: true }).isDisabled(), true);
    assert.equal(await page.getByRole('textbox', { name: 'You can message once the chat is set up' }).isDisabled(), true);
    await page.close();
  });
});
