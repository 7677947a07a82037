// The call screen in Chromium against the fake bridge: the incoming card and
// the call-waiting notice, the call bar's head, people and buttons with
// their busy labels, the failure alert, per-person volume, the sounds as an
// audio context of the test's own hears them, and the audio device panel.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Failure, deferred, open_browser, shot } from '../support/browser.mjs';
import { NOW, chat_native, direct, emit, group, until } from '../support/chat-fixture.mjs';

let browser;
before(async () => {
  browser = await open_browser();
  // Every oscillator the page starts, by frequency.
  await browser.context.addInitScript(() => {
    window.__tones = [];
    const param = () => ({ setValueAtTime() {}, linearRampToValueAtTime() {}, exponentialRampToValueAtTime() {} });
    window.AudioContext = class {
      constructor() {
        this.state = 'running';
        this.destination = {};
      }
      get currentTime() {
        return performance.now() / 1000;
      }
      resume() {
        return Promise.resolve();
      }
      createGain() {
        return { gain: param(), connect() {} };
      }
      createOscillator() {
        let f = 0;
        return {
          frequency: { ...param(), setValueAtTime: (v) => (f = v) },
          connect() {},
          start: () => window.__tones.push(f),
          stop() {},
        };
      }
    };
  });
});
after(async () => {
  await browser?.close();
});

const ANN = 'ann.chat.example';
const BOB = 'bob.other.example';

function fixture(call_view) {
  const state = {
    chats: [
      direct('d:ann', ANN, { nickname: 'Annie', last: { ts: NOW - 60, body: 'hi', from_handle: ANN } }),
      direct('d:bob', BOB, { profile_name: 'Bob' }),
      group('g:team', 'Team'),
    ],
    history: { 'd:ann': [], 'd:bob': [], 'g:team': [] },
    call_view,
  };
  return { state, fake: chat_native(state) };
}

const view = (call, rings = []) => ({ call, rings, ongoing: [] });
const now_s = () => Math.floor(Date.now() / 1000);
const a_call = (over = {}) => ({
  call: 'c1',
  chat: 'g:team',
  direct: false,
  outgoing: true,
  state: 'active',
  connected_at: now_s() - 3725,
  muted: false,
  people: [ANN, BOB],
  reconnecting: [],
  muted_people: [],
  ...over,
});
const tones = (page) => page.evaluate(() => window.__tones.slice());
// The timer's text in seconds: m:ss or h:mm:ss.
const timer_seconds = (text) => text.split(':').reduce((s, part) => s * 60 + Number(part), 0);
// A shown duration counts from `connected_at`: at least `least` seconds, at most the time since then.
function assert_since(text, connected_at, least) {
  const shown = timer_seconds(text);
  assert.ok(shown >= least && shown <= Date.now() / 1000 - connected_at, `${text} for a call connected ${Date.now() / 1000 - connected_at} s ago`);
}
const bar = (page) => page.getByRole('region', { name: 'Call' });

