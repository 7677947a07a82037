import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { add_files, preview_candidate, url_host } from '../../src/screens/conversation/composer_rules.js';
import { create_draft_store } from '../../src/screens/conversation/drafts.js';
import { create_typing_signal } from '../../src/screens/conversation/typing.js';

describe('preview candidates', () => {
  test.each([
    ['no link here', null],
    ['https://', 'https://'],
    ['see https://example.org/a).', 'https://example.org/a'],
    ['(https://example.org/x?q=1#f)', 'https://example.org/x?q=1#f'],
    ['<https://example.org/tag>', 'https://example.org/tag'],
    ['http://plain.example then https://b.example/~x_`*', 'https://b.example/~x'],
    ['first https://a.example, then https://b.example', 'https://a.example'],
    ['"https://q.example/\'!?;:]"', 'https://q.example/'],
  ])('%j', (text, want) => {
    expect(preview_candidate(text)).toBe(want);
  });
  test.each([
    ['https://example.org/a?b', 'example.org'],
    ['https://example.org?b', 'example.org'],
    ['https://example.org#b', 'example.org'],
    ['https://example.org', 'example.org'],
  ])('host of %s', (url, host) => {
    expect(url_host(url)).toBe(host);
  });
});

describe('chosen files', () => {
  const f = (name, size) => ({ name, size });
  test('64 MiB exactly is taken, one byte more refused', () => {
    const { files, refused } = add_files([], [f('a', 67108864), f('b', 67108865)]);
    expect(files.map((x) => x.name)).toEqual(['a']);
    expect(refused).toEqual(['b is 67 MB: files can be at most 64 MiB.']);
  });
  test('12 files at once add 10', () => {
    const incoming = Array.from({ length: 12 }, (_, i) => f(`f${i}`, 1));
    const { files, refused } = add_files([], incoming);
    expect(files.length).toBe(10);
    expect(refused).toEqual(['At most 10 files at a time.', 'At most 10 files at a time.']);
    expect(add_files(files, [f('more', 1)]).files.length).toBe(10);
  });
});

describe('with a fake clock', () => {
  beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
  afterEach(() => vi.useRealTimers());

  test('drafts: typing saves 600 ms after the last change, clearing at once', async () => {
    const saved = [];
    const store = create_draft_store({ cmds: { set_draft: async (c, t) => saved.push([c, t]), drafts: async () => ({}) } });
    store.set_draft_text('c', 'h');
    vi.advanceTimersByTime(400);
    store.set_draft_text('c', 'hi');
    vi.advanceTimersByTime(599);
    await vi.runAllTicks();
    expect(saved).toEqual([]);
    vi.advanceTimersByTime(1);
    await Promise.resolve();
    await Promise.resolve();
    expect(saved).toEqual([['c', 'hi']]);
    expect(store.draft_of('c')).toBe('hi');
    store.set_draft_text('c', 'hi'); // unchanged: nothing
    store.set_draft_text('c', '');
    await Promise.resolve();
    await Promise.resolve();
    expect(saved).toEqual([['c', 'hi'], ['c', '']]);
    expect(store.draft_of('c')).toBe('');
  });

  test('drafts: what was typed before the core answered wins over its drafts', async () => {
    const store = create_draft_store({ cmds: { set_draft: async () => {}, drafts: async () => ({ a: 'old', b: 'kept', c: 5 }) } });
    store.set_draft_text('a', 'new');
    await store.load_drafts();
    expect([store.draft_of('a'), store.draft_of('b'), store.draft_of('c')]).toEqual(['new', 'kept', '']);
    const failing = create_draft_store({ cmds: { drafts: async () => Promise.reject('no') } });
    await failing.load_drafts();
    expect(failing.draft_of('a')).toBe('');
  });

  test('typing: "on" at most once a second, "off" 7 s after the last key', () => {
    const sent = [];
    const sig = create_typing_signal({ send: async (on) => sent.push([Date.now() - 1_000_000, on]) });
    for (let t = 0; t <= 2500; t += 250) {
      sig.input('hello');
      vi.advanceTimersByTime(250);
    }
    expect(sent.filter(([, on]) => on).map(([t]) => t)).toEqual([0, 1250, 2500]);
    vi.advanceTimersByTime(6749);
    expect(sent.at(-1)[1]).toBe(true);
    vi.advanceTimersByTime(1);
    expect(sent.at(-1)).toEqual([2500 + 7000, false]);
    sig.off(); // nothing was on: nothing sent
    expect(sent.filter(([, on]) => !on).length).toBe(1);
  });

  test('typing: blank text sends no "on"; leaving the field sends "off" once', () => {
    const sent = [];
    const sig = create_typing_signal({ send: async (on) => sent.push(on) });
    sig.input('   ');
    expect(sent).toEqual([]);
    sig.input('x');
    sig.off();
    sig.off();
    expect(sent).toEqual([true, false]);
  });
});
