import { afterEach, expect, test, vi } from 'vitest';
import {
  base64url_hex,
  chain_cells,
  chain_links,
  entry_heading,
  handle_worth_asking,
  normalise_handle,
  op_row,
  strength_bars,
  strength_text,
  twelve_words,
} from '../../src/screens/settings/account_rules.js';
import { picture_problem, profile_fields, published_text, split_links } from '../../src/screens/settings/profile_rules.js';
import { create_update_flow, whats_new_notes, release_notes } from '../../src/screens/updates/update_flow.svelte.js';
import { schedule_update_checks } from '../../src/shared/autoupdate.js';

afterEach(() => vi.useRealTimers());

test('a typed domain is trimmed, loses one leading @ and one trailing dot, and is lower-cased', () => {
  const cases = [
    ['  @Me.Example.COM. ', 'me.example.com', true],
    ['me.example.com', 'me.example.com', true],
    ['@@a.b', '@a.b', true],
    ['a.b..', 'a.b.', true],
    ['\tBob\n', 'bob', false],
    ['@', '', false],
    ['', '', false],
  ];
  for (const [typed, want, ask] of cases) {
    expect(normalise_handle(typed), typed).toBe(want);
    expect(handle_worth_asking(normalise_handle(typed)), typed).toBe(ask);
  }
});

test('recovery words count as twelve only when there are exactly twelve, however spaced', () => {
  const words = (n, sep = ' ') => Array.from({ length: n }, (_, i) => `w${i}`).join(sep);
  const cases = [
    [words(12), true],
    [`  ${words(12, '   ')}\n`, true],
    [words(12, '\n'), true],
    [words(6, ' \t ') + '\n\n' + words(6), true],
    [words(11), false],
    [words(13), false],
    ['', false],
    ['   ', false],
  ];
  for (const [text, want] of cases) expect(twelve_words(text), JSON.stringify(text)).toBe(want);
});

test('the strength meter: bars, colours and texts by score', () => {
  expect(strength_bars(0)).toEqual(['danger', 'off', 'off', 'off', 'off']);
  expect(strength_bars(3)).toEqual(['danger', 'danger', 'danger', 'danger', 'off']);
  expect(strength_bars(4)).toEqual(['ok', 'ok', 'ok', 'ok', 'ok']);
  expect(strength_text(3)).toBe('Good. Your server could try guesses offline, so it has to be strong. The suggested six words are.');
  expect(strength_text(4)).toBe('Strong. Write it down: you need it to restore, unless you use your recovery code.');
});

// Three entries linked by hash, the third signed with the recovery key.
const hex = (bytes) => bytes.map((b) => b.toString(16).padStart(2, '0')).join('');
const b64url = (bytes) => btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const h1 = [0xfb, 0xff, 0x01, 0x02, 0x03];
const h2 = [0x00, 0xaa, 0xbb];

test('chain links: each entry follows when its prev, as hex, is the hash before it', () => {
  expect(base64url_hex(b64url(h1))).toBe('fbff010203');
  expect(base64url_hex('a')).toBe(null);
  expect(base64url_hex('a+b/')).toBe(null);
  const good = [{ hash: hex(h1) }, { prev: b64url(h1), hash: hex(h2) }, { prev: b64url(h2), hash: 'ff' }];
  const cases = [
    [good, [true, true, true]],
    [[good[0], { ...good[1], prev: b64url(h2) }, good[2]], [true, false, true]],
    [[good[0], { ...good[1], prev: '!!' }], [true, false]],
    [[good[0], { hash: 'x' }], [true, false]],
    [[{ prev: 'garbage', hash: 'aa' }], [true]],
    [[], []],
    [null, []],
  ];
  for (const [entries, want] of cases) expect(chain_links(entries)).toEqual(want);
});

test('chain cards: headings, one row per operation, and the head cells', () => {
  expect([entry_heading({ seq: 0 }, 0), entry_heading({ seq: 3, by_recovery: true }, 3), entry_heading({ seq: 4 }, 4)]).toEqual([
    'Genesis',
    'Recovery entry',
    'Entry 4',
  ]);
  const rows = [
    [{ op: 'add-device', name: 'Laptop', key: '0123456789abcdef' }, { label: 'Added device', dot: 'ok', main: 'Laptop', small: '0123456789' }],
    [{ op: 'add-device', key: 'k' }, { label: 'Added device', dot: 'ok', main: 'A device', small: 'k' }],
    [{ op: 'remove-device', key: 'abcdefghijklmnop' }, { label: 'Removed device', dot: 'danger', main: 'abcdefghij', small: '' }],
    [{ op: 'set-handle', handle: 'me.example' }, { label: 'Handle', dot: 'accent', main: '@me.example', small: '' }],
    [{ op: 'set-home', home: 'https://hs.example' }, { label: 'Homeserver', dot: 'avail', main: 'https://hs.example', small: '' }],
    [{ op: 'set-recovery', next: 'nnnnnnnnnnnnnn' }, { label: 'Next recovery key', dot: 'away', main: 'committed', small: 'nnnnnnnnnn\u2026' }],
    [{ op: 'future-op' }, { label: 'future-op', dot: 'muted', main: 'future-op', small: '' }],
  ];
  for (const [op, want] of rows) expect(op_row(op)).toEqual(want);
  expect(chain_cells({ handle: 'me.example', home: 'https://hs', devices: 2, recovery_uses: 0 }).map((c) => c.value)).toEqual([
    '@me.example',
    'https://hs',
    '2',
    'Never',
  ]);
  expect(chain_cells({ recovery_uses: 3 })[3].value).toBe('3\u00d7');
});