describe('call screen', () => {
  test('a ring alone: the card, its ringing melody, Answer with its busy label and the bar after it', async () => {
    const { state, fake } = fixture(view(null, [{ chat: 'd:ann', call: 'c9', from: ANN, ts: NOW }]));
    const answered = deferred();
    let connected_at = null;
    fake.on('call_answer', async () => {
      await answered.promise;
      connected_at = now_s() - 65;
      state.call_view = view(a_call({ call: 'c9', chat: 'd:ann', direct: true, outgoing: false, people: [ANN], connected_at }));
      return state.call_view;
    });
    const page = await browser.page(fake);
    const card = page.getByRole('dialog', { name: 'Incoming call' });
    await card.waitFor();
    assert.equal(await card.locator('.who').innerText(), 'Annie\nIncoming call\n@ann.chat.example');
    assert.deepEqual(await card.getByRole('button').allInnerTexts(), ['Answer', 'Decline']);
    await until(async () => (await tones(page)).length >= 15, 'the ringing melody');
    assert.deepEqual((await tones(page)).filter((_, i) => i % 3 === 0).slice(0, 5), [659.25, 783.99, 1046.5, 783.99, 1046.5]);
    await shot(page, 'call-01-incoming');
    await card.getByRole('button', { name: 'Answer' }).click();
    await card.getByRole('button', { name: 'Answering' }).waitFor();
    assert.equal(await card.getByRole('button', { name: 'Decline' }).isDisabled(), true);
    answered.resolve();
    await bar(page).waitFor();
    assert.deepEqual(fake.named('call_answer'), [{ chat: 'd:ann' }]);
    assert.equal(await card.count(), 0);
    const head = await bar(page).innerText();
    assert.match(head, /Call\s+Annie\s+\d+:\d\d/);
    assert_since(/Call\s+Annie\s+(\d+:\d\d)/.exec(head)[1], connected_at, 65);
    // The encryption line needs 42 rem of bar, the buttons' texts 28 rem.
    const enc = bar(page).getByText('SFrame + MLS · direct allowed');
    assert.equal(await enc.isVisible(), false);
    await page.setViewportSize({ width: 1400, height: 680 });
    await enc.waitFor();
    assert.equal(await enc.getAttribute('title'), "Calls are encrypted with SFrame, keyed from the chat's MLS group");
    await page.setViewportSize({ width: 760, height: 680 });
    assert.equal(await bar(page).getByText('Hang up').isVisible(), false);
    assert.equal(await bar(page).getByRole('button', { name: 'Hang up' }).count(), 1);
    await page.setViewportSize({ width: 1000, height: 680 });
    assert.match(head, /1 of 10|2 of 10/);
    const heard = (await tones(page)).length;
    await new Promise((r) => setTimeout(r, 2600)); // pacing: past a ring's repeat, none may come
    assert.equal((await tones(page)).length, heard, 'the ringing stopped with the ring');
    await shot(page, 'call-02-answered');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('with do-not-disturb on a group ring shows the card in silence; Decline answers the view', async () => {
    const { state, fake } = fixture(view(null, [{ chat: 'g:team', call: 'c3', from: BOB, ts: NOW }]));
    state.dnd = true;
    fake.on('call_decline', () => {
      state.call_view = view(null);
      return state.call_view;
    });
    const page = await browser.page(fake);
    const card = page.getByRole('dialog', { name: 'Incoming call' });
    await card.getByText('@bob.other.example · calling Team').waitFor();
    await card.getByText('Bob', { exact: true }).waitFor();
    await new Promise((r) => setTimeout(r, 500)); // pacing: time for a ring that shouldn't come
    assert.deepEqual(await tones(page), []);
    await card.getByRole('button', { name: 'Decline' }).click();
    await until(async () => (await card.count()) === 0, 'the card to go');
    assert.deepEqual(fake.named('call_decline'), [{ chat: 'g:team' }]);
    await page.close();
  });

  test('the bar: timer, people and their states, speaking outline, Leave call becoming Hang up, the count', async () => {
    const { state, fake } = fixture(view(a_call({ muted_people: [BOB], reconnecting: [] })));
    const { connected_at } = state.call_view.call;
    let levels = { me: true, people: [ANN], latency: { [ANN]: 120, [BOB]: 320 } };
    fake.on('call_levels', () => levels);
    const page = await browser.page(fake);
    await page.evaluate(() => localStorage.setItem('lorvane.prefs', JSON.stringify({ nerds: true, volumes: { 'bob.other.example': 1.5 } })));
    await page.reload();
    await bar(page).waitFor();
    const timer = bar(page).getByRole('timer');
    await timer.getByText(/^1:\d\d:\d\d$/).waitFor();
    const first = await timer.innerText();
    assert_since(first, connected_at, 3725);
    await until(async () => (await timer.innerText()) !== first, 'the timer to tick');
    assert_since(await timer.innerText(), connected_at, timer_seconds(first) + 1);
    const tiles = bar(page).getByRole('listitem').locator('.who');
    await until(async () => (await tiles.nth(0).innerText()).includes('Speaking'), 'the own tile speaking');
    assert.equal(await tiles.nth(1).innerText(), 'Annie\nConnected · 120 ms');
    assert.equal(await tiles.nth(2).innerText(), 'Bob\nMuted · 150% · 320 ms');
    assert.equal(await bar(page).getByRole('listitem').nth(2).getAttribute('title'), "Right-click for Bob's volume");
    const outlined = () => page.$$eval('.pic', (els) => els.map((e) => getComputedStyle(e).outlineColor));
    await until(async () => (await outlined())[1] === 'rgb(74, 222, 128)', "Ann's outline");
    assert.equal((await outlined())[0], 'rgb(74, 222, 128)');
    assert.equal((await outlined())[2], 'rgba(0, 0, 0, 0)');
    assert.match(await bar(page).innerText(), /3 of 10/);
    assert.equal(await bar(page).getByRole('button', { name: 'Leave call' }).count(), 1);
    assert.ok(fake.named('call_levels').length >= 2, 'levels asked again after each reply');
    assert.deepEqual(fake.named('call_volume'), [{ handle: BOB, gain: 1.5 }]);
    await shot(page, 'call-03-bar');
    // One leaves, another reconnects: one other person left, "Hang up".
    state.call_view = view(a_call({ people: [ANN], reconnecting: [ANN] }));
    levels = { me: false, people: [], latency: {} };
    await emit(page, 'lorvane://updates', [{ kind: 'call', chat: 'g:team', state: 'changed' }]);
    await bar(page).getByRole('button', { name: 'Hang up' }).waitFor();
    await until(async () => (await tiles.nth(1).innerText()) === 'Annie\nReconnecting…', 'reconnecting');
    assert.match(await tiles.nth(0).innerText(), /Mic on/);
    assert.match(await bar(page).innerText(), /2 of 10/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('nobody yet: the called person dimmed in a direct call, "Nobody else is here yet" in a connecting group call', async () => {
    const { state, fake } = fixture(view(a_call({ chat: 'd:bob', direct: true, state: 'calling', people: [], connected_at: null })));
    const page = await browser.page(fake);
    await bar(page).getByText(/ringing/).waitFor();
    const tile = bar(page).getByRole('listitem', { name: 'Bob' });
    assert.equal(await tile.locator('.who').innerText(), 'Bob\n@bob.other.example');
    assert.equal(await tile.evaluate((e) => getComputedStyle(e).opacity), '0.5');
    assert.match(await bar(page).innerText(), /1 of 10/);
    await until(async () => (await tones(page)).includes(400), 'the ringback');
    assert.deepEqual((await tones(page)).slice(0, 4), [400, 450, 400, 450]);
    await shot(page, 'call-04-ringing');
    state.call_view = view(a_call({ state: 'connecting', people: [], connected_at: null }));
    await emit(page, 'lorvane://updates', [{ kind: 'call', chat: 'g:team', state: 'changed' }]);
    await bar(page).getByText('Nobody else is here yet').waitFor();
    await bar(page).getByText(/connecting/).waitFor();
    assert.match(await bar(page).innerText(), /1 of 10/);
    await page.close();
  });

  test('mute: the command, its sound, Unmute pressed; a failed hang-up shows the alert without "Error: "', async () => {
    const { state, fake } = fixture(view(a_call({ people: [ANN] })));
    fake.on('call_mute', ({ on }) => {
      state.call_view = view(a_call({ people: [ANN], muted: on }));
      return state.call_view;
    });
    const failing = deferred();
    fake.on('call_hangup', async () => {
      await failing.promise;
      throw 'Error: the call is gone';
    });
    const page = await browser.page(fake);
    await bar(page).waitFor();
    await bar(page).getByRole('button', { name: 'Mute' }).click();
    const unmute = bar(page).getByRole('button', { name: 'Unmute' });
    await unmute.waitFor();
    assert.equal(await unmute.getAttribute('aria-pressed'), 'true');
    assert.deepEqual(fake.named('call_mute'), [{ on: true }]);
    await until(async () => (await tones(page)).includes(587.33), 'the muting sound');
    assert.deepEqual((await tones(page)).filter((_, i) => i % 3 === 0), [880, 587.33]);
    assert.equal(await bar(page).getByRole('listitem', { name: 'You' }).locator('.who').innerText(), 'You\nMuted');
    await bar(page).getByRole('button', { name: 'Hang up' }).click();
    await bar(page).getByRole('button', { name: 'Hanging up' }).waitFor();
    failing.resolve();
    const alert = page.getByRole('alert').filter({ hasText: 'the call is gone' });
    await alert.waitFor();
    assert.equal(await alert.locator('p').innerText(), 'the call is gone');
    assert.ok((await alert.boundingBox()).width <= 360);
    await shot(page, 'call-05-failed');
    await alert.getByRole('button', { name: 'Dismiss' }).click();
    assert.equal(await alert.count(), 0);
    await bar(page).waitFor();
    await page.close();
  });

  test('a ring during a call: the call-waiting notice with its soft tone; End and answer', async () => {
    const ring = { chat: 'd:bob', call: 'c2', from: BOB, ts: NOW };
    const { state, fake } = fixture(view(a_call({ people: [ANN] }), [ring]));
    fake.on('call_answer', () => {
      state.call_view = view(a_call({ call: 'c2', chat: 'd:bob', direct: true, people: [BOB] }));
      return state.call_view;
    });
    const page = await browser.page(fake);
    const waiting = page.getByRole('alertdialog', { name: 'Call waiting' });
    await waiting.waitFor();
    assert.equal(await waiting.locator('p').innerText(), "@bob.other.example is calling. Answering ends the call you're in. Callers aren't told you're busy.");
    assert.deepEqual(await waiting.getByRole('button').allInnerTexts(), ['End and answer', 'Decline']);
    assert.equal(await page.getByRole('dialog', { name: 'Incoming call' }).count(), 0);
    await until(async () => (await tones(page)).length >= 3, 'the soft tone');
    assert.deepEqual(await tones(page), [783.99, 1567.98, 3135.96]);
    await shot(page, 'call-06-waiting');
    await waiting.getByRole('button', { name: 'End and answer' }).click();
    await until(async () => (await waiting.count()) === 0, 'the notice to go');
    assert.deepEqual(fake.named('call_answer'), [{ chat: 'd:bob' }]);
    await bar(page).getByRole('listitem', { name: 'Bob' }).waitFor();
    await page.close();
  });

  test('per-person volume: the popover at the pointer, 105 % stored and sent, Reset removes it, Escape and leaving close it', async () => {
    const { state, fake } = fixture(view(a_call()));
    const page = await browser.page(fake);
    await page.evaluate(() => localStorage.removeItem('lorvane.prefs'));
    await page.reload();
    const bob = bar(page).getByRole('listitem', { name: 'Bob' });
    await bob.waitFor();
    await bob.click({ button: 'right' });
    const pop = page.getByRole('dialog', { name: 'Volume of Bob' });
    await pop.waitFor();
    assert.match(await pop.innerText(), /Bob\s+100%\s+Only you hear the change\.\s+Reset/);
    assert.equal(await pop.getByRole('button', { name: 'Reset' }).isDisabled(), true);
    const box = await pop.boundingBox();
    assert.ok(box.width === 260 && box.x + box.width <= 1000 - 8 && box.y + box.height <= 680 - 8, JSON.stringify(box));
    await pop.getByRole('slider', { name: 'Volume' }).fill('105');
    await pop.getByText('105%').waitFor();
    assert.deepEqual(fake.named('call_volume').at(-1), { handle: BOB, gain: 1.05 });
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('lorvane.prefs')).volumes), { [BOB]: 1.05 });
    assert.match(await bob.innerText(), /Connected · 105%/);
    await shot(page, 'call-07-volume');
    await pop.getByRole('button', { name: 'Reset' }).click();
    assert.deepEqual(fake.named('call_volume').at(-1), { handle: BOB, gain: 1 });
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('lorvane.prefs')).volumes), {});
    await page.keyboard.press('Escape');
    assert.equal(await pop.count(), 0);
    // A right-click near the corner keeps it inside; Bob leaving closes it.
    await bob.click({ button: 'right' });
    await pop.waitFor();
    await page.locator('body').click({ position: { x: 600, y: 400 } });
    assert.equal(await pop.count(), 0);
    await bob.click({ button: 'right' });
    await pop.waitFor();
    state.call_view = view(a_call({ people: [ANN] }));
    await emit(page, 'lorvane://updates', [{ kind: 'call', chat: 'g:team', state: 'changed' }]);
    await until(async () => (await pop.count()) === 0, 'the popover to go with Bob');
    await page.close();
  });
});

