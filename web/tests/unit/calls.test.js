import { describe, expect, test, vi } from 'vitest';
import {
  call_status,
  device_options,
  format_call_duration,
  hangup_label,
  latency_mark,
  levels_of,
  meter_step,
  meter_width,
  mute_sounds,
  own_status,
  person_shown_name,
  person_status,
  popover_at,
  repeat_after_reply,
  same_levels,
  set_volume_in,
} from '../../src/screens/calls/call_rules.js';
import { create_sound_player } from '../../src/screens/calls/call_sounds.js';

describe('format_call_duration', () => {
  test.each([
    [0, '0:00'],
    [5, '0:05'],
    [59, '0:59'],
    [65, '1:05'],
    [600, '10:00'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [36000 + 61, '10:01:01'],
    [-4, '0:00'],
    [12.9, '0:12'],
    [undefined, '0:00'],
  ])('%j seconds', (s, want) => expect(format_call_duration(s)).toBe(want));
});

describe('call status and labels', () => {
  test.each([
    [{ state: 'calling' }, 100, { text: 'ringing', busy: true, active: false }],
    [{ state: 'connecting', connected_at: null }, 100, { text: 'connecting', busy: true, active: false }],
    [{ state: 'active', connected_at: 1000 }, 1065, { text: '1:05', busy: false, active: true }],
    [{ state: 'active', connected_at: null }, 1065, { text: '0:00', busy: false, active: true }],
  ])('status of %j at %j', (call, now, want) => expect(call_status(call, now)).toEqual(want));

  test.each([
    [{ direct: true, people: ['a', 'b'] }, 'Hang up'],
    [{ direct: false, people: ['a', 'b'] }, 'Leave call'],
    [{ direct: false, people: ['a'] }, 'Hang up'],
    [{ direct: false, people: [] }, 'Hang up'],
  ])('hang-up button of %j', (call, want) => expect(hangup_label(call)).toBe(want));

  const call = { state: 'active', people: ['a', 'b', 'c'], reconnecting: ['a'], muted_people: ['a', 'b'] };
  test.each([
    ['a', call, { text: 'Reconnecting…', tone: 'away' }],
    ['b', call, { text: 'Muted', tone: 'danger' }],
    ['c', call, { text: 'Connected', tone: 'ok' }],
    ['c', { ...call, state: 'connecting' }, { text: 'Joining', tone: '' }],
  ])('status of %s', (h, c, want) => expect(person_status(h, c)).toEqual(want));

  test.each([
    [{ muted: true }, { me: true }, 'Muted'],
    [{ muted: false }, { me: true }, 'Speaking'],
    [{ muted: false }, { me: false }, 'Mic on'],
  ])('own tile %j %j', (c, levels, want) => expect(own_status(c, levels).text).toBe(want));

  test.each([
    [149, true, { text: ' · 149 ms', tone: 'ok' }],
    [150, true, { text: ' · 150 ms', tone: 'away' }],
    [299, true, { text: ' · 299 ms', tone: 'away' }],
    [300, true, { text: ' · 300 ms', tone: 'danger' }],
    [80, false, null],
    [undefined, true, null],
  ])('latency %j with nerds %j', (ms, nerds, want) => expect(latency_mark(ms, nerds)).toEqual(want));

  test('names come from the direct chat with the handle', () => {
    const chats = [
      { kind: 'direct', handle: 'ann.a.test', nickname: 'Annie', profile_name: 'Ann' },
      { kind: 'direct', handle: 'ben.b.test', profile_name: 'Ben B' },
      { kind: 'group', handle: 'cy.c.test', title: 'Cy group', nickname: 'wrong' },
    ];
    expect(['ann.a.test', 'ben.b.test', 'cy.c.test', 'dan'].map((h) => person_shown_name(h, chats))).toEqual(['Annie', 'Ben B', 'cy', 'dan']);
  });
});

describe('the volume rule', () => {
  test.each([
    [1, {}, 1],
    [1.004, {}, 1],
    [0.996, {}, 1],
    [1.05, { p: 1.05 }, 1.05],
    [0.333, { p: 0.33 }, 0.33],
    [2.5, { p: 2 }, 2],
    [-1, { p: 0 }, 0],
    [0, { p: 0 }, 0],
    ['x', { p: 0 }, 0],
  ])('gain %j stores %j', (gain, want, holds) => {
    const volumes = { p: 0.5, other: 1.5 };
    expect(set_volume_in(volumes, 'p', gain)).toBe(holds);
    expect(volumes).toEqual({ other: 1.5, ...want });
  });
  test('the slider in percent: 100 % removes the entry, 105 % stores 1.05', () => {
    const volumes = {};
    set_volume_in(volumes, 'ann', 105 / 100);
    expect(volumes).toEqual({ ann: 1.05 });
    set_volume_in(volumes, 'ann', 100 / 100);
    expect(volumes).toEqual({});
  });
});

describe('the meter', () => {
  test.each([
    [0, 1, 0.5],
    [0.5, 1, 0.75],
    [1, 0, 0.85],
    [0.1, 0, 0.085],
    [0.005, 0, 0],
    [0.0058, 0, 0],
    [0, 0.008, 0],
    [0, 0.02, 0.01],
    [0.3, 0.3, 0.3],
    [0, 7, 0.5],
  ])('from %j towards %j: %j', (shown, target, want) => expect(meter_step(shown, target)).toBeCloseTo(want, 10));
  test('a held level settles on the target and falls to nothing', () => {
    let level = 0;
    for (let i = 0; i < 30; i += 1) level = meter_step(level, 0.8);
    expect(meter_width(level)).toBe(80);
    let frames = 0;
    while (level > 0) {
      level = meter_step(level, 0);
      frames += 1;
    }
    expect(frames).toBeGreaterThan(20);
    expect(frames).toBeLessThan(40);
  });
});

describe('the popover placement', () => {
  test.each([
    [[100, 100, 1000, 680], { left: 100, top: 100 }],
    [[990, 670, 1000, 680], { left: 732, top: 540 }],
    [[732, 540, 1000, 680], { left: 732, top: 540 }],
    [[733, 541, 1000, 680], { left: 732, top: 540 }],
    [[0, 0, 1000, 680], { left: 8, top: 8 }],
    [[50, 50, 200, 100], { left: 8, top: 8 }],
  ])('%j', ([x, y, w, h], want) => expect(popover_at(x, y, w, h)).toEqual(want));
});

describe('mute sounds', () => {
  const view = (over) => ({ call: { call: 'c1', muted: false, people: ['a', 'b'], muted_people: [], ...over }, rings: [] });
  test.each([
    ['own mute', view({}), view({ muted: true }), [{ muting: true, gain: 0.09 }]],
    ['own unmute', view({ muted: true }), view({}), [{ muting: false, gain: 0.09 }]],
    ['another call', view({}), { call: { call: 'c2', muted: true, people: [] } }, []],
    ['no call before', { call: null }, view({ muted: true }), []],
    ['someone mutes', view({}), view({ muted_people: ['a'] }), [{ muting: true, gain: 0.05 }]],
    ['someone unmutes', view({ muted_people: ['a'] }), view({}), [{ muting: false, gain: 0.05 }]],
    ['muting wins', view({ muted_people: ['a'] }), view({ muted_people: ['b'] }), [{ muting: true, gain: 0.05 }]],
    ['a newcomer muted', view({}), view({ people: ['a', 'b', 'c'], muted_people: ['c'] }), []],
    ['a muted one leaves', view({ muted_people: ['a'] }), view({ people: ['b'] }), []],
    ['both', view({}), view({ muted: true, muted_people: ['b'] }), [{ muting: true, gain: 0.09 }, { muting: true, gain: 0.05 }]],
  ])('%s', (_name, a, b, want) => expect(mute_sounds(a, b)).toEqual(want));
});

describe('device options', () => {
  const list = [
    { id: 'hw:1', name: 'USB mic', default: false },
    { id: 'hw:0', name: 'Built-in', default: true },
  ];
  test.each([
    [list, '', ['System default (Built-in)', 'USB mic', 'Built-in'], false],
    [list, 'hw:1', ['System default (Built-in)', 'USB mic', 'Built-in'], false],
    [list, 'hw:9', ['System default (Built-in)', 'USB mic', 'Built-in', 'hw:9 (not connected)'], true],
    [[{ id: 'x', name: 'X' }], '', ['System default', 'X'], false],
    [null, 'gone', ['System default', 'gone (not connected)'], true],
  ])('%#', (devices, chosen, labels, missing) => {
    const got = device_options(devices, chosen);
    expect(got.options.map((o) => o.label)).toEqual(labels);
    expect(got.options[0].value).toBe('');
    expect(got.missing).toBe(missing);
  });
});

describe('levels replies', () => {
  test.each([
    [null, true, null],
    ['x', true, null],
    [{}, true, { me: false, people: [], latency: {} }],
    [{ me: 1, people: ['a', 2, 'b'], latency: 'x' }, true, { me: false, people: ['a', 'b'], latency: {} }],
    [{ me: true, people: ['a'], latency: { a: 119.6, b: 'slow', c: Infinity } }, true, { me: true, people: ['a'], latency: { a: 120 } }],
    [{ me: true, people: ['a'], latency: { a: 119.6 } }, false, { me: true, people: ['a'], latency: {} }],
  ])('%j, round trips shown: %s', (reply, nerds, want) => expect(levels_of(reply, nerds)).toEqual(want));
  const kept = (me, people, latency = {}) => ({ me, people, latency });
  test.each([
    [kept(true, ['a']), kept(true, ['a']), true],
    [kept(true, ['a'], { a: 40 }), kept(true, ['a'], { a: 40 }), true],
    [kept(true, ['a']), kept(false, ['a']), false],
    [kept(true, ['a']), kept(true, ['a', 'b']), false],
    [kept(true, ['a', 'b']), kept(true, ['b', 'a']), false],
    [kept(true, ['a'], { a: 40 }), kept(true, ['a'], { a: 41 }), false],
    [kept(true, ['a'], { a: 40 }), kept(true, ['a'], { b: 40 }), false],
    [kept(true, ['a'], { a: 40 }), kept(true, ['a']), false],
  ])('%j and %j: %s', (a, b, want) => {
    expect(same_levels(a, b)).toBe(want);
    expect(same_levels(b, a)).toBe(want);
  });
});

describe('repeat_after_reply', () => {
  test('asks again 150 ms after a reply, 3 s after a failure, never after the stop', async () => {
    vi.useFakeTimers();
    const asked = [];
    let fail = false;
    const seen = [];
    const stop = repeat_after_reply({
      ask: async () => {
        asked.push(Date.now());
        if (fail) throw new Error('no mic');
        return asked.length;
      },
      on_reply: (v) => seen.push(v),
      on_failure: (e) => seen.push(e.message),
      ok_delay: 150,
      fail_delay: 3000,
    });
    const start = asked[0];
    await vi.advanceTimersByTimeAsync(301);
    expect(asked.map((t) => t - start)).toEqual([0, 150, 300]);
    fail = true;
    await vi.advanceTimersByTimeAsync(150);
    await vi.advanceTimersByTimeAsync(2998);
    expect(asked.length).toBe(4);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked.length).toBe(5);
    stop();
    await vi.advanceTimersByTimeAsync(10000);
    expect(asked.length).toBe(5);
    expect(seen).toEqual([1, 2, 3, 'no mic', 'no mic']);
    vi.useRealTimers();
  });
});