test('profile pictures: type and size limits; links split at any white space; the publish text', () => {
  const cases = [
    [{ type: 'image/png', size: 1000000 }, ''],
    [{ type: 'image/webp', size: 1 }, ''],
    [{ type: 'image/png', size: 1000001 }, 'A profile picture can be at most 1 MB.'],
    [{ type: 'image/svg+xml', size: 10 }, 'A profile picture is a PNG, JPEG, WebP, or GIF.'],
    [{ type: '', size: 10 }, 'A profile picture is a PNG, JPEG, WebP, or GIF.'],
  ];
  for (const [file, want] of cases) expect(picture_problem(file), JSON.stringify(file)).toBe(want);
  expect(split_links(' https://a.example https://b.example\n\nhttps://c.example \n')).toEqual([
    'https://a.example',
    'https://b.example',
    'https://c.example',
  ]);
  expect(split_links('   ')).toEqual([]);
  expect(published_text({ invite: 'abc' })).toBe('Published. Anyone can see it, and add you with its invite code.');
  expect(published_text({ invite: null })).toBe('Published. Anyone can see it.');
  expect(profile_fields({ name: 'Kat', bio: 'hi', links: [{ url: 'https://a' }, { url: 'https://b' }], invite: 'x' })).toEqual({
    name: 'Kat',
    bio: 'hi',
    links: 'https://a\nhttps://b',
    invite: true,
  });
  expect(profile_fields(null)).toEqual({ name: '', bio: '', links: '', invite: false });
});

test("what's new opens only for a changed version that has notes", () => {
  const cases = [
    ['0.1.1-rc.5', '0.1.1-rc.6', release_notes['0.1.1-rc.6']],
    [null, '0.1.1-rc.6', null],
    ['0.1.1-rc.6', '0.1.1-rc.6', null],
    ['0.1.1-rc.6', '9.9.9', null],
    ['0.1.1-rc.5', '', null],
    ['0.1.1-rc.4', 'hasOwnProperty', null],
  ];
  for (const [stored, running, want] of cases) expect(whats_new_notes(stored, running), `${stored} -> ${running}`).toEqual(want);
  expect(release_notes['0.1.1-rc.6']).toHaveLength(5);
  // Nothing stored in the page: the shell's record says whether an older
  // version ran the profile; the page's own stored version still wins.
  const notes = release_notes['0.1.1-rc.6'];
  const by_shell = [
    [null, true, notes],
    ['', true, notes],
    [null, false, null],
    ['0.1.1-rc.6', true, null],
    ['0.1.1-rc.5', false, notes],
  ];
  for (const [stored, updated, want] of by_shell) {
    expect(whats_new_notes(stored, '0.1.1-rc.6', undefined, { updated }), `${stored}, updated ${updated}`).toEqual(want);
  }
  expect(whats_new_notes(null, '9.9.9', undefined, { updated: true })).toBeNull();
});

// A fake shell: each command waits for the test to settle it.
function fake_shell() {
  const calls = [];
  const pending = [];
  const listeners = new Set();
  const cmd = (name) => () => {
    calls.push(name);
    return new Promise((resolve, reject) => pending.push({ name, resolve, reject }));
  };
  return {
    calls,
    listeners,
    cmds: { update_check: cmd('update_check'), update_install: cmd('update_install'), restart: cmd('restart') },
    listen: async (fn) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    settle: async (name, value, fail = false) => {
      for (let i = 0; i < 20 && !pending.some((p) => p.name === name); i++) await Promise.resolve();
      const at = pending.findIndex((p) => p.name === name);
      if (at < 0) throw new Error(`no pending ${name}`);
      const [p] = pending.splice(at, 1);
      if (fail) p.reject(value);
      else p.resolve(value);
      for (let i = 0; i < 20; i++) await Promise.resolve();
    },
    emit: (p) => [...listeners].forEach((fn) => fn(p)),
  };
}

const info = (over) => ({ current: '0.1.1-rc.6', version: '0.1.1-rc.7', notes: null, kind: 'windows', available: true, ...over });

