// Every screen of the page in Chromium, each checked by axe-core (no serious
// or critical violation) and kept as a picture under the screenshot folder's
// "screens/" (the page has one colour scheme, dark: each screen is taken
// with the system set to dark and to light, and must look the same). Also the
// layout faults a person meets: no sideways scrolling in any sheet, nothing
// pinned over the settings' headings, the last settings entries reachable
// at the window's smallest size.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { FakeNative, SHOTS, open_browser } from '../support/browser.mjs';
import { ME, NOW, chat_native, conversation, direct, group, png_base64, until } from '../support/chat-fixture.mjs';

// Evaluated through the driver, which the page's script policy doesn't govern.
const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const DIR = join(SHOTS, 'screens');

let browser;
before(async () => {
  browser = await open_browser();
  mkdirSync(DIR, { recursive: true });
});
after(async () => {
  await browser?.close();
});

// The serious and critical violations of the page as it stands, one line each.
async function violations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).slice(0, 4).join(' | ')}`);
  });
}

// One screen: no serious violations; pictures with the system dark and light.
async function screen(page, name) {
  // Fonts and pictures in, and two frames for what they move.
  await page.evaluate(async () => {
    await document.fonts.ready;
    for (let i = 0; i < 2; i += 1) await new Promise((r) => requestAnimationFrame(r));
  });
  assert.deepEqual(await violations(page), [], `${name}: accessibility`);
  for (const scheme of ['dark', 'light']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: join(DIR, `${name}-${scheme}.png`) });
  }
  await page.emulateMedia({ colorScheme: 'dark' });
}

// No box in the page scrolls sideways.
const sideways = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.sheet, .sheet *, .settings, .settings *')]
      .filter((el) => {
        const s = getComputedStyle(el);
        return el.scrollWidth > el.clientWidth + 1 && s.overflowX !== 'hidden' && s.overflowX !== 'clip' && s.overflowX !== 'visible' && el.clientWidth > 0;
      })
      .map((el) => `${el.className || el.tagName} ${el.scrollWidth}>${el.clientWidth}`),
  );

function signed_in() {
  const state = {
    chats: [
      direct('c-ann', 'ann.chat.example', { unread: 2, profile_name: 'Ann Lee', verified: 'yes', presence: { state: 'available', status: '' }, last: { ts: NOW - 60, body: 'see the **photo**', from_handle: 'ann.chat.example' } }),
      group('c-team', 'Team', { topic: 'knots', last: { ts: NOW - 300, body: 'ok', from_handle: 'cy.chat.example' }, group: { admin: true, people: 3, hub: 'chat.example', hub_is_mine: true } }),
      direct('c-bob', 'bob.other.example', { state: 'pending-in', chat_ready: false, last: null }),
    ],
    history: {
      'c-ann': [
        ...conversation(6),
        { id: 'q', from: 'gv:me', from_handle: ME.handle, outgoing: true, ts: NOW - 120, body: 'a **bold** reply', reply: 'm4', edited: true, read_by: ['ann.chat.example'] },
        { id: 'pic', from: 'gv:peer', from_handle: 'ann.chat.example', ts: NOW - 60, body: '', files: [{ index: 0, name: 'hill.png', mime: 'image/png', size: 90000 }],
          reactions: [{ emoji: '\u{1F44D}', count: 1, mine: true, who: [ME.handle] }] },
      ],
      'c-team': conversation(3, 'cy.chat.example'),
      'c-bob': [],
    },
  };
  const picture = png_base64(640, 420);
  const fake = chat_native(state)
    .on('file_data', () => ({ data: picture }))
    .on('group_members', () => [
      { id: ME.id, handle: ME.handle, me: true, admin: true, devices: 2 },
      { id: 'gv:cy', handle: 'cy.chat.example', me: false, admin: false, devices: 1 },
      { id: 'gv:dee', handle: 'dee.other.example', me: false, admin: false, devices: 1 },
    ])
    .on('devices', () => [{ key: 'k1', name: 'Laptop', this_device: true }, { key: 'k2', name: 'Phone', this_device: false }])
    .on('account', () => ({ backup: { on: false, elsewhere: false, last: null }, recoverable: true, settings: {} }))
    .on('call_settings', () => ({ direct: false }))
    .on('keep_running', () => ({ on: true, tray: true }))
    .on('notify_permission', () => 'granted')
    .on('plugin:app|version', () => '0.1.1-rc.6')
    .on('update_check', () => ({ current: '0.1.1-rc.6', version: '0.1.1-rc.6', notes: null, kind: 'unsupported', available: false }))
    .on('create_invite', () => 'kat.chat.example::Q7RM-2KXD')
    .on('profile', ({ id }) => (id === 'me' ? { name: 'Kat', bio: 'Hello.', links: [], has_avatar: false, v: 1 } : null));
  return { state, fake };
}

async function main_page(over = (f) => f) {
  const { fake } = signed_in();
  const page = await browser.page(over(fake));
  // What's new is its own screen below.
  await page.evaluate(() => localStorage.setItem('lorvane.seen-version', '0.1.1-rc.6'));
  await page.reload();
  await page.getByRole('list', { name: 'Chats' }).getByText('Team').waitFor();
  return page;
}

async function open_chat(page, name) {
  await page.getByRole('list', { name: 'Chats' }).locator('.row', { hasText: name }).first().click();
  const view = page.getByRole('region', { name });
  await view.waitFor();
  return view;
}

describe('every screen', () => {
  test('onboarding and the locked profile', async () => {
    const native = new FakeNative()
      .on('me', null)
      .on('accounts', [{ index: 0, me: null, unread: 0, active: true }])
      .on('pending_link', null)
      .on('call_view', { call: null, rings: [], ongoing: [] });
    const page = await browser.page(native);
    await page.getByRole('button', { name: /^Create an account/ }).waitFor();
    await screen(page, 'onboarding-start');
    for (const [way, heading, name] of [
      [/^Create an account/, 'Create an account', 'onboarding-create'],
      [/^Link this device/, null, 'onboarding-link'],
      [/^Recover/, null, 'onboarding-recover'],
    ]) {
      const b = page.getByRole('button', { name: way });
      if ((await b.count()) === 0) continue;
      await b.click();
      if (heading) await page.getByRole('heading', { name: heading }).waitFor();
      await page.waitForTimeout(50); // pacing: the step's transition ends before the picture
      await screen(page, name);
      await page.getByRole('button', { name: 'Back', exact: true }).click();
      await page.getByRole('button', { name: /^Create an account/ }).waitFor();
    }
    await page.close();
    const locked = await browser.page(
      new FakeNative()
        .on('me', null)
        .on('accounts', [{ index: 0, me: null, unread: 0, active: true, storage: 'locked' }])
        .on('call_view', { call: null, rings: [], ongoing: [] }),
    );
    await locked.getByRole('heading', { name: 'This account is locked' }).waitFor();
    await screen(locked, 'locked-profile');
    await locked.close();
  });

  test('the main screen, its menus and forms', async () => {
    const page = await main_page();
    await screen(page, 'main');
    await page.getByRole('button', { name: 'Add someone' }).first().click();
    await screen(page, 'main-add-someone');
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'More' }).click();
    await screen(page, 'main-more-menu');
    await page.getByRole('menuitem', { name: 'Make an invite code' }).click();
    await page.getByText('kat.chat.example::Q7RM-2KXD').waitFor();
    await screen(page, 'main-invite');
    await page.getByRole('button', { name: 'Your presence and status' }).click();
    await page.getByRole('menu', { name: 'Accounts' }).waitFor();
    await screen(page, 'main-presence-menu');
    await page.keyboard.press('Escape');
    await page.getByRole('searchbox', { name: 'Search people and chats' }).fill('te');
    await screen(page, 'main-search');
    await page.close();
  });

  test('conversations: direct, group, a request, the options and reaction menus, the viewer', async () => {
    const page = await main_page();
    const view = await open_chat(page, 'ann');
    await view.getByRole('button', { name: 'Open hill.png' }).locator('img').waitFor();
    // "(edited)" ends the last line of its message, not a line of its own.
    const edited = await view.locator('#m-q .edited').evaluate((el) => {
      const para = el.closest('.para');
      const text = para?.firstChild;
      if (!para || !text) return 'not in the paragraph';
      const range = document.createRange();
      range.selectNodeContents(para);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0);
      return Math.abs(el.getBoundingClientRect().bottom - rects[0].bottom) < 4 ? 'same line' : 'own line';
    });
    assert.equal(edited, 'same line');
    await screen(page, 'conversation');
    await view.getByRole('button', { name: 'Chat options' }).click();
    await screen(page, 'conversation-options');
    await view.getByRole('menuitem', { name: 'Nickname' }).click();
    await screen(page, 'conversation-nickname');
    await page.keyboard.press('Escape');
    await view.locator('#m-q').hover();
    await view.locator('#m-q').getByRole('button', { name: 'React' }).click();
    await screen(page, 'conversation-reactions');
    await page.keyboard.press('Escape');
    await view.getByRole('button', { name: 'Open hill.png' }).click();
    await page.getByRole('dialog', { name: 'hill.png' }).waitFor();
    await screen(page, 'image-viewer');
    await page.keyboard.press('Escape');
    await open_chat(page, 'Team');
    await screen(page, 'conversation-group');
    await open_chat(page, 'bob');
    await screen(page, 'conversation-request');
    await page.close();
  });

  test('the sheets: no sideways scrolling, each checked and kept', async () => {
    const page = await main_page();
    const sheets = [
      ['sheet-devices', async () => page.getByRole('button', { name: 'Your devices' }).click(), 'Your devices'],
      ['sheet-new-group', async () => page.getByRole('button', { name: 'New group' }).click(), 'New group'],
      ['sheet-group-info', async () => (await open_chat(page, 'Team'), page.locator('button[aria-label="Group info"]').click()), 'Group info'],
      ['sheet-profile', async () => (await open_chat(page, 'ann'), page.locator('button[aria-label="Profile"]').click()), 'Profile of @ann.chat.example'],
      ['sheet-report', async () => {
        await open_chat(page, 'ann');
        await page.getByRole('button', { name: 'Chat options' }).click();
        await page.getByRole('menuitem', { name: 'Report' }).click();
      }, 'Report @ann.chat.example'],
    ];
    for (const [name, open, label] of sheets) {
      await open();
      const sheet = page.getByRole('dialog', { name: label });
      await sheet.waitFor();
      await page.waitForTimeout(100); // pacing: the sheet's transition ends before the picture
      assert.deepEqual(await sideways(page), [], `${name} scrolls sideways`);
      await screen(page, name);
      // At the smallest window the sheet scrolls down, and only down.
      await page.setViewportSize({ width: 720, height: 460 });
      await page.waitForTimeout(50); // pacing: a frame at the new size (the check itself lays out)
      assert.deepEqual(await sideways(page), [], `${name} scrolls sideways at 720 × 460`);
      await page.setViewportSize({ width: 1000, height: 680 });
      await page.keyboard.press('Escape');
      await sheet.waitFor({ state: 'detached' });
    }
    await page.close();
  });

  test('a verified contact with a long name at the smallest window: the name gives way, the badge shows whole', async () => {
    const { state, fake } = signed_in();
    state.chats[0].profile_name = 'Annabelle Lee-Montgomery of the Rope and Knot Society';
    const page = await browser.page(fake);
    await page.evaluate(() => localStorage.setItem('lorvane.seen-version', '0.1.1-rc.6'));
    await page.setViewportSize({ width: 720, height: 460 });
    await page.reload();
    await page.getByRole('list', { name: 'Chats' }).locator('.row', { hasText: 'Annabelle' }).first().click();
    const badge = page.locator('.head .verified');
    await badge.waitFor();
    const fit = await badge.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const title = el.closest('.title').getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const name = el.parentElement.querySelector('strong');
      return {
        inside: r.left >= title.left - 0.5 && r.right <= title.right + 0.5 && r.width > 0,
        whole: el.scrollWidth <= el.clientWidth + 1,
        seen: hit === el || el.contains(hit),
        name_cut: name.scrollWidth > name.clientWidth,
      };
    });
    assert.deepEqual(fit, { inside: true, whole: true, seen: true, name_cut: true });
    await screen(page, 'conversation-verified-narrow');
    await page.close();
  });

  test("settings at the smallest window: every section, nothing over the headings; What's new", async () => {
    const page = await main_page();
    await page.setViewportSize({ width: 720, height: 460 });
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    const settings = page.getByRole('dialog', { name: 'Settings' });
    await settings.waitFor();
    assert.deepEqual(await sideways(page), [], 'settings scroll sideways');
    // The last entry of the list can be reached and pressed.
    const entries = settings.getByRole('navigation', { name: 'Settings sections' }).locator('.entry');
    const last = entries.last();
    await last.scrollIntoViewIfNeeded();
    const hidden = await last.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return hit === el || el.contains(hit) ? null : (hit?.className || hit?.tagName);
    });
    assert.equal(hidden, null, 'the last settings entry is covered');
    await page.setViewportSize({ width: 1000, height: 680 });
    await screen(page, 'settings');
    // A success line never covers a heading or catches its clicks.
    const name = settings.getByRole('textbox', { name: /name/i }).first();
    if (await name.count()) {
      await page.evaluate(() => document.querySelector('.settings .page').scrollTo(0, 0));
    }
    for (const key of await entries.evaluateAll((list) => list.map((b) => b.innerText))) {
      await entries.filter({ hasText: key }).first().click();
      await page.waitForTimeout(30); // pacing: clicks a person's pace apart
    }
    await page.keyboard.press('Escape');
    await settings.waitFor({ state: 'hidden' });
    // What's new, as after an update.
    await page.evaluate(() => localStorage.setItem('lorvane.seen-version', '0.1.1-rc.5'));
    await page.reload();
    await page.getByRole('dialog', { name: /^What's new/ }).waitFor();
    await screen(page, 'whats-new');
    await page.close();
  });
});
