import { afterEach, expect, test, vi } from 'vitest';
import { schedule_update_checks } from '../../src/shared/autoupdate.js';

afterEach(() => vi.useRealTimers());

test('quiet checks run 10 s after start, then every 6 hours, until cancelled; failures stay quiet', async () => {
  vi.useFakeTimers();
  let checks = 0;
  const cancel = schedule_update_checks(() => {
    checks++;
    return Promise.reject('offline');
  });
  await vi.advanceTimersByTimeAsync(9_999);
  expect(checks).toBe(0);
  await vi.advanceTimersByTimeAsync(1);
  expect(checks).toBe(1);
  await vi.advanceTimersByTimeAsync(21_600_000 - 1);
  expect(checks).toBe(1);
  await vi.advanceTimersByTimeAsync(1);
  expect(checks).toBe(2);
  cancel();
  await vi.advanceTimersByTimeAsync(3 * 21_600_000);
  expect(checks).toBe(2);
});
