// The emoji picker in Chromium, mounted alone on the suite's harness page.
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

const SMILE = '\u{1F642}';
const HAND = '\u270B';

async function harness({ keep_storage = false } = {}) {
  const page = await browser.page(new FakeNative());
  page.tables = 0;
  page.on('request', (r) => {
    if (/\/chunks\/table\.[^/]+\.js$/.test(r.url())) page.tables += 1;
  });
  await page.goto(new URL('tests/pages/emoji.html', browser.site.url).href);
  if (!keep_storage) {
    await page.evaluate(() => localStorage.clear());
    await page.reload();
  }
  return page;
}

async function open(page) {
  await page.getByRole('button', { name: 'Open emoji' }).click();
  const dialog = page.getByRole('dialog', { name: 'Emoji' });
  await dialog.getByRole('button', { name: 'grinning face', exact: true }).first().waitFor();
  return dialog;
}

const picked = (page) => page.getByTestId('picked').textContent();
const search = (dialog) => dialog.getByPlaceholder('Search emoji');

describe('emoji picker', () => {
  test('opens with the table loaded once and the search focused', async () => {
    const page = await harness();
    const dialog = await open(page);
    assert.equal(await search(dialog).evaluate((el) => el === document.activeElement), true);
    const box = await dialog.boundingBox();
    assert.deepEqual([box.width, box.height], [360, 420]);
    assert.equal(await dialog.getByRole('heading', { name: 'Recent' }).count(), 0);
    assert.equal(await dialog.locator('#ec-expressions').textContent(), 'Smileys and hands');
    const cols = await dialog.locator('#ec-expressions + .grid').evaluate((g) => getComputedStyle(g).gridTemplateColumns.split(' ').length);
    assert.equal(cols, 8);
    await shot(page, 'emoji-picker');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await open(page);
    assert.equal(page.tables, 1, 'the table module is fetched once per page');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('search by shortcode and by name; Return picks the first match', async () => {
    const page = await harness();
    const dialog = await open(page);
    for (const q of [':slight_smile:', 'slight smile', 'slightly smiling']) {
      await search(dialog).fill(q);
      await dialog.getByRole('heading', { name: 'Results' }).waitFor();
      assert.equal(await dialog.locator('.grid .cell').first().getAttribute('aria-label'), 'slightly smiling face', q);
    }
    await search(dialog).press('Enter');
    assert.equal(await picked(page), SMILE);
    await search(dialog).fill('zzqqxx');
    await dialog.getByRole('heading', { name: 'No emoji match' }).waitFor();
    await shot(page, 'emoji-picker-search');
    // a category button clears the search and brings its section up
    await dialog.getByRole('button', { name: 'Symbols' }).click();
    assert.equal(await search(dialog).inputValue(), '');
    await dialog.locator('#ec-symbols').waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the remembered tone follows the pick, survives a reload, and plain colors forgets it', async () => {
    let page = await harness();
    let dialog = await open(page);
    await search(dialog).fill('raised hand');
    const hand = dialog.getByRole('button', { name: 'raised hand', exact: true });
    assert.match(await hand.getAttribute('title'), /\. Right-click for colors and forms$/);
    await hand.click({ button: 'right' });
    const panel = dialog.getByRole('group', { name: 'Colors and forms' });
    await panel.waitFor();
    assert.equal(await panel.getByRole('button', { name: 'Use plain colors' }).count(), 0);
    assert.equal(await panel.locator('.cell').count(), 6);
    await shot(page, 'emoji-picker-variants');
    await panel.getByRole('button', { name: 'raised hand: dark skin tone' }).click();
    assert.equal(await picked(page), `${HAND}\u{1F3FF}`);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('lorvane.emojiTone'))), { c: 'h1', m: '' });
    // Escape closes the panel first, then the picker, and goes no further
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('window-keys').textContent(), '0');
    await page.close();

    page = await harness({ keep_storage: true });
    dialog = await open(page);
    await search(dialog).fill(':adult:');
    assert.equal(await dialog.locator('.grid .cell').first().getAttribute('aria-label'), 'person: dark skin tone');
    await search(dialog).fill('raised hand');
    await dialog.getByRole('button', { name: 'raised hand: dark skin tone' }).click({ button: 'right' });
    await dialog.getByRole('button', { name: 'Use plain colors' }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem('lorvane.emojiTone')), null);
    await dialog.getByRole('button', { name: 'raised hand', exact: true }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the recent list keeps 32, newest first, and its emoji are picked again', async () => {
    const page = await harness();
    const dialog = await open(page);
    const cells = dialog.locator('#ec-symbols + .grid .cell');
    const names = [];
    for (let i = 0; i < 33; i += 1) {
      names.push(await cells.nth(i).getAttribute('aria-label'));
      await cells.nth(i).click();
    }
    const recent = dialog.locator('#ec-recent + .grid .cell');
    assert.equal(await recent.count(), 32);
    assert.equal(await recent.first().getAttribute('aria-label'), names[32]);
    assert.equal(await recent.last().getAttribute('aria-label'), names[1]);
    await dialog.getByRole('button', { name: 'Recent' }).waitFor();
    await recent.nth(5).click();
    assert.equal(await recent.first().getAttribute('aria-label'), names[27]);
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('lorvane.recentEmoji')));
    assert.equal(stored.length, 32);
    await recent.first().hover();
    assert.equal(await dialog.locator('.footer .name').textContent(), names[27]);
    await shot(page, 'emoji-picker-recent');
    await page.close();
  });

  test('footer, outside clicks and emoji text', async () => {
    const page = await harness();
    const dialog = await open(page);
    assert.equal(await dialog.locator('.footer').textContent(), 'Right-click an emoji for its colors and forms');
    await search(dialog).fill('slight_smile');
    await dialog.locator('.grid .cell').first().hover();
    assert.equal(await dialog.locator('.footer code').textContent(), ':slight_smile:');
    assert.equal(await dialog.locator('.footer .tag').count(), 0, 'no emoji outside Unicode in this set');
    // a click inside stays inside; one outside closes
    await dialog.locator('.footer').click();
    assert.equal(await dialog.count(), 1);
    await page.mouse.click(900, 650);
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('closes').textContent(), '1');

    const text = page.getByTestId('text');
    const images = await text.locator('img').evaluateAll((imgs) => imgs.map((i) => [i.alt, i.getAttribute('src'), i.naturalWidth, i.width]));
    assert.deepEqual(images, [
      [SMILE, '/emoji/1f642.webp', 128, 16],
      ['\u{1F468}\u200D\u{1F469}\u200D\u{1F467}', '/emoji/1f468-200d-1f469-200d-1f467.webp', 128, 16],
    ]);
    assert.match(await text.textContent(), /3\uFE0F\u20E3$/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
