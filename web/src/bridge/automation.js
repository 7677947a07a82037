// Under WebDriver (the program started for automation) the page publishes
// its command wrappers and the updates it received, so a driving script runs
// commands exactly as the screens do and sees what they saw. A driver may run
// any script in the page anyway: this opens nothing that wasn't open.
import { CommandApi } from './commands.js';
import { subscribe_updates } from './invoke.js';

// The newest updates kept; older ones are dropped first.
export const KEPT_UPDATES = 2000;

// True when published (only while `nav.webdriver` is set).
export function expose_for_automation(nav = globalThis.navigator, target = globalThis, subscribe = subscribe_updates) {
  if (!nav || nav.webdriver !== true) return false;
  const updates = [];
  Promise.resolve(
    subscribe((list) => {
      updates.push(...list);
      if (updates.length > KEPT_UPDATES) updates.splice(0, updates.length - KEPT_UPDATES);
    }),
  ).catch(() => {});
  Object.defineProperty(target, '__lorvane_automation', {
    value: Object.freeze({ commands: CommandApi, updates }),
    enumerable: false,
  });
  return true;
}