// An audio context that writes down what each oscillator plays and the
// envelope of each gain it feeds.
function stub_context() {
  const rec = { tones: [], gains: [], resumes: 0 };
  const param = (log) => ({
    setValueAtTime: (v, t) => log.push(['set', v, t]),
    linearRampToValueAtTime: (v, t) => log.push(['lin', v, t]),
    exponentialRampToValueAtTime: (v, t) => log.push(['exp', v, t]),
  });
  const ctx = {
    currentTime: 10,
    state: 'running',
    destination: { name: 'out' },
    resume() {
      rec.resumes += 1;
      ctx.state = 'running';
      return Promise.resolve();
    },
    createGain() {
      const g = { steps: [] };
      g.gain = param(g.steps);
      g.connect = (to) => (g.to = to);
      rec.gains.push(g);
      return g;
    },
    createOscillator() {
      const freq = [];
      const o = { frequency: param(freq), type: 'square' };
      o.connect = (to) => (o.to = to);
      o.start = (t) => (o.start_at = t);
      o.stop = (t) => (o.stop_at = t);
      o.freq = () => freq[0][1];
      rec.tones.push(o);
      return o;
    },
  };
  return { ctx, rec };
}

const r6 = (x) => Math.round(x * 1e6) / 1e6;
const tones = (rec) => rec.tones.map((o) => [r6(o.freq()), r6(o.start_at), r6(o.stop_at), o.type]);

