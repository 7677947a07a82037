// Debian's Chromium driven by playwright-core, with the page served from a
// build of its own (the same sources and settings as dist/, which stays
// untouched for the shell) and the bridge replaced by a scripted fake.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { serve } from './serve.mjs';
import { limit } from '../../../testing/js/deadline.mjs';

export { limit, sleep, until } from '../../../testing/js/deadline.mjs';

const WEB = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const DIST = resolve(process.env.LORVANE_WEB_DIST ?? join(WEB, 'test-results/dist'));
const CHROMIUM = process.env.LORVANE_CHROMIUM ?? '/usr/bin/chromium';
export const SHOTS = resolve(process.env.LORVANE_SCREENSHOT_DIR ?? join(WEB, 'test-results/screenshots'));

const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

export function ensure_built() {
  if (!existsSync(join(DIST, 'index.html'))) {
    execFileSync('npx', ['vite', 'build', '--logLevel', 'warn', '--outDir', DIST, '--emptyOutDir'], { cwd: WEB, stdio: 'inherit', env: { ...process.env, LORVANE_TEST_PAGES: '1' } });
  }
}

export function deferred() {
  let resolve_, reject_;
  const promise = new Promise((a, b) => {
    resolve_ = a;
    reject_ = b;
  });
  return { promise, resolve: resolve_, reject: reject_ };
}

// A failure of a kind, thrown by a test's handler: the page gets it as the
// shell's bridge rejects it, the error's text beside the facts of its kind.
export class Failure {
  constructor(text, facts) {
    this.text = text;
    this.facts = facts;
  }
}

// The native side as the test scripts it: `on(name, fn)` answers a command
// (fn gets the arguments; a thrown text or Failure rejects), `calls` records every one.
export class FakeNative {
  constructor() {
    this.handlers = new Map();
    this.calls = [];
  }
  on(name, fn) {
    this.handlers.set(name, typeof fn === 'function' ? fn : () => fn);
    return this;
  }
  named(name) {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }
  async answer(cmd, args) {
    const name = cmd === 'call' ? args.cmd : cmd;
    const inner = cmd === 'call' ? args.args : args;
    this.calls.push({ name, args: inner, raw: cmd });
    const fn = this.handlers.get(name);
    try {
      return { value: fn ? await fn(inner) : null };
    } catch (e) {
      if (e instanceof Failure) return { error: { ...e.facts, message: e.text } };
      return { error: typeof e === 'string' ? e : String(e?.message ?? e) };
    }
  }
}

export async function open_browser() {
  ensure_built();
  mkdirSync(SHOTS, { recursive: true });
  const site = await serve(DIST);
  const profile = mkdtempSync(join(tmpdir(), 'lorvane-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    viewport: { width: 1000, height: 680 },
    offline: false,
  });
  return {
    site,
    context,
    // A fresh page with its own fake native side; `before` runs on it before
    // it loads (to set up request routes).
    async page(native, { before } = {}) {
      const page = await context.newPage();
      // Playwright's own waits (locators, navigation) scale like the tests' own.
      page.setDefaultTimeout(limit(30000));
      page.setDefaultNavigationTimeout(limit(30000));
      page.errors = [];
      page.on('pageerror', (e) => page.errors.push(e));
      page.loads = 0;
      page.on('load', () => page.loads++);
      await page.exposeFunction('__lorvane_fake', (cmd, args) => native.answer(cmd, args));
      await page.addInitScript({ path: join(WEB, 'tests/support/fake-bridge.js') });
      await before?.(page);
      await page.goto(site.url);
      return page;
    },
    async close() {
      await context.close();
      await site.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Types `text` into `field` one character per input event, all within one
// task: keys that come faster than the page's typing pause, which key
// presses sent one by one can't promise on a busy machine.
export const type_burst = (field, text) =>
  field.evaluate((el, text) => {
    el.focus();
    for (const ch of text) {
      el.value += ch;
      el.dispatchEvent(new InputEvent('input', { bubbles: true, data: ch, inputType: 'insertText' }));
    }
  }, text);

export const shot = (page, name) => page.screenshot({ path: join(SHOTS, `${name}.png`) });
