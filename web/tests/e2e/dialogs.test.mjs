// The conversation's dialogs and the main screen's sheets in Chromium: the
// profile sheet, the in-person panel, group info, the report sheet, the
// devices sheet and the new-group sheet, each closed by Escape, by a click
// on the backdrop and by its close button.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { deferred, open_browser, shot, limit } from '../support/browser.mjs';
import { NOW, chat_native, conversation, direct, group, png_base64, until } from '../support/chat-fixture.mjs';

let browser;
before(async () => {
  browser = await open_browser();
});
after(async () => {
  await browser?.close();
});

// WebKitGTK has no barcode detector: neither has the page here.
async function page_for(fake) {
  const page = await browser.page(fake);
  await page.evaluate(() => delete window.BarcodeDetector);
  return page;
}

// Where the web view offers them: a camera (a canvas stream whose tracks
// count their stops) and a QR detector that answers `looks` in turn.
async function with_camera(page, looks, fail = null) {
  await page.evaluate(
    ([looks, fail]) => {
      window.__stopped = 0;
      window.__looks = looks;
      window.BarcodeDetector = class {
        constructor(options) {
          window.__formats = options.formats;
        }
        async detect() {
          return window.__looks.shift() ?? [];
        }
      };
      const getUserMedia = async (constraints) => {
        window.__constraints = constraints;
        if (fail) throw new DOMException(fail, 'NotAllowedError');
        const canvas = document.createElement('canvas');
        canvas.width = 64;
        canvas.height = 48;
        canvas.getContext('2d').fillRect(0, 0, 64, 48);
        const stream = canvas.captureStream(5);
        for (const track of stream.getTracks()) {
          const stop = track.stop.bind(track);
          track.stop = () => {
            window.__stopped += 1;
            stop();
          };
        }
        return stream;
      };
      Object.defineProperty(navigator, 'mediaDevices', { value: { getUserMedia }, configurable: true });
    },
    [looks, fail],
  );
}

async function open_chat(state, name, over = (f) => f, camera = null) {
  const fake = over(chat_native(state));
  const page = await page_for(fake);
  if (camera) await with_camera(page, camera);
  await page.getByRole('list', { name: 'Chats' }).locator('.row', { hasText: name }).first().click();
  const view = page.getByRole('region', { name });
  await view.waitFor();
  return { fake, page, view };
}

// Each way of closing a sheet, one after the other: `reopen` brings it back.
async function closes_three_ways(page, label, reopen) {
  const sheet = page.getByRole('dialog', { name: label });
  await sheet.waitFor();
  await sheet.click({ position: { x: 30, y: 30 } }); // inside: stays
  assert.equal(await sheet.count(), 1);
  await page.keyboard.press('Escape');
  await sheet.waitFor({ state: 'detached' });
  await reopen();
  await sheet.waitFor();
  await page.mouse.click(8, 400); // the backdrop
  await sheet.waitFor({ state: 'detached' });
  await reopen();
  await sheet.getByRole('button', { name: 'Close', exact: true }).first().click();
  await sheet.waitFor({ state: 'detached' });
}

const text_of = (loc) => loc.innerText().then((t) => t.replace(/\s+/g, ' ').trim());

