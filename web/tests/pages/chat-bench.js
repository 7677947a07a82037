// Mounts a conversation over a filled history cache, beside a reference that
// draws the same messages as DOM built by hand, for the chat benchmark.
import { mount, unmount, flushSync } from 'svelte';
import '../../src/shared/fonts.js';
import '../../src/shared/styles/global.css';
import ChatView from '../../src/screens/ChatView.svelte';
import MessageBody from '../../src/screens/MessageBody.svelte';
import { HistoryCache } from '../../src/screens/history_cache.js';

const target = document.getElementById('harness');
const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
let current = null;

function clear() {
  if (current) unmount(current);
  current = null;
  target.replaceChildren();
}

window.bench = {
  // Pages the chat into the cache until it holds `count` messages.
  async fill(chat, count) {
    let entry = await HistoryCache.load_latest_page(chat);
    while (entry.messages.length < count && entry.start > 0) entry = await HistoryCache.load_older_page(chat);
    return entry.messages.length;
  },
  async open(chat) {
    clear();
    await frame();
    const t0 = performance.now();
    current = mount(ChatView, {
      target,
      props: { chat: { chat, kind: 'direct', title: 'ann.chat.example', handle: 'ann.chat.example', state: 'contact', chat_ready: true, unread: 0 }, self: { handle: 'kat.chat.example' } },
    });
    flushSync();
    await frame();
    return performance.now() - t0;
  },
  // The same messages as plain DOM: a row with a name, a time and the text.
  async reference(chat) {
    clear();
    await frame();
    const entry = HistoryCache.cached_history(chat);
    const t0 = performance.now();
    const list = document.createElement('div');
    list.style.cssText = 'flex: 1; overflow-y: auto';
    for (const m of entry.messages) {
      const row = document.createElement('div');
      row.className = 'msg';
      const who = document.createElement('p');
      const name = document.createElement('strong');
      name.textContent = m.from_handle;
      const time = document.createElement('time');
      time.textContent = new Date(m.ts * 1000).toLocaleTimeString();
      who.append(name, ' ', time);
      const body = document.createElement('div');
      body.textContent = m.body;
      row.append(who, body);
      list.append(row);
    }
    target.append(list);
    list.scrollTop = list.scrollHeight;
    await frame();
    return performance.now() - t0;
  },
  // Scrolls to the top until `pages` more pages of 100 are drawn; returns
  // every frame's duration meanwhile.
  async page_in(pages) {
    const list = document.querySelector('[aria-label=Messages]');
    const frames = [];
    let last = performance.now();
    let running = true;
    const tick = (t) => {
      frames.push(t - last);
      last = t;
      if (running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    const want = list.querySelectorAll('[id^=m-]').length + pages * 100;
    while (list.querySelectorAll('[id^=m-]').length < want) {
      const before = list.querySelectorAll('[id^=m-]').length;
      list.scrollTop = 0;
      list.dispatchEvent(new Event('scroll'));
      while (list.querySelectorAll('[id^=m-]').length === before) await new Promise((r) => setTimeout(r, 5));
      await frame();
    }
    running = false;
    return { frames, rows: list.querySelectorAll('[id^=m-]').length };
  },
  async markup(body) {
    clear();
    await frame();
    const t0 = performance.now();
    current = mount(MessageBody, { target, props: { body } });
    flushSync();
    await frame();
    return performance.now() - t0;
  },
};
window.bench_ready = true;
