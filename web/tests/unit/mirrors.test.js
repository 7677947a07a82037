import { afterEach, beforeEach, expect, test } from 'vitest';
import { DndMirror, dnd_first_use, dnd_set } from '../../src/shared/dnd.svelte.js';
import { Prefs, is_muted, load_prefs, mute_chat, save_prefs, unmute_chat } from '../../src/shared/prefs.svelte.js';

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

let calls, handlers, store;
beforeEach(() => {
  calls = [];
  handlers = new Map();
  store = new Map();
  globalThis.localStorage = {
    getItem: (k) => (store.has(k) ? store.get(k) : null),
    setItem: (k, v) => store.set(k, String(v)),
  };
});
afterEach(() => {
  delete globalThis.__LORVANE__;
  delete globalThis.localStorage;
});

test('the do-not-disturb mirror asks once, follows events, and keeps a set value the shell refused', async () => {
  let shell_up = true;
  globalThis.__LORVANE__ = {
    invoke: (cmd, args) => {
      calls.push([cmd, args]);
      if (!shell_up) return Promise.reject('the shell is gone');
      return Promise.resolve(cmd === 'dnd' ? true : null);
    },
    listen: (name, h) => {
      handlers.set(name, h);
      return Promise.resolve(() => {});
    },
  };
  expect(DndMirror.on).toBe(false);
  dnd_first_use();
  dnd_first_use();
  await flush();
  expect(DndMirror.on).toBe(true);
  expect(calls).toEqual([['dnd', undefined]]);
  handlers.get('lorvane://dnd')({ payload: false });
  expect(DndMirror.on).toBe(false);
  shell_up = false;
  dnd_set(true);
  await flush();
  expect(calls.at(-1)).toEqual(['set_dnd', { on: true }]);
  expect(DndMirror.on).toBe(true);
  handlers.get('lorvane://dnd')({ payload: false });
  expect(DndMirror.on).toBe(false);
});

test('preferences load once, survive a save, and drop expired mutes on the next load', () => {
  const now = Date.now();
  store.set('lorvane.prefs', JSON.stringify({ font: 'Nope', nerds: true, mutedUntil: { old: now - 1, soon: now + 60_000 }, extra: 1 }));
  load_prefs(now);
  expect(Prefs.font).toBe('Host Grotesk');
  expect(Prefs.nerds).toBe(true);
  expect(Prefs.mutedUntil).toEqual({ soon: now + 60_000 });
  mute_chat('c1');
  expect(is_muted('c1')).toBe(true);
  const saved = JSON.parse(store.get('lorvane.prefs'));
  expect(saved.muted).toEqual(['c1']);
  expect(saved.extra).toBe(1);
  expect(saved.mutedUntil).toEqual({ soon: now + 60_000 });
  unmute_chat('c1');
  expect(JSON.parse(store.get('lorvane.prefs')).muted).toEqual([]);

  store.set('lorvane.prefs', '{not json');
  load_prefs(now);
  expect(Prefs.nerds).toBe(false);
  expect(Prefs.extra).toBeUndefined();
  save_prefs();
  expect(JSON.parse(store.get('lorvane.prefs')).font).toBe('Host Grotesk');
});