describe('profile and in-person verification', () => {
  test('the profile sheet: loading, its texts, the verification box; a fresh copy at every reopening', async () => {
    const state = {
      chats: [direct('c-ann', 'ann.chat.example', { presence: { state: 'busy', status: 'in a meeting' }, verified: 'changed' })],
      history: { 'c-ann': conversation(2) },
    };
    const answer = deferred();
    const { fake, page, view } = await open_chat(state, 'ann', (f) =>
      f.on('profile', ({ id }) => (id === 'gv:c-ann' ? answer.promise : null)),
    );
    const sheet = page.getByRole('dialog', { name: 'Profile of @ann.chat.example' });
    await view.getByRole('button', { name: 'Profile' }).first().click();
    await sheet.getByText('Loading…').waitFor();
    assert.match(await text_of(sheet), /Public profile.*ann.*@ann\.chat\.example.*Busy · in a meeting/);
    assert.match(await text_of(sheet), /Not verified They have a device you didn't verify\. Verify again Compare in person/);
    answer.resolve({ name: 'Ann Example', bio: 'Knots and ropes.', links: [{ url: 'https://ann.example/knots', domain: 'ann.example' }], has_avatar: false, v: 3 });
    await sheet.getByText('Knots and ropes.').waitFor();
    assert.equal(await sheet.getByRole('button', { name: 'ann.example/knots' }).count(), 1);
    await sheet.getByText('Anyone can publish any name and picture. The handle is what identifies them.').waitFor();
    assert.match(await text_of(sheet), /^Public profile.*Ann Example/);
    await shot(page, 'dialogs-profile');
    await sheet.getByRole('button', { name: 'ann.example/knots' }).click();
    await until(() => fake.named('plugin:opener|open_url').length === 1, 'the opener');
    assert.equal(fake.named('plugin:opener|open_url')[0].url, 'https://ann.example/knots');

    const asked = () => fake.named('profile').filter((a) => a.id === 'gv:c-ann');
    const before_ = asked().length;
    await closes_three_ways(page, 'Profile of @ann.chat.example', () => view.getByRole('button', { name: 'Profile' }).first().click());
    // Two reopenings, each with refresh.
    assert.deepEqual(asked().slice(before_).map((a) => a.refresh), [true, true]);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('texts without a profile, for a verified contact, and a failure before any answer', async () => {
    const state = {
      chats: [direct('c-ann', 'ann.chat.example', { verified: 'yes', presence: { state: 'offline', status: 'gone' } }), direct('c-bob', 'bob.other.example', { state: 'pending-in', chat_ready: false })],
      history: { 'c-ann': [], 'c-bob': [] },
    };
    const { page, view } = await open_chat(state, 'ann', (f) =>
      f.on('profile', ({ id }) => {
        if (id === 'gv:c-bob') throw 'Error: that profile isn\'t signed by one of their devices';
        return null;
      }),
    );
    await view.getByRole('button', { name: 'Profile' }).first().click();
    const sheet = page.getByRole('dialog', { name: 'Profile of @ann.chat.example' });
    await sheet.getByText("@ann hasn't published a profile.").waitFor();
    const all = await text_of(sheet);
    assert.match(all, /Verified Nobody is in the middle of your chat\. Verify again/);
    assert.doesNotMatch(all, /gone|Offline/);
    assert.equal(await sheet.getByRole('button', { name: 'Verify again' }).evaluate((b) => b.classList.contains('btn-primary')), false);
    await page.keyboard.press('Escape');
    // A request not yet accepted: the profile without the verification box.
    await page.getByRole('list', { name: 'Chats' }).locator('.row', { hasText: 'bob' }).click();
    await page.getByRole('button', { name: 'See their public profile' }).click();
    const bob = page.getByRole('dialog', { name: 'Profile of @bob.other.example' });
    await bob.getByText("that profile isn't signed by one of their devices").waitFor();
    assert.equal(await bob.getByText('Not verified').count(), 0);
    assert.equal(await bob.getByRole('button', { name: 'Verify' }).count(), 0);
    await page.close();
  });

  test('in person: the own QR code, no scan button, a code of another account, then a match', async () => {
    const state = { chats: [direct('c-ann', 'ann.chat.example')], history: { 'c-ann': conversation(1) } };
    const qr = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="2" height="2"/></svg>';
    const { fake, page, view } = await open_chat(state, 'ann', (f) =>
      f.on('verify_qr', { qr, text: 'gv:me-myself' }).on('verify_scanned', ({ scanned }) => {
        if (!scanned.trim().startsWith('gv:')) throw "That isn't a Lorvane verification code. Scan the QR code their app shows under Compare in person.";
        return scanned.trim() === 'gv:c-ann';
      }),
    );
    await view.getByRole('button', { name: 'Profile' }).first().click();
    await page.getByRole('dialog', { name: 'Profile of @ann.chat.example' }).getByRole('button', { name: 'Compare in person' }).click();
    assert.equal(await page.getByRole('dialog').count(), 0); // the sheet gave way to the panel
    const panel = page.getByRole('region', { name: 'Verify @ann.chat.example in person' });
    await panel.getByRole('img', { name: 'Your verification QR code' }).waitFor();
    assert.match(await panel.getByRole('img').getAttribute('src'), /^data:image\/svg\+xml;base64,/);
    assert.match(await text_of(panel), /Only do this with @ann\.chat\.example next to you\. Each of you checks the other's code: scan it with a phone's camera, or read it off their screen\./);
    await panel.getByText("This computer can't scan. Type the code their screen shows, or scan their QR code with your phone and paste the text it holds.").waitFor();
    // The own code as text too, with a copy button: no camera is needed on either side.
    assert.equal(await panel.getByLabel('Your code').innerText(), 'gv:me-myself');
    await page.evaluate(() => {
      window.__copied = [];
      navigator.clipboard.writeText = async (t) => void window.__copied.push(t);
    });
    await panel.getByRole('button', { name: 'Copy', exact: true }).click();
    await panel.getByRole('button', { name: 'Copied', exact: true }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.__copied), ['gv:me-myself']);
    assert.equal(await panel.getByRole('button', { name: /Scan/ }).count(), 0);
    const field = panel.getByRole('textbox', { name: 'Text from their QR code' });
    const check = panel.getByRole('button', { name: 'Check' });
    await field.fill('   ');
    assert.equal(await check.isDisabled(), true);
    await field.fill('hello');
    await check.click();
    await panel.getByText("That isn't a Lorvane verification code.", { exact: false }).waitFor();
    await field.fill(' gv:someone-else ');
    await check.click();
    await panel.getByText('That code is for a different account than the one in this chat.').waitFor();
    await panel.getByText("If you scanned @ann.chat.example's own screen, someone may be in the middle of this chat: don't share anything sensitive until you've sorted it out.").waitFor();
    assert.equal(fake.named('verify_scanned').at(-1).scanned, ' gv:someone-else '); // as read
    await shot(page, 'dialogs-in-person-other');
    const reloads = fake.named('chats').length;
    await field.fill('gv:c-ann');
    await check.click();
    await panel.getByText('@ann.chat.example is verified on this device.').waitFor();
    await panel.getByText('Now let them scan yours, so they can verify you too.').waitFor();
    assert.equal(await field.count(), 0);
    await until(() => fake.named('chats').length > reloads, 'the chat list reloaded');
    await panel.getByRole('button', { name: 'Done' }).click();
    await panel.waitFor({ state: 'detached' });
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('scanning where a camera and a detector exist', () => {
  test('in person: a code that is no account id is passed over; the first one is checked as read', async () => {
    const state = { chats: [direct('c-ann', 'ann.chat.example')], history: { 'c-ann': conversation(1) } };
    const looks = [[], [{ rawValue: 'link-abc' }], [{ rawValue: ' gv:c-ann ' }]];
    const { fake, page, view } = await open_chat(state, 'ann', (f) => f.on('verify_qr', { qr: '<svg/>' }).on('verify_scanned', () => true), looks);
    await view.getByRole('button', { name: 'Profile' }).first().click();
    await page.getByRole('button', { name: 'Compare in person' }).click();
    const panel = page.getByRole('region', { name: 'Verify @ann.chat.example in person' });
    await panel.getByText('Or paste the text their code holds.').waitFor();
    await panel.getByRole('button', { name: 'Scan their code' }).click();
    await panel.getByText('@ann.chat.example is verified on this device.').waitFor();
    assert.deepEqual(fake.named('verify_scanned'), [{ chat: 'c-ann', scanned: ' gv:c-ann ' }]);
    assert.deepEqual(await page.evaluate(() => [window.__formats, window.__constraints, window.__stopped > 0]), [['qr_code'], { video: { facingMode: 'environment' } }, true]);
    await page.close();
  });

  test('devices: other codes keep the camera on; the first link code is approved as scanned; a refused camera says so', async () => {
    const state = { chats: [], history: {}, devices: [{ key: 'aa01', name: 'Desktop', this_device: true }] };
    const fake = chat_native(state).on('devices', () => state.devices).on('start_approval', () => null).on('finish_approval', false);
    const page = await browser.page(fake);
    await with_camera(page, [[], [{ rawValue: 'gv:someone' }], [{ rawValue: 'https://x.example' }, { rawValue: 'link-abc' }]]);
    await page.getByRole('button', { name: 'Your devices' }).click();
    const sheet = page.getByRole('dialog', { name: 'Your devices' });
    await sheet.getByRole('button', { name: 'Scan its QR code' }).click();
    await sheet.getByText('Approving the device you scanned').waitFor();
    await sheet.getByText('Adding it, and sending it your settings and history').waitFor();
    assert.deepEqual(fake.named('start_approval'), [{ code: 'link-abc', name: 'New device', scanned: true }]);
    assert.equal(await page.evaluate(() => window.__stopped > 0), true);
    assert.equal(await sheet.locator('video').count(), 0);
    await shot(page, 'dialogs-devices-scanned');
    await sheet.getByRole('button', { name: 'Cancel' }).click();
    await page.evaluate(() => {
      window.__looks = Array.from({ length: 1000 }, () => [{ rawValue: 'gv:not-a-link' }]);
    });
    await sheet.getByRole('button', { name: 'Scan its QR code' }).click();
    await sheet.getByRole('button', { name: 'Stop scanning' }).waitFor();
    await page.waitForTimeout(800); // pacing: many looks pass, none may end the scan
    assert.equal(await sheet.locator('video').count(), 1); // still looking
    await sheet.getByRole('button', { name: 'Stop scanning' }).click();
    await sheet.getByRole('button', { name: 'Scan its QR code' }).waitFor();
    assert.equal(fake.named('start_approval').length, 1);
    await page.close();

    const refused = await browser.page(fake);
    await with_camera(refused, [], 'Permission denied');
    await refused.getByRole('button', { name: 'Your devices' }).click();
    await refused.getByRole('button', { name: 'Scan its QR code' }).click();
    await refused.getByText("Couldn't use the camera: Permission denied").waitFor();
    await refused.close();
  });
});

// A member row of `group_members`.
const member = (i, over = {}) => ({ id: `gv:p${i}`, handle: `p${i}.chat.example`, me: false, admin: false, devices: 1, ...over });

describe('group info', () => {
  function group_state(people, over = {}) {
    return {
      chats: [
        group('c-team', 'Team', { topic: 'knots', group: { admin: true, people, hub: 'other.example', hub_is_mine: false }, ...over }),
        direct('d:gv:ann', 'ann.chat.example'),
        direct('d:gv:bob', 'bob.other.example'),
      ],
      history: { 'c-team': [], 'd:gv:ann': [], 'd:gv:bob': [] },
      members: [member(0, { id: 'gv:me', handle: 'kat.chat.example', me: true, admin: true, devices: 2 }), ...Array.from({ length: people - 1 }, (_, i) => member(i + 1))],
    };
  }
  const with_members = (state) => (f) => f.on('group_members', () => state.members);

  test('24 members offer "Add people", 25 do not; the counts and the admin actions', async () => {
    for (const people of [24, 25]) {
      const state = group_state(people);
      const { page, view } = await open_chat(state, 'Team', with_members(state));
      await view.getByRole('button', { name: 'Group info' }).first().click();
      const sheet = page.getByRole('dialog', { name: 'Group info' });
      await sheet.getByText(`${people} people`).waitFor();
      assert.equal(await sheet.getByRole('button', { name: 'Add people' }).count(), people === 24 ? 1 : 0);
      if (people === 24) {
        const me = sheet.getByRole('listitem').filter({ hasText: 'You' });
        assert.match(await text_of(me), /You ?Admin 2 devices$/);
        const p1 = sheet.getByRole('listitem').filter({ hasText: 'p1.chat.example' });
        assert.match(await text_of(p1), /p1\.chat\.example 1 device Make admin Remove/);
        await shot(page, 'dialogs-group-info');
      }
      await page.close();
    }
  });

  test('name and topic: limits, what Save sends, notes; adding, removing, admins, the hub, leaving', async () => {
    const state = group_state(3);
    const { fake, page, view } = await open_chat(state, 'Team', (f) =>
      with_members(state)(f)
        .on('group_meta', () => null)
        .on('group_add', ({ who }) => {
          if (who !== 'gv:ann') return 'requested';
          state.members = [...state.members, member(9, { id: 'gv:ann', handle: 'ann.chat.example' })];
          return 'added';
        })
        .on('group_remove', () => null)
        .on('group_admin', () => null)
        .on('group_move_hub', () => null)
        .on('group_leave', () => {
          if (fake.named('group_leave').length === 1) throw 'Error: no one to hand admin to';
          return null;
        }),
    );
    await view.getByRole('button', { name: 'Group info' }).first().click();
    const sheet = page.getByRole('dialog', { name: 'Group info' });
    await sheet.getByText('3 people').waitFor();
    const name = sheet.getByRole('textbox', { name: 'Group name' });
    const topic = sheet.getByRole('textbox', { name: 'Topic' });
    assert.equal(await name.getAttribute('maxlength'), '100');
    assert.equal(await topic.getAttribute('maxlength'), '500');
    assert.equal(await name.inputValue(), 'Team');
    await name.fill('x'.repeat(120));
    assert.equal((await name.inputValue()).length, 100);
    await topic.fill('y'.repeat(600));
    assert.equal((await topic.inputValue()).length, 500);
    await name.fill(' Team ');
    await topic.fill('knots');
    assert.equal(await sheet.getByRole('button', { name: 'Save' }).count(), 0);
    await topic.fill('  bends ');
    await sheet.getByRole('button', { name: 'Save' }).click();
    await sheet.getByText('Saved.').waitFor();
    assert.deepEqual(fake.named('group_meta').at(-1), { chat: 'c-team', name: null, topic: 'bends' });

    await sheet.getByRole('button', { name: 'Add people' }).click();
    const adding = sheet.getByRole('region', { name: 'Add people' });
    assert.equal(await adding.getByRole('button', { name: 'Add', exact: true }).count(), 2);
    await adding.locator('.member').filter({ hasText: 'ann' }).getByRole('button', { name: 'Add' }).click();
    await sheet.getByText('Added @ann.chat.example.').waitFor();
    assert.equal(await adding.count(), 0); // the list closed
    await sheet.getByText('4 people').waitFor();
    await sheet.getByRole('button', { name: 'Add people' }).click();
    assert.equal(await adding.getByRole('button', { name: 'Add', exact: true }).count(), 1);
    await adding.getByRole('button', { name: 'Done' }).click();

    const p1 = sheet.getByRole('listitem').filter({ hasText: 'p1.chat.example' });
    await p1.getByRole('button', { name: 'Make admin' }).click();
    await until(() => fake.named('group_admin').length === 1, 'group_admin');
    assert.deepEqual(fake.named('group_admin')[0], { chat: 'c-team', who: 'gv:p1', on: true });
    await p1.getByRole('button', { name: 'Remove', exact: true }).click();
    await sheet.getByText('Removed @p1.chat.example.').waitFor();
    assert.deepEqual(fake.named('group_remove')[0], { chat: 'c-team', who: 'gv:p1' });

    await sheet.getByText("This group's changes go through other.example. If nobody in the group uses that server anymore, move them to yours.").waitFor();
    await sheet.getByRole('button', { name: 'Move to my server' }).click();
    await sheet.getByText('Moved to your server.').waitFor();

    await sheet.getByRole('button', { name: 'Leave group' }).click();
    await sheet.getByText("Leave this group? You stop getting its messages. You're its only admin, so the longest-standing member becomes admin.").waitFor();
    await shot(page, 'dialogs-group-leave');
    await sheet.getByRole('button', { name: 'Leave', exact: true }).click();
    await sheet.getByText('no one to hand admin to').waitFor();
    assert.equal(await sheet.count(), 1);
    await sheet.getByRole('button', { name: 'Leave group' }).click();
    await sheet.getByRole('button', { name: 'Leave', exact: true }).click();
    await sheet.waitFor({ state: 'detached' });

    // Reopened: the fields come from the chat again, the note is gone.
    await view.getByRole('button', { name: 'Group info' }).first().click();
    await sheet.getByText('4 people').waitFor();
    assert.equal(await topic.inputValue(), 'knots');
    assert.equal(await sheet.getByText('Moved to your server.').count(), 0);
    await closes_three_ways(page, 'Group info', () => view.getByRole('button', { name: 'Group info' }).first().click());
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a member who is not an admin asks; re-creating names who was left out', async () => {
    const state = group_state(2, { group: { admin: false, people: 2, hub: 'chat.example', hub_is_mine: true } });
    state.members[0].admin = false;
    state.members[1].admin = true;
    const { fake, page, view } = await open_chat(state, 'Team', (f) =>
      with_members(state)(f).on('group_add', () => 'requested').on('group_recreate', () => ['@p1.chat.example', '@q.other.example']),
    );
    await view.getByRole('button', { name: 'Group info' }).first().click();
    const sheet = page.getByRole('dialog', { name: 'Group info' });
    await sheet.getByText('Only admins add people directly. Anyone else asks, and an admin approves.').waitFor();
    assert.equal(await sheet.getByRole('button', { name: 'Make admin' }).count(), 0);
    assert.equal(await sheet.getByRole('button', { name: 'Move to my server' }).count(), 0);
    await sheet.getByRole('button', { name: 'Add people' }).click();
    await sheet.locator('.member').filter({ hasText: 'bob' }).getByRole('button', { name: 'Ask to add' }).click();
    await sheet.getByText('Asked the admins to add @bob.other.example. You add them once one approves.').waitFor();
    assert.deepEqual(fake.named('group_add')[0], { chat: 'c-team', who: 'gv:bob' });
    await sheet.getByRole('button', { name: 'Re-create group' }).click();
    await sheet.getByText("Re-create this group with the same people? You become its admin. Your contacts are added right away; others need a contact of theirs to add them.").waitFor();
    await sheet.getByRole('button', { name: 'Re-create', exact: true }).click();
    await sheet.getByText("Re-created. @p1.chat.example, @q.other.example aren't your contacts: someone who knows them can add them, and you approve.").waitFor();
    await page.close();
  });

  test('pictures: a large one is shrunk to WebP, a small one goes as it is, other types are refused, removal sends null', async () => {
    const state = group_state(2, { has_avatar: true });
    const { fake, page, view } = await open_chat(state, 'Team', (f) => with_members(state)(f).on('group_picture', () => null));
    await view.getByRole('button', { name: 'Group info' }).first().click();
    const sheet = page.getByRole('dialog', { name: 'Group info' });
    await sheet.getByText('Only members see it. Large pictures are shrunk to fit.').waitFor();
    const input = sheet.locator('input[type=file]');
    assert.equal(await input.getAttribute('accept'), 'image/png,image/jpeg,image/webp,image/gif');
    const big = Buffer.from(png_base64(800, 480, true), 'base64');
    assert.ok(big.length >= 1000000, `${big.length}`);
    await input.setInputFiles({ name: 'big.png', mimeType: 'image/png', buffer: big });
    await sheet.getByText('Picture changed.').waitFor();
    const sent = fake.named('group_picture')[0].picture;
    assert.equal(sent.mime, 'image/webp');
    const bytes = Buffer.from(sent.data, 'base64');
    assert.ok(bytes.length <= 262144, `${bytes.length}`);
    assert.equal(bytes.subarray(8, 12).toString(), 'WEBP');
    const size = await page.evaluate(async (data) => {
      const image = new Image();
      image.src = `data:image/webp;base64,${data}`;
      await image.decode();
      return [image.naturalWidth, image.naturalHeight];
    }, sent.data);
    assert.deepEqual(size, [512, 307]); // the longer side at 512
    const small = Buffer.from(png_base64(64, 64), 'base64');
    await input.setInputFiles({ name: 'small.png', mimeType: 'image/png', buffer: small });
    await until(() => fake.named('group_picture').length === 2, 'the second picture');
    assert.deepEqual(fake.named('group_picture')[1].picture, { mime: 'image/png', data: small.toString('base64') });
    await input.setInputFiles({ name: 'x.svg', mimeType: 'image/svg+xml', buffer: Buffer.from('<svg/>') });
    await sheet.getByText('A group picture is a PNG, JPEG, WebP, or GIF.').waitFor();
    assert.equal(fake.named('group_picture').length, 2);
    await sheet.getByRole('button', { name: 'Remove picture' }).click();
    await sheet.getByText('Picture removed.').waitFor();
    assert.deepEqual(fake.named('group_picture')[2], { chat: 'c-team', picture: null });
    await page.close();
  });

  test('a left group shows only its members', async () => {
    const state = group_state(3, { left: true });
    const { page, view } = await open_chat(state, 'Team', with_members(state));
    await view.getByRole('button', { name: 'Group info' }).first().click();
    const sheet = page.getByRole('dialog', { name: 'Group info' });
    await sheet.getByText('3 people').waitFor();
    for (const label of ['Choose picture', 'Add people', 'Leave group', 'Re-create group', 'Remove', 'Make admin'])
      assert.equal(await sheet.getByRole('button', { name: label, exact: true }).count(), 0, label);
    assert.equal(await sheet.getByRole('textbox').count(), 0);
    await page.close();
  });
});

describe('report', () => {
  const history = () => [
    ...conversation(5),
    { id: 'f1', from: 'gv:peer', from_handle: 'ann.chat.example', ts: NOW - 30, body: 'see this', files: [{ index: 0, name: 'a.png', mime: 'image/png', size: 10 }], reportable: true },
  ].map((m) => (m.outgoing ? m : { ...m, reportable: true }));

  test('from a message: it is ticked, the summary follows the ticks, the files note; sending and the info line', async () => {
    const state = { chats: [direct('c-ann', 'ann.chat.example', { peer: 'gv:peer' })], history: { 'c-ann': history() } };
    const sending = deferred();
    const { fake, page, view } = await open_chat(state, 'ann', (f) => f.on('report', () => sending.promise));
    const row = view.locator('#m-m3');
    await row.hover();
    await row.getByRole('button', { name: 'Report' }).click();
    const sheet = page.getByRole('dialog', { name: 'Report @ann.chat.example' });
    await sheet.getByRole('heading', { name: 'Report @ann' }).waitFor();
    const list = sheet.getByRole('list', { name: 'Messages to include' });
    assert.equal(await list.getByRole('checkbox').count(), 5); // m0, m1, m3, m4, f1
    assert.equal(await list.getByRole('checkbox', { checked: true }).count(), 1);
    await sheet.getByText('Sharing 1 message, with your server only.').waitFor();
    await list.getByRole('listitem').filter({ hasText: 'see this 📎 a.png' }).getByRole('checkbox').check();
    await sheet.getByText('Sharing 2 messages, with your server only. Their files go too: the admin can open those, and only those.').waitFor();
    await sheet.getByRole('checkbox', { name: 'Also send it to their server (chat.example)' }).check();
    await sheet.getByText('Sharing 2 messages, with your server and theirs.', { exact: false }).waitFor();
    const send = sheet.getByRole('button', { name: 'Report' });
    const reason = sheet.getByRole('textbox', { name: "What's wrong?" });
    assert.equal(await reason.getAttribute('maxlength'), '1000');
    assert.equal(await reason.getAttribute('placeholder'), 'Spam, harassment, a threat…');
    await reason.fill('   ');
    assert.equal(await send.isDisabled(), true);
    await reason.fill(' spam ');
    await sheet.getByRole('checkbox', { name: 'Block @ann too' }).check();
    await shot(page, 'dialogs-report');
    await send.click();
    await sheet.getByRole('button', { name: 'Sending' }).waitFor();
    assert.deepEqual(fake.named('report')[0], { chat: 'c-ann', msgs: ['m3', 'f1'], reason: ' spam ', forward: true, block: true, who: null });
    sending.resolve(null);
    await sheet.waitFor({ state: 'detached' });
    await view.getByText('Reported, and blocked.').waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('from the menu: nothing ticked sends the person; a failure stays in the sheet', async () => {
    const state = { chats: [direct('c-ann', 'ann.chat.example', { peer: 'gv:peer' })], history: { 'c-ann': [] } };
    let tries = 0;
    const { fake, page, view } = await open_chat(state, 'ann', (f) =>
      f.on('report', () => {
        tries += 1;
        if (tries === 1) throw 'Error: who are you reporting?';
        return null;
      }),
    );
    const open_ = async () => {
      await view.getByRole('button', { name: 'Chat options' }).click();
      await page.getByRole('menuitem', { name: 'Report' }).click();
    };
    await open_();
    const sheet = page.getByRole('dialog', { name: 'Report @ann.chat.example' });
    await sheet.getByText('No messages from @ann.chat.example on this device. You can still report them, with a reason.').waitFor();
    await sheet.getByText('Sharing no messages, only the reason, with your server only.').waitFor();
    await sheet.getByRole('textbox', { name: "What's wrong?" }).fill('threats');
    await sheet.getByRole('button', { name: 'Report' }).click();
    await sheet.getByText('who are you reporting?').waitFor();
    assert.deepEqual(fake.named('report')[0], { chat: 'c-ann', msgs: [], reason: 'threats', forward: false, block: false, who: 'gv:peer' });
    await sheet.getByRole('button', { name: 'Report' }).click();
    await sheet.waitFor({ state: 'detached' });
    await view.getByText("Reported. Thanks: your server's admin will look at it.").waitFor();
    await open_();
    await closes_three_ways(page, 'Report @ann.chat.example', open_);
    await page.close();
  });
});

describe('devices', () => {
  const DEVICES = [
    { key: 'aa01', name: 'Desktop', this_device: true },
    { key: 'bb02', name: 'Laptop', this_device: false },
  ];

  function devices_native(over = (f) => f) {
    const state = { chats: [], history: {}, devices: [...DEVICES], answer: false };
    const fake = over(
      chat_native(state)
        .on('devices', () => state.devices)
        .on('plugin:dialog|message', () => state.answer)
        .on('remove_device', ({ key }) => {
          state.devices = state.devices.filter((d) => d.key !== key);
          return null;
        }),
    );
    return { state, fake };
  }

  async function open_sheet(fake) {
    const page = await page_for(fake);
    await page.getByRole('button', { name: 'Your devices' }).click();
    const sheet = page.getByRole('dialog', { name: 'Your devices' });
    await sheet.getByText('Laptop').waitFor();
    return { page, sheet };
  }

  test('the list; "Remove" asks the shell\'s OK/Cancel box first', async () => {
    const { state, fake } = devices_native();
    const { page, sheet } = await open_sheet(fake);
    const rows = sheet.getByRole('list', { name: 'Devices' }).getByRole('listitem');
    assert.equal(await rows.count(), 2);
    assert.match(await text_of(rows.nth(0)), /^Desktop This device$/);
    assert.equal(await rows.nth(0).getByRole('button', { name: 'Remove' }).count(), 0);
    assert.equal(await sheet.getByRole('button', { name: /Scan/ }).count(), 0);
    await shot(page, 'dialogs-devices');
    await rows.nth(1).getByRole('button', { name: 'Remove' }).click();
    await until(() => fake.named('plugin:dialog|message').length === 1, 'the question');
    assert.deepEqual(fake.named('plugin:dialog|message')[0], {
      message: 'Remove Laptop? It will be signed out and removed from all your chats.',
      title: 'Lorvane',
      kind: 'warning',
      buttons: 'OkCancel',
    });
    await page.waitForTimeout(100); // pacing: time for a removal that shouldn't come
    assert.equal(fake.named('remove_device').length, 0); // Cancel
    state.answer = true;
    await rows.nth(1).getByRole('button', { name: 'Remove' }).click();
    await until(async () => (await rows.count()) === 1, 'the row gone');
    assert.deepEqual(fake.named('remove_device'), [{ key: 'bb02' }]);
    await page.close();
  });

  test('linking: the code panel, polling to the success line; an empty name is "New device"; errors', async () => {
    let polls = 0;
    const checking = deferred();
    const { fake } = devices_native((f) =>
      f
        .on('start_approval', ({ code }) => {
          if (code === 'link-bad') throw 'a link code is 52 characters';
          return checking.promise;
        })
        .on('finish_approval', () => {
          polls += 1;
          if (polls === 1) throw 'the server is away';
          return polls >= 3;
        }),
    );
    const { page, sheet } = await open_sheet(fake);
    const form = sheet.getByRole('form', { name: 'Link a new device' });
    await form.getByText('Sign in with another device', { exact: true }).waitFor();
    assert.equal(await form.locator('strong').count(), 3);
    const go = form.getByRole('button', { name: 'Continue' });
    const code = form.getByRole('textbox', { name: 'Link code' });
    assert.equal(await code.getAttribute('placeholder'), 'link-…');
    // What works on a desktop: the new device's Copy code, pasted here.
    await form.getByText("The new device's link code").waitFor();
    assert.match(await form.innerText(), /It shows a link code with a Copy code button: copy it there and paste it here\./);
    assert.doesNotMatch(await form.innerText(), /Or enter|[Ss]can/);
    assert.equal(await form.getByRole('textbox', { name: 'Device name' }).getAttribute('placeholder'), 'Name it, like Desktop (optional)');
    await code.fill('   ');
    assert.equal(await go.isDisabled(), true);
    await code.fill('link-bad');
    await go.click();
    await form.getByText('a link code is 52 characters').waitFor();
    await code.fill('link-good');
    await go.click();
    await form.getByRole('button', { name: 'Checking' }).waitFor();
    assert.deepEqual(fake.named('start_approval').at(-1), { code: 'link-good', name: 'New device', scanned: false });
    checking.resolve('K7QD-2MXR');
    const panel = sheet.getByRole('region', { name: 'Enter this code on the new device' });
    await panel.getByText('K7QD-2MXR').waitFor();
    await panel.getByText('Never read it to anyone or paste it into a website:').waitFor();
    await page.evaluate(() => {
      window.__copied = [];
      navigator.clipboard.writeText = async (t) => void window.__copied.push(t);
    });
    await panel.getByRole('button', { name: 'Copy', exact: true }).click();
    await panel.getByRole('button', { name: 'Copied', exact: true }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.__copied), ['K7QD-2MXR']);
    await shot(page, 'dialogs-devices-code');
    await panel.getByText('the server is away').waitFor({ timeout: limit(30000) }); // the first poll failed; polling goes on
    await form.getByText('Added New device. It joins your chats over the next few seconds.').waitFor({ timeout: limit(30000) });
    assert.equal(await code.inputValue(), '');
    assert.equal(await sheet.getByText('the server is away').count(), 0);
    assert.ok(fake.named('devices').length >= 2);
    assert.equal(fake.named('cancel_approval').length, 0);
    await page.close();
  });

  test('closing during an approval cancels it; closing without one sends nothing; three ways to close', async () => {
    const { fake } = devices_native((f) => f.on('start_approval', () => 'AAAA-BBBB').on('finish_approval', false));
    const { page, sheet } = await open_sheet(fake);
    await closes_three_ways(page, 'Your devices', () => page.getByRole('button', { name: 'Your devices' }).click());
    assert.equal(fake.named('cancel_approval').length, 0);
    await page.getByRole('button', { name: 'Your devices' }).click();
    await sheet.getByRole('textbox', { name: 'Link code' }).fill('link-x');
    await sheet.getByRole('textbox', { name: 'Device name' }).fill('  Phone ');
    await sheet.getByRole('button', { name: 'Continue' }).click();
    assert.deepEqual(fake.named('start_approval').at(-1), { code: 'link-x', name: 'Phone', scanned: false });
    await sheet.getByText('AAAA-BBBB').waitFor();
    await sheet.getByRole('button', { name: 'Cancel' }).click();
    await sheet.getByRole('form', { name: 'Link a new device' }).waitFor();
    assert.equal(fake.named('cancel_approval').length, 1);
    await sheet.getByRole('button', { name: 'Continue' }).click();
    await sheet.getByText('AAAA-BBBB').waitFor();
    await page.keyboard.press('Escape');
    await sheet.waitFor({ state: 'detached' });
    assert.equal(fake.named('cancel_approval').length, 2);
    // The "More" menu's entry opens the same sheet.
    await page.getByRole('button', { name: 'More' }).click();
    await page.getByRole('menuitem', { name: 'Link a new device' }).click();
    await sheet.waitFor();
    await page.close();
  });
});

describe('new group', () => {
  // Chat ids as the core makes them for contacts: "d:" and the account id.
  const contacts = (n) => Array.from({ length: n }, (_, i) => direct(`d:gv:p${String(i).padStart(2, '0')}`, `p${String(i).padStart(2, '0')}.${i % 2 ? 'other' : 'chat'}.example`));

  async function open_sheet(state, over = (f) => f) {
    const fake = over(chat_native(state));
    const page = await page_for(fake);
    await page.getByRole('button', { name: 'New group' }).click();
    const sheet = page.getByRole('dialog', { name: 'New group' });
    await sheet.waitFor();
    return { fake, page, sheet };
  }

  test('24 picked make 25 people and no more can be ticked; search; what is sent; the new chat opens', async () => {
    const state = { chats: [...contacts(26), direct('c-req', 'zed.chat.example', { state: 'pending-in' })], history: {} };
    const creating = deferred();
    const { fake, page, sheet } = await open_sheet(state, (f) => f.on('create_group', () => creating.promise));
    const boxes = sheet.getByRole('list', { name: 'Contacts' }).getByRole('checkbox');
    assert.equal(await boxes.count(), 26); // the request isn't a contact
    const go = sheet.getByRole('button', { name: 'Create group' });
    assert.equal(await go.isDisabled(), true);
    await sheet.getByText('Pick at least one contact. A group has up to 25. You can add contacts later; anyone can ask you to add theirs.').waitFor();
    assert.equal(await sheet.getByRole('textbox', { name: 'Group name' }).getAttribute('maxlength'), '100');
    for (let i = 0; i < 24; i += 1) await boxes.nth(i).check();
    await sheet.getByText('25 people, counting you.', { exact: false }).waitFor();
    assert.equal(await boxes.nth(24).isDisabled(), true);
    assert.equal(await boxes.nth(25).isDisabled(), true);
    await shot(page, 'dialogs-new-group-full');
    await boxes.nth(0).uncheck();
    assert.equal(await boxes.nth(24).isDisabled(), false);
    await sheet.getByText('24 people, counting you.', { exact: false }).waitFor();
    // A pick hidden by the search still counts.
    const search = sheet.getByRole('searchbox', { name: 'Search contacts' });
    await search.fill(' @P25.OTHER ');
    assert.equal(await boxes.count(), 1);
    await boxes.first().check();
    await search.fill('');
    await sheet.getByRole('textbox', { name: 'Group name' }).fill('   ');
    await go.click();
    await sheet.getByRole('button', { name: 'Creating' }).waitFor();
    const sent = fake.named('create_group')[0];
    assert.equal(sent.name, '');
    assert.equal(sent.members.length, 24);
    assert.equal(sent.members[0], 'gv:p01');
    assert.equal(sent.members.at(-1), 'gv:p25');
    state.chats = [...state.chats, group('c-new', 'Group chat')];
    state.history['c-new'] = [];
    creating.resolve('c-new');
    await sheet.waitFor({ state: 'detached' });
    await page.getByRole('region', { name: 'Group chat' }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the core refusing shows its text; without contacts there is only the hint; three ways to close', async () => {
    const state = { chats: contacts(2), history: {} };
    const { page, sheet } = await open_sheet(state, (f) =>
      f.on('create_group', () => {
        throw 'a group name is at most 100 characters';
      }),
    );
    await sheet.getByRole('list', { name: 'Contacts' }).getByRole('checkbox').first().check();
    await sheet.getByRole('textbox', { name: 'Group name' }).fill('Ropes');
    await sheet.getByRole('button', { name: 'Create group' }).click();
    await sheet.getByRole('alert').getByText('a group name is at most 100 characters').waitFor();
    await closes_three_ways(page, 'New group', () => page.getByRole('button', { name: 'New group' }).click());
    await page.close();

    const empty = await open_sheet({ chats: [], history: {} });
    await empty.sheet.getByText('Groups are made from your contacts. Add someone first.').waitFor();
    assert.equal(await empty.sheet.getByRole('searchbox').count(), 0);
    assert.equal(await empty.sheet.getByRole('button', { name: 'Create group' }).isDisabled(), true);
    await shot(empty.page, 'dialogs-new-group-empty');
    await empty.page.close();
  });
});