describe('audio device panel', () => {
  const DEVICES = {
    inputs: [
      { id: 'WAV: mic.wav', name: 'mic.wav', default: true },
      { id: 'USB: headset', name: 'Headset', default: false },
    ],
    outputs: [{ id: 'WAV: out.wav', name: 'out.wav', default: true }],
  };

  async function panel_page(fake, prefs = {}) {
    const page = await browser.context.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e));
    await page.exposeFunction('__lorvane_fake', (cmd, args) => fake.answer(cmd, args));
    await page.addInitScript({ path: new URL('../support/fake-bridge.js', import.meta.url).pathname });
    await page.addInitScript((p) => localStorage.setItem('lorvane.prefs', JSON.stringify(p)), prefs);
    await page.goto(new URL('tests/pages/audio.html', browser.site.url).href);
    return page;
  }

  test('choices, a missing microphone, the meter moving and emptied, the speaker test', async () => {
    let level = 0.8;
    const test_done = deferred();
    const fake = chat_native({})
      .on('audio_devices', DEVICES)
      .on('audio_meter', () => level)
      .on('audio_test', async () => {
        await test_done.promise;
        return null;
      });
    const page = await panel_page(fake, { mic: 'USB: gone', speaker: '' });
    const mic = page.getByRole('combobox', { name: 'Microphone' });
    await until(async () => (await mic.locator('option').count()) === 4, 'the devices');
    assert.deepEqual(await mic.locator('option').allInnerTexts(), ['System default (mic.wav)', 'mic.wav', 'Headset', 'USB: gone (not connected)']);
    assert.equal(await mic.inputValue(), 'USB: gone');
    await page.getByText('Calls use the system default until the one you picked is connected again.').waitFor();
    const meter = page.getByRole('meter', { name: 'Microphone level' });
    await until(async () => Number(await meter.getAttribute('aria-valuenow')) === 80, 'the meter at 80');
    assert.deepEqual(fake.named('audio_meter').at(-1), { input: 'USB: gone' });
    await page.getByText('Say something: the bar moves while you talk', { exact: false }).waitFor();
    await shot(page, 'audio-01-panel');
    await mic.selectOption('');
    assert.deepEqual(fake.named('audio_choose').at(-1), { input: '', output: '' });
    assert.equal(await page.getByText('Calls use the system default until').count(), 0);
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('lorvane.prefs'))).mic, '');
    await until(async () => fake.named('audio_meter').at(-1)?.input === '', 'the meter on the new choice');
    level = 0;
    await until(async () => Number(await meter.getAttribute('aria-valuenow')) === 0, 'the meter falling');
    const test_button = page.getByRole('button', { name: 'Test speaker' });
    await test_button.click();
    await page.getByRole('button', { name: 'Testing speaker' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Testing speaker' }).isDisabled(), true);
    assert.deepEqual(fake.named('audio_test'), [{ output: '' }]);
    test_done.resolve();
    await test_button.waitFor();
    level = 0.5;
    await until(async () => Number(await meter.getAttribute('aria-valuenow')) === 50, 'the meter rising');
    await page.getByRole('checkbox', { name: 'Settings open' }).uncheck();
    assert.equal(await meter.getAttribute('aria-valuenow'), '0');
    const asked = fake.named('audio_meter').length;
    await new Promise((r) => setTimeout(r, 300)); // pacing: past a poll's interval, none may come
    assert.equal(fake.named('audio_meter').length, asked, 'no meter while the settings are closed');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('failures: the device list and the test in red, the meter error in place and slowed to 3 s', async () => {
    const fake = chat_native({})
      .on('audio_devices', () => {
        throw 'Error: no sound system';
      })
      .on('audio_meter', () => {
        throw 'the microphone is busy';
      })
      .on('audio_test', () => {
        throw 'no speaker';
      });
    const page = await panel_page(fake);
    await page.getByRole('alert').getByText('no sound system', { exact: true }).waitFor();
    await page.getByText('the microphone is busy').waitFor();
    assert.equal(await page.getByText('Say something').count(), 0);
    await new Promise((r) => setTimeout(r, 1000)); // pacing: a failed meter is not asked again
    assert.equal(fake.named('audio_meter').length, 1);
    await page.getByRole('button', { name: 'Test speaker' }).click();
    await page.getByRole('alert').getByText('no speaker', { exact: true }).waitFor();
    await shot(page, 'audio-02-failures');
    await page.close();
  });
});

