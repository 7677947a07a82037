// One reader per reply: what a command or an event answered, normalised, so
// that screens get values of the shapes below and never check types in place.
// Whatever the shape, a reader returns its fallback rather than throwing.

/** @param {unknown} v @returns {v is Record<string, any>} */
const is_object = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
/** @param {unknown} v @param {string} [fallback] */
const text = (v, fallback = '') => (typeof v === 'string' ? v : fallback);
/** @param {unknown} v @param {string | null} [fallback] */
const text_or_null = (v, fallback = null) => (typeof v === 'string' ? v : fallback);
/** @param {unknown} v */
const object_or_null = (v) => (is_object(v) ? v : null);
/** @param {unknown} v @returns {Record<string, any>[]} */
const objects = (v) => (Array.isArray(v) ? v.filter(is_object) : []);

/**
 * @typedef {{ id: string, handle: string, server?: string, [k: string]: any }} Me
 * @typedef {{ chat: string, [k: string]: any }} ChatRow
 * @typedef {{ index: number, me: Me | null, unread: number, active: boolean, storage: string, [k: string]: any }} AccountRow
 * @typedef {{ code: string, qr: string, handle: string }} LinkInfo
 */

/** `me`, `register`, `recover`, `finish_link`: the account, or null. @returns {Me | null} */
export const read_me = (v) => (is_object(v) && typeof v.handle === 'string' ? /** @type {Me} */ (v) : null);

/** `chats`: the rows that name their chat; null for a reply that is no list. @returns {ChatRow[] | null} */
export const read_chats = (v) => (Array.isArray(v) ? /** @type {ChatRow[]} */ (objects(v).filter((c) => typeof c.chat === 'string')) : null);

/** `accounts`: one row per account; `me` kept only when it names a handle. @returns {AccountRow[]} */
export const read_accounts = (v) =>
  objects(v).map((a) => /** @type {AccountRow} */ ({ ...a, me: read_me(a.me), storage: text(a.storage) }));

/** `begin_link`, `pending_link`: the code to show, its QR picture and the handle. */
export function read_link(v, fallback_handle = '') {
  if (!is_object(v)) return null;
  return /** @type {LinkInfo} */ ({ code: text(v.code), qr: text(v.qr), handle: text(v.handle, fallback_handle) });
}

/** `profile`, `account`, `verify_status`, `handle_records`, `check_handle`, `link_preview`: the object, or null. */
export const read_profile = object_or_null;
export const read_account = object_or_null;
export const read_verify_status = object_or_null;
export const read_handle_check = object_or_null;
export const read_link_preview = object_or_null;

/** `my_presence`: the state and status, or null. */
export function read_presence(v) {
  if (!is_object(v) || typeof v.state !== 'string') return null;
  return { state: v.state, status: text(v.status) };
}

/** `call_settings`: direct connections allowed, and whether the server relays calls (null: unknown). */
export function read_call_settings(v) {
  return { direct: is_object(v) && v.direct === true, relay: is_object(v) && typeof v.relay === 'boolean' ? v.relay : null };
}

/** `verify_qr`: the picture and the text it holds. */
export function read_verify_qr(v) {
  return { qr: is_object(v) ? text(v.qr) : '', text: is_object(v) ? text(v.text) : '' };
}

/** `create_invite`: the code (a text, or an object holding it). */
export const read_invite_code = (v) => (typeof v === 'string' ? v : is_object(v) ? text(v.code) : '');

/** `group_members`: members that have an id. */
export const read_members = (v) => objects(v).filter((m) => typeof m.id === 'string');

/** `resign_summary`: its entries. */
export const read_summary = objects;

/** `audio_meter`: a level from 0 up, 0 for anything else. */
export const read_level = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/**
 * Replies that are one text: `avatar` (a picture's URL), `suggest_passphrase`,
 * `start_approval` (the confirmation code), `save_file` (the saved path, null
 * when cancelled), `diagnostics`, the app's version.
 */
export const read_text = text;
export const read_text_or_null = text_or_null;

/** A chat reference some replies and events give: a chat id, or an object with `chat`. */
export const read_chat_ref = (v) => (typeof v === 'string' ? v : is_object(v) ? text_or_null(v.chat) : null);

/** "lorvane://background": the account's index, handle and updates, or null. */
export function read_background(v) {
  if (!is_object(v) || typeof v.handle !== 'string') return null;
  return { index: v.index, handle: v.handle, updates: objects(v.updates) };
}

/**
 * An update record of "lorvane://updates" or a stream reply, its members of
 * the right types (absent ones as empty texts).
 * @returns {any} null, or an object with `kind`, `chat` and `from` (texts or null), `text`, `level` ("alarm" or "notice"), `open` ("settings" or ""), `topic`
 */
export function read_update(v) {
  if (!is_object(v) || typeof v.kind !== 'string') return null;
  return {
    ...v,
    kind: v.kind,
    chat: text_or_null(v.chat),
    from: text_or_null(v.from),
    text: text(v.text),
    level: v.level === 'alarm' ? 'alarm' : 'notice',
    open: v.open === 'settings' ? 'settings' : '',
    topic: text(v.topic),
  };
}

/**
 * The shell's answer to `version_start`: whether another version ran the
 * profile before this start, and which one when it left a record.
 * @returns {{ updated: boolean, version: string | null }}
 */
export function read_version_start(v) {
  if (!is_object(v)) return { updated: false, version: null };
  return { updated: v.updated === true, version: typeof v.version === 'string' && v.version !== '' ? v.version : null };
}
