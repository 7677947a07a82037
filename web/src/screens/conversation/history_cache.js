// The page's history of each chat: the loaded tail of its messages, shared by
// every conversation view and the main screen, so reopening a chat shows it at
// once and only refreshes the newest page.
import { CommandApi } from '../../bridge/commands.js';
import { FileBlobCache, file_blob_url, picture_type } from './files.js';

export const PAGE = 100;
const PREFETCH_WORKERS = 2;
const PREFETCH_MESSAGES = 30;
const PREFETCH_MAX_BYTES = 4194304;

function valid_page(reply) {
  if (!reply || typeof reply !== 'object' || !Array.isArray(reply.messages)) throw 'the history reply is malformed';
  const start = Number.isInteger(reply.start) && reply.start >= 0 ? reply.start : 0;
  const total = Number.isInteger(reply.total) ? reply.total : start + reply.messages.length;
  return { start, total, messages: reply.messages.filter((m) => m && typeof m === 'object') };
}

function same_value(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null || Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => Object.hasOwn(b, k) && same_value(a[k], b[k]));
}

// Every reload brings the newest page again, mostly unchanged: a message the
// entry already holds as it is stays the same object, so the views showing it
// have nothing to draw again.
function keep_unchanged(entry, page) {
  if (!entry) return page;
  const held = new Map();
  for (const m of entry.messages.slice(Math.max(0, page.start - entry.start))) if (m.id) held.set(m.id, m);
  if (held.size === 0) return page;
  const messages = page.messages.map((m) => {
    const old = m.id ? held.get(m.id) : undefined;
    return old && same_value(old, m) ? old : m;
  });
  return { ...page, messages };
}

/** The newest page merged into an entry: kept in front when it reaches the page, else replaced. */
export function merge_latest(entry, reply) {
  const page = keep_unchanged(entry, reply);
  if (entry && entry.start < page.start && entry.start + entry.messages.length >= page.start) {
    return { start: entry.start, total: page.total, messages: [...entry.messages.slice(0, page.start - entry.start), ...page.messages] };
  }
  return page;
}

/**
 * An older page put in front of an entry; messages the entry already holds are
 * dropped by id. A page that ends before the entry begins (the entry was
 * replaced meanwhile by a newest page past a gap) would leave a hole in the
 * history, so it is dropped and the entry stays as it is.
 */
export function merge_older(entry, page) {
  if (page.start + page.messages.length < entry.start) return entry;
  const ids = new Set(entry.messages.map((m) => m.id).filter((id) => id));
  const rest = page.messages.filter((m) => !m.id || !ids.has(m.id));
  return { start: Math.min(page.start, entry.start), total: Math.max(entry.total, page.total), messages: [...rest, ...entry.messages] };
}

export function create_history_cache({ cmds = CommandApi, blobs = FileBlobCache, fetch_file = file_blob_url } = {}) {
  const entries = new Map();
  const pending = new Map();

  function load_latest_page(chat) {
    if (pending.has(chat)) return pending.get(chat);
    const request = (async () => {
      try {
        const page = valid_page(await cmds.history_page(chat, null, PAGE));
        const entry = merge_latest(entries.get(chat), page);
        entries.set(chat, entry);
        return entry;
      } finally {
        pending.delete(chat);
      }
    })();
    pending.set(chat, request);
    return request;
  }

  async function load_older_page(chat) {
    const taken = entries.get(chat) ?? (await load_latest_page(chat));
    if (taken.start === 0) return taken;
    const page = valid_page(await cmds.history_page(chat, taken.start, PAGE));
    const entry = merge_older(entries.get(chat) ?? taken, page);
    entries.set(chat, entry);
    return entry;
  }

  async function prefetch_history(chats, count = 8) {
    const queue = chats.filter((c) => !entries.has(c.chat));
    const worker = async () => {
      while (queue.length > 0) {
        const next = queue.shift();
        await load_latest_page(next.chat).catch(() => {});
      }
    };
    await Promise.all(Array.from({ length: PREFETCH_WORKERS }, worker));
    for (const c of chats.slice(0, count)) {
      const entry = entries.get(c.chat);
      if (!entry) continue;
      for (const m of entry.messages.slice(-PREFETCH_MESSAGES)) {
        if (!m.id || !Array.isArray(m.files)) continue;
        for (const f of m.files) {
          const type = picture_type(f);
          if (!type || !(f.size <= PREFETCH_MAX_BYTES)) continue;
          await fetch_file(c.chat, m.id, f.index, type, blobs).catch(() => {});
        }
      }
    }
  }

  return {
    cached_history: (chat) => entries.get(chat) ?? null,
    load_latest_page,
    load_older_page,
    prefetch_history,
    clear_history_cache: () => entries.clear(),
  };
}

export const HistoryCache = create_history_cache();
