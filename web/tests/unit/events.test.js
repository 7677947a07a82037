import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { error_text, listen_event, publish_updates, subscribe_updates } from '../../src/bridge/invoke.js';

// A bridge whose events the test emits by hand.
let handlers;
beforeEach(() => {
  handlers = new Map();
  globalThis.__LORVANE__ = {
    invoke: () => Promise.resolve(null),
    listen: (name, handler) => {
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name).add(handler);
      return Promise.resolve(() => handlers.get(name).delete(handler));
    },
  };
});
afterEach(() => {
  delete globalThis.__LORVANE__;
});
const emit = (name, payload) => {
  for (const h of handlers.get(name) ?? []) h({ event: name, payload });
};

describe('update listeners', () => {
  test('stream updates and shell events reach the same handlers, in subscription order', async () => {
    const seen = [];
    const off1 = await subscribe_updates((list) => seen.push(['a', list]));
    const off2 = await subscribe_updates((list) => seen.push(['b', list]));
    publish_updates([{ kind: 'message' }]);
    emit('lorvane://updates', [{ kind: 'sent' }]);
    expect(seen).toEqual([
      ['a', [{ kind: 'message' }]],
      ['b', [{ kind: 'message' }]],
      ['a', [{ kind: 'sent' }]],
      ['b', [{ kind: 'sent' }]],
    ]);
    off1();
    off2();
  });

  test('a removed handler receives neither road, even before the unlisten has run', async () => {
    const seen = [];
    const off = await subscribe_updates((list) => seen.push(list));
    off();
    publish_updates([{ kind: 'message' }]);
    emit('lorvane://updates', [{ kind: 'message' }]);
    await Promise.resolve();
    expect(seen).toEqual([]);
    expect(handlers.get('lorvane://updates').size).toBe(0);
  });

  test('one failing handler does not keep the others from their updates', async () => {
    const seen = [];
    const off1 = await subscribe_updates(() => {
      throw new Error('boom');
    });
    const off2 = await subscribe_updates((list) => seen.push(list.length));
    const quiet = console.error;
    console.error = () => {};
    publish_updates([{}, {}]);
    console.error = quiet;
    expect(seen).toEqual([2]);
    off1();
    off2();
  });

  test('listen_event hands the handler the payload only', async () => {
    const got = [];
    await listen_event('lorvane://offline', (p) => got.push(p));
    emit('lorvane://offline', 'sync failed');
    expect(got).toEqual(['sync failed']);
  });
});

test.each([
  ['that server is down', 'that server is down'],
  ['Error: no such chat', 'no such chat'],
  [new Error('boom'), 'boom'],
  ['Error: Error: twice', 'Error: twice'],
])('error text of %j is %j', (e, text) => {
  expect(error_text(e)).toBe(text);
});

describe('automation hook', () => {
  test('only under WebDriver: the wrappers and the received updates, the newest kept', async () => {
    const { expose_for_automation, KEPT_UPDATES } = await import('../../src/bridge/automation.js');
    const { CommandApi } = await import('../../src/bridge/commands.js');
    const plain = {};
    expect(expose_for_automation({ webdriver: false }, plain)).toBe(false);
    expect(expose_for_automation(undefined, plain)).toBe(false);
    expect('__lorvane_automation' in plain).toBe(false);

    const driven = {};
    expect(expose_for_automation({ webdriver: true }, driven)).toBe(true);
    const hook = driven.__lorvane_automation;
    expect(hook.commands).toBe(CommandApi);
    expect(Object.isFrozen(hook)).toBe(true);
    await Promise.resolve();
    publish_updates([{ kind: 'chat-event', chat: 'g:x' }]);
    emit('lorvane://updates', [{ kind: 'joined', chat: 'g:y' }]);
    expect(hook.updates).toEqual([
      { kind: 'chat-event', chat: 'g:x' },
      { kind: 'joined', chat: 'g:y' },
    ]);
    publish_updates(Array.from({ length: KEPT_UPDATES }, (_, i) => ({ kind: 'note', text: String(i) })));
    expect(hook.updates.length).toBe(KEPT_UPDATES);
    expect(hook.updates[0]).toEqual({ kind: 'note', text: '0' });
  });
});
