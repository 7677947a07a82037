// Mounts a conversation over a filled history cache, beside a reference that
// draws the same messages as DOM built by hand, for the chat benchmark.
import { mount, unmount, flushSync } from 'svelte';
import '../../src/shared/fonts.js';
import '../../src/shared/styles/global.css';
import ChatView from '../../src/screens/conversation/ChatView.svelte';
import MessageBody from '../../src/screens/conversation/MessageBody.svelte';
import { HistoryCache } from '../../src/screens/conversation/history_cache.js';

const target = document.getElementById('harness');
const next_frame = () => new Promise((r) => requestAnimationFrame(r));
const frame = () => next_frame().then(next_frame);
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
  // Scrolls to the top until the chat's cached messages and `pages` older
  // pages of 100 from the core are drawn; returns every frame's duration
  // meanwhile. The rows are counted as they come, by what each change adds:
  // counting the whole list once a frame would itself take a good part of
  // each frame.
  async page_in(chat, pages) {
    const list = document.querySelector('[aria-label=Messages]');
    const rows_in = (n) => (n instanceof Element ? n.getElementsByClassName('msg').length + (n.classList.contains('msg') ? 1 : 0) : 0);
    let rows = list.getElementsByClassName('msg').length;
    const counter = new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) rows += rows_in(n);
        for (const n of r.removedNodes) rows -= rows_in(n);
      }
    });
    counter.observe(list, { childList: true, subtree: true });
    const frames = [];
    let last = performance.now();
    let running = true;
    const tick = (t) => {
      frames.push(t - last);
      last = t;
      if (running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    const want = HistoryCache.cached_history(chat).messages.length + pages * 100;
    while (rows < want) {
      const before = rows;
      list.scrollTop = 0;
      list.dispatchEvent(new Event('scroll'));
      while (rows === before) await next_frame();
    }
    running = false;
    counter.disconnect();
    return { frames, rows: list.getElementsByClassName('msg').length };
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
