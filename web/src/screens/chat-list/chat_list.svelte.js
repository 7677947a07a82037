// The active account's chats, owned in one place: the list and its reload,
// the open chat and the window's focus, the unread totals, and the routing
// of each batch of updates by kind (route_updates, a plain rule with a unit
// table). The main screen reads it and acts on what a batch asks for.
import { CommandApi } from '../../bridge/commands.js';
import { active_unread } from './notify.js';

/**
 * What one batch of updates asks of the main screen, for the open chat
 * `open_id`: the open conversation to reload, the call view to refresh,
 * messages and requests to notify, account alerts to show, notes to log,
 * and whether the chat list reloads (every batch but one of typing alone).
 */
export function route_updates(list, open_id) {
  const out = { reload_list: false, reload_open: false, calls: false, messages: [], requests: [], alerts: [], notes: [], typing: [] };
  const updates = (Array.isArray(list) ? list : []).filter((u) => u && typeof u === 'object');
  // Typing starts and stops; a message ends its sender's typing.
  for (const u of updates) {
    if (typeof u.chat !== 'string' || typeof u.from !== 'string') continue;
    if (u.kind === 'typing') out.typing.push({ chat: u.chat, from: u.from, on: !!u.on });
    else if (u.kind === 'message') out.typing.push({ chat: u.chat, from: u.from, on: false });
  }
  if (updates.length === 0 || updates.every((u) => u.kind === 'typing')) return out;
  out.reload_list = true;
  for (const u of updates) {
    const here = typeof u.chat === 'string' && u.chat === open_id;
    switch (u.kind) {
      case 'message':
        if (here) out.reload_open = true;
        out.messages.push(u);
        break;
      case 'contact-request':
        out.requests.push(u);
        break;
      case 'chat-event':
      case 'sent':
        if (here) out.reload_open = true;
        break;
      case 'call':
        out.calls = true;
        if (here) out.reload_open = true;
        break;
      case 'account-alert':
        if (typeof u.text === 'string') {
          out.alerts.push({
            text: u.text,
            level: u.level === 'alarm' ? 'alarm' : 'notice',
            // Where the alert leads, and the notice it joins (one per topic).
            open: u.open === 'settings' ? 'settings' : '',
            topic: typeof u.topic === 'string' ? u.topic : '',
          });
        }
        break;
      case 'note':
        out.notes.push(u.text);
        break;
      default:
        break;
    }
  }
  return out;
}

const TYPING_MS = 10000;

const valid = (c) => c && typeof c === 'object' && typeof c.chat === 'string';

export class ChatList {
  chats = $state.raw([]);
  open_id = $state(null);
  focused = $state(typeof document !== 'undefined' && document.hasFocus());
  // Raised whenever the open conversation may have changed; the view reloads.
  history_tick = $state(0);
  // Chat id → the handles typing there, each for 10 s unless renewed.
  typing = $state.raw({});
  #timers = new Map();

  open_chat = $derived(this.chats.find((c) => c.chat === this.open_id) ?? null);
  // The active account's unread total as the badge and the tray show it.
  unread = $derived(active_unread(this.chats, this.open_id, this.focused));

  constructor(commands = CommandApi) {
    this.commands = commands;
  }

  /** Reloads the list; a failure keeps the old one. */
  async reload() {
    try {
      const list = await this.commands.chats();
      if (Array.isArray(list)) this.chats = list.filter(valid);
    } catch {
      // a failed reload keeps the old list
    }
  }

  has(id) {
    return this.chats.some((c) => c.chat === id);
  }

  /** The open conversation may have changed: it reloads. */
  touch_open() {
    this.history_tick += 1;
  }

  typers(chat) {
    return this.typing[chat] ?? [];
  }

  #set_typing(chat, from, on) {
    const key = `${chat}\n${from}`;
    clearTimeout(this.#timers.get(key));
    this.#timers.delete(key);
    const was = this.typers(chat);
    const next = on ? [...was.filter((h) => h !== from), from] : was.filter((h) => h !== from);
    if (next.length !== was.length || next.some((h, k) => h !== was[k])) {
      const typing = { ...this.typing };
      if (next.length) typing[chat] = next;
      else delete typing[chat];
      this.typing = typing;
    }
    if (on) this.#timers.set(key, setTimeout(() => this.#set_typing(chat, from, false), TYPING_MS));
  }

  /** Stops the typing timers (the screen ends). */
  stop() {
    for (const t of this.#timers.values()) clearTimeout(t);
    this.#timers.clear();
  }

  /** Routes a batch (route_updates) and reloads what it asks for; returns the routing. */
  take(list) {
    const routed = route_updates(list, this.open_id);
    for (const t of routed.typing) this.#set_typing(t.chat, t.from, t.on);
    if (routed.reload_open) this.touch_open();
    if (routed.reload_list) this.reload();
    return routed;
  }
}