describe('calls without a relay', () => {
  test('the no-relay failure is shown whole and leads to Settings, Calls, "Allow direct connections"; the section says there is no relay', async () => {
    const { fake } = fixture(view(null));
    fake
      .on('call_start', () => {
        throw new Failure(
          'your homeserver has no call relay, and direct connections are off (they show your IP address to the other side)',
          { kind: 'call.no-relay' },
        );
      })
      .on('call_settings', () => ({ direct: false, relay: false }));
    const page = await browser.page(fake);
    await page.setViewportSize({ width: 760, height: 680 });
    await page.getByRole('list', { name: 'Chats' }).getByText('Annie').click();
    await page.getByRole('button', { name: 'Call', exact: true }).click();
    const status = page.getByRole('status').filter({ hasText: 'no relay for calls' });
    await status.waitFor();
    const line = status.locator('.danger');
    // Nothing of it is cut off, whatever the window's width.
    assert.ok(await line.evaluate((el) => el.scrollWidth <= el.clientWidth + 1), 'the whole error shows');
    assert.match(await line.innerText(), /Allow direct connections in Settings, Calls/);
    await shot(page, 'call-no-relay');
    await status.getByRole('button', { name: 'Call settings' }).click();
    const screen = page.getByRole('dialog', { name: 'Settings' });
    await screen.waitFor();
    const box = screen.getByRole('checkbox', { name: /^Allow direct connections/ });
    await until(async () => box.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= innerHeight;
    }), 'the setting in view');
    const calls = screen.locator('#s-calls');
    assert.match(await calls.innerText(), /Your server has no relay for calls/);
    assert.doesNotMatch(await calls.innerText(), /Calls go through your server's relay/);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the count names what it counts', async () => {
    const { fake } = fixture(view({ ...a_call(), people: [ANN] }));
    const page = await browser.page(fake);
    const count = bar(page).getByText('2 of 10 people');
    await count.waitFor();
    assert.equal(await count.getAttribute('title'), 'A call holds up to 10 people');
    await page.close();
  });
});
