import { afterEach, describe, expect, test, vi } from 'vitest';
import { LazyComponent } from '../../src/shared/lazy.svelte.js';

afterEach(() => {
  vi.restoreAllMocks();
});

describe('LazyComponent', () => {
  test('one load for asks that overlap, none after it is in', async () => {
    const Part = () => {};
    const loader = vi.fn(async () => ({ default: Part }));
    const lazy = new LazyComponent(loader);
    expect(lazy.component).toBe(null);
    await Promise.all([lazy.load(), lazy.load()]);
    await lazy.load();
    expect(loader).toHaveBeenCalledTimes(1);
    expect(lazy.component).toBe(Part);
  });

  test('a chunk that fails to load warns, stays empty and is fetched again on the next ask', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const Part = () => {};
    const loader = vi
      .fn()
      .mockRejectedValueOnce(new TypeError('Importing a module script failed.'))
      .mockResolvedValueOnce({ default: Part });
    const lazy = new LazyComponent(loader);
    await expect(lazy.load()).resolves.toBeUndefined();
    expect(lazy.component).toBe(null);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0][1])).toContain('Importing a module script failed.');
    await lazy.load();
    expect(loader).toHaveBeenCalledTimes(2);
    expect(lazy.component).toBe(Part);
  });
});