function fake_timers() {
  const intervals = new Map();
  let next = 1;
  return {
    intervals,
    setInterval: (fn, ms) => (intervals.set(next, { fn, ms }), next++),
    clearInterval: (id) => intervals.delete(id),
    fire: () => [...intervals.values()].forEach((i) => i.fn()),
  };
}

describe('sounds as a stub audio context records them', () => {
  test('a bell tone: three partials, their peaks and fall times', () => {
    const { ctx, rec } = stub_context();
    const timers = fake_timers();
    const player = create_sound_player({ make_context: () => ctx, timers });
    player.mute_blip(true, 0.09);
    // Muting: 880 Hz, then 587.33 Hz 80 ms later, 10 ms after now.
    expect(tones(rec)).toEqual([
      [880, 10.01, 10.31, 'sine'],
      [1760, 10.01, 10.31, 'sine'],
      [3520, 10.01, 10.31, 'sine'],
      [587.33, 10.09, 10.44, 'sine'],
      [1174.66, 10.09, 10.44, 'sine'],
      [2349.32, 10.09, 10.44, 'sine'],
    ]);
    const env = rec.gains.slice(0, 3).map((g) => g.steps.map(([k, v, t]) => [k, r6(v), r6(t)]));
    expect(env).toEqual([
      [['set', 0, 10.01], ['lin', 0.09, 10.018], ['exp', 0.0001, 10.26]],
      [['set', 0, 10.01], ['lin', r6(0.18 * 0.09), 10.018], ['exp', 0.0001, 10.135]],
      [['set', 0, 10.01], ['lin', r6(0.05 * 0.09), 10.018], ['exp', 0.0001, 10.0725]],
    ]);
    expect(rec.gains[0].to).toBe(ctx.destination);
    expect(rec.tones[0].to).toBe(rec.gains[0]);
  });

  test.each([
    ['unmuting, someone else', false, 0.05, [587.33, 880], [10.01, 10.09]],
    ['muting, own', true, 0.09, [880, 587.33], [10.01, 10.09]],
  ])('mute blip: %s', (_n, muting, gain, freqs, starts) => {
    const { ctx, rec } = stub_context();
    create_sound_player({ make_context: () => ctx, timers: fake_timers() }).mute_blip(muting, gain);
    const bases = rec.tones.filter((_, i) => i % 3 === 0);
    expect(bases.map((o) => o.freq())).toEqual(freqs);
    expect(bases.map((o) => r6(o.start_at))).toEqual(starts);
    expect(r6(rec.gains[0].steps[1][1])).toBe(gain);
  });

  test('ringing: the melody at once and every 2.4 s, stopped by stop_ring', () => {
    const { ctx, rec } = stub_context();
    const timers = fake_timers();
    const player = create_sound_player({ make_context: () => ctx, timers });
    player.ring(false);
    const bases = () => rec.tones.filter((_, i) => i % 3 === 0).map((o) => [o.freq(), r6(o.start_at)]);
    expect(bases()).toEqual([
      [659.25, 10.02],
      [783.99, 10.16],
      [1046.5, 10.3],
      [783.99, 10.52],
      [1046.5, 10.66],
    ]);
    expect([...timers.intervals.values()].map((i) => i.ms)).toEqual([2400]);
    expect(r6(rec.tones[0].stop_at)).toBe(10.67); // 0.6 s and 0.05 s after its start
    ctx.currentTime = 12.4;
    timers.fire();
    expect(bases().slice(5).map(([, t]) => t)).toEqual([12.42, 12.56, 12.7, 12.92, 13.06]);
    player.stop_ring();
    expect(timers.intervals.size).toBe(0);
    expect(player.playing('ring')).toBe(false);
  });

  test('ringing during a call: one soft tone every 6 s', () => {
    const { ctx, rec } = stub_context();
    const timers = fake_timers();
    create_sound_player({ make_context: () => ctx, timers }).ring(true);
    expect(tones(rec)).toEqual([
      [783.99, 10.02, 10.57, 'sine'],
      [1567.98, 10.02, 10.57, 'sine'],
      [3135.96, 10.02, 10.57, 'sine'],
    ]);
    expect(r6(rec.gains[0].steps[1][1])).toBe(0.06);
    expect(r6(rec.gains[0].steps[2][2])).toBe(10.52);
    expect([...timers.intervals.values()].map((i) => i.ms)).toEqual([6000]);
  });

  test('ringback: two bursts of 400 and 450 Hz, 0.6 s apart, every 3 s', () => {
    const { ctx, rec } = stub_context();
    const timers = fake_timers();
    const player = create_sound_player({ make_context: () => ctx, timers });
    player.ringback();
    expect(tones(rec)).toEqual([
      [400, 10.02, 10.44, 'sine'],
      [450, 10.02, 10.44, 'sine'],
      [400, 10.62, 11.04, 'sine'],
      [450, 10.62, 11.04, 'sine'],
    ]);
    expect(rec.gains.map((g) => g.steps.map(([k, v, t]) => [k, v, r6(t)]))).toEqual([
      [['set', 0, 10.02], ['lin', 0.05, 10.05], ['set', 0.05, 10.39], ['lin', 0, 10.42]],
      [['set', 0, 10.62], ['lin', 0.05, 10.65], ['set', 0.05, 10.99], ['lin', 0, 11.02]],
    ]);
    expect(rec.tones[0].to).toBe(rec.tones[1].to);
    expect([...timers.intervals.values()].map((i) => i.ms)).toEqual([3000]);
    player.ringback(); // a second start replaces the loop
    expect(timers.intervals.size).toBe(1);
  });

  test('the context is made once, at first need, and resumed when suspended', () => {
    const { ctx, rec } = stub_context();
    let made = 0;
    const player = create_sound_player({ make_context: () => (made++, ctx), timers: fake_timers() });
    expect(made).toBe(0);
    ctx.state = 'suspended';
    player.unlock();
    expect([made, rec.resumes]).toEqual([1, 1]);
    player.mute_blip(true, 0.09);
    ctx.state = 'suspended';
    player.mute_blip(false, 0.09);
    expect([made, rec.resumes]).toEqual([1, 2]);
  });

  test('without an audio context nothing plays and nothing fails', () => {
    const timers = fake_timers();
    const player = create_sound_player({ make_context: () => { throw new Error('no audio'); }, timers });
    player.ring(false);
    player.mute_blip(true, 0.09);
    player.stop_ring();
    expect(timers.intervals.size).toBe(0);
  });
});