test('a check on a current copy ends in "current"; a failure shows its text only when asked for', async () => {
  const s = fake_shell();
  const flow = create_update_flow({ cmds: s.cmds, listen: s.listen });
  expect(flow.state.phase).toBe('idle');
  const one = flow.check(true);
  expect(flow.state.phase).toBe('checking');
  flow.check(true); // one at a time
  await s.settle('update_check', info({ available: false }));
  await one;
  expect(flow.state.phase).toBe('current');
  expect(s.calls).toEqual(['update_check']);

  const cases = [
    [true, 'couldn\u2019t reach it'],
    [false, ''],
  ];
  for (const [verbose, shown] of cases) {
    const run = flow.check(verbose);
    await s.settle('update_check', 'Error: couldn\u2019t reach it', true);
    await run;
    expect(flow.state.phase).toBe('error');
    expect(flow.state.error).toBe(shown);
  }
});

test('a windows copy downloads at once with progress, ends "ready", and later checks do nothing', async () => {
  const s = fake_shell();
  const flow = create_update_flow({ cmds: s.cmds, listen: s.listen });
  flow.dismiss();
  const run = flow.check(false);
  await s.settle('update_check', info());
  expect(flow.state.phase).toBe('downloading');
  expect(flow.state.dismissed).toBe(false);
  expect(s.listeners.size).toBe(1);
  const progress = [
    [{ got: 512, total: 1024 }, 50],
    [{ got: 700, total: null }, 0],
    [{ got: 1023, total: 1024 }, 100],
  ];
  for (const [p, want] of progress) {
    s.emit(p);
    expect(flow.state.progress).toBe(want);
  }
  flow.check(false); // arrives during the download: nothing
  await s.settle('update_install', { installed: '0.1.1-rc.7' });
  await run;
  expect(flow.state.phase).toBe('ready');
  await Promise.resolve();
  expect(s.listeners.size).toBe(0);
  await flow.check(true);
  expect(s.calls).toEqual(['update_check', 'update_install']);

  const restart = flow.restart();
  await s.settle('restart', 'Error: the file changed', true);
  await restart;
  expect(flow.state).toMatchObject({ phase: 'ready', error: 'the file changed' });
});

test('a failed download leaves "error" and drops its listener', async () => {
  const s = fake_shell();
  const flow = create_update_flow({ cmds: s.cmds, listen: s.listen });
  const run = flow.check(true);
  await s.settle('update_check', info());
  await s.settle('update_install', 'Error: download: cut off', true);
  await run;
  expect(flow.state).toMatchObject({ phase: 'error', error: 'download: cut off' });
  await Promise.resolve();
  expect(s.listeners.size).toBe(0);
});

test('another kind of copy (a deb) is offered the update, installs, and restarts; a failure goes back to "available"', async () => {
  const s = fake_shell();
  let relaunched = 0;
  const flow = create_update_flow({ cmds: s.cmds, listen: s.listen, relaunch: async () => relaunched++ });
  const run = flow.check(false);
  await s.settle('update_check', info({ kind: 'deb' }));
  await run;
  expect(flow.state.phase).toBe('available');
  expect(s.listeners.size).toBe(0);

  const fail = flow.install();
  expect(flow.state.phase).toBe('installing');
  await s.settle('update_install', 'Error: pkexec: not allowed', true);
  await fail;
  expect(flow.state).toMatchObject({ phase: 'available', error: 'pkexec: not allowed' });

  const ok = flow.install();
  expect(flow.state.error).toBe('');
  await s.settle('update_install', null);
  expect(flow.state.phase).toBe('ready');
  await s.settle('restart', null);
  await ok;
  expect(s.calls).toEqual(['update_check', 'update_install', 'update_install', 'restart']);
  await flow.restart();
  expect(relaunched).toBe(1);
});

test('automatic checks run the flow quietly 10 s after start and every 6 hours; "Later" lasts until a check finds the update again', async () => {
  vi.useFakeTimers();
  const s = fake_shell();
  const flow = create_update_flow({ cmds: s.cmds, listen: s.listen });
  const cancel = schedule_update_checks(() => flow.check(false));
  await vi.advanceTimersByTimeAsync(9_999);
  expect(s.calls).toEqual([]);
  await vi.advanceTimersByTimeAsync(1);
  await s.settle('update_check', info({ kind: 'deb' }));
  expect(flow.state.phase).toBe('available');
  flow.dismiss();
  expect(flow.state.dismissed).toBe(true);
  await vi.advanceTimersByTimeAsync(21_600_000);
  await s.settle('update_check', info({ kind: 'deb' }));
  expect(flow.state.dismissed).toBe(false);
  await vi.advanceTimersByTimeAsync(21_600_000);
  await s.settle('update_check', 'offline', true);
  expect(flow.state).toMatchObject({ phase: 'error', error: '' });
  cancel();
  await vi.advanceTimersByTimeAsync(3 * 21_600_000);
  expect(s.calls).toEqual(['update_check', 'update_check', 'update_check']);
});
