// What arrives for the user, turned into system notifications and unread
// counts. Pure rules: the main screen feeds them its state and sends the
// notifications they build.
import { split_handle } from '../../shared/format.js';
import { flatten_markup } from '../../shared/markup.js';
import { cut_units } from '../../shared/text_cut.js';

export const NOTIFY_BODY_LENGTH = 200;

const body_text = (text) => cut_units(flatten_markup(String(text ?? '')), NOTIFY_BODY_LENGTH);

/**
 * A chat's unread count: none when its newest message is the user's own,
 * since they wrote after all of it (a device linked later has no seen mark
 * for what its other devices read).
 */
export function chat_unread(chat) {
  if (chat?.last?.outgoing === true) return 0;
  return Number.isFinite(chat?.unread) && chat.unread > 0 ? chat.unread : 0;
}

/** A chat's unread count as shown: none for the open chat while the window has the focus. */
export function shown_unread(chat, open_id, focused) {
  if (focused && chat.chat === open_id) return 0;
  return chat_unread(chat);
}

export function active_unread(chats, open_id, focused) {
  return chats.reduce((sum, c) => sum + shown_unread(c, open_id, focused), 0);
}

export const badge_text = (n, cap) => (n > cap ? `${cap}+` : String(n));

// ctx: {prefs, dnd, focused, open_id, chats, is_muted(chat)}

/** The notification of a message to the active account, or null when none is due. */
export function message_notification(ctx, { chat, from, body }) {
  const { prefs } = ctx;
  if (!prefs.notify || ctx.dnd || ctx.is_muted(chat)) return null;
  if (ctx.focused && chat === ctx.open_id) return null;
  const known = ctx.chats.find((c) => c.chat === chat);
  const handle_name = split_handle(from).name;
  const name = known?.kind === 'direct' ? known.nickname || known.profile_name || handle_name : handle_name;
  const title = known?.kind === 'group' ? `${name} in ${known.title}` : name;
  return {
    title,
    body: prefs.notifyText ? body_text(body) : 'New message',
    chat,
    account: null,
    silent: !prefs.notifySound,
  };
}

export function request_notification(ctx, { handle }) {
  const { prefs } = ctx;
  if (!prefs.notify || ctx.dnd || ctx.focused) return null;
  return { title: `@${handle}`, body: 'Wants to add you', chat: null, account: null, silent: !prefs.notifySound };
}

/** A notification for an account that is not shown; `sender` may be null. */
export function other_account_notification(ctx, account, sender, text, chat) {
  const { prefs } = ctx;
  if (!prefs.notify || ctx.dnd || (chat && ctx.is_muted(chat))) return null;
  const title = sender ? `${split_handle(sender).name}, to @${account}` : `@${account}`;
  return {
    title,
    body: prefs.notifyText || !sender ? body_text(text) : 'New message',
    chat: null,
    account,
    silent: !prefs.notifySound,
  };
}

/** The notifications of another account's batch of updates, in order. */
export function background_notifications(ctx, { handle, updates }) {
  const out = [];
  for (const u of Array.isArray(updates) ? updates : []) {
    let n = null;
    if (u?.kind === 'message') n = other_account_notification(ctx, handle, u.from, u.body, u.chat);
    else if (u?.kind === 'contact-request')
      n = other_account_notification(ctx, handle, null, `@${u.handle} wants to add you. Switch to this account to answer.`, null);
    else if (u?.kind === 'call' && u.state === 'ringing')
      n = other_account_notification(ctx, handle, null, 'Incoming call. Switch to this account to answer.', u.chat);
    if (n) out.push(n);
  }
  return out;
}

export const AWAY_AFTER = 300000;
export const AWAY_CHECK_EVERY = 30000;

// Sets "away" on its own after five minutes without activity and takes it
// back at the next activity; a state the user chose stays as it is.
// deps: presence() -> {state, status}, set_presence(state, status, auto), now, timers
export function create_auto_away({ presence, set_presence, now = () => Date.now(), timers = globalThis }) {
  let last = now();
  let marked = false;
  const check = () => {
    const p = presence();
    if (marked || !['available', 'online'].includes(p.state) || now() - last <= AWAY_AFTER) return;
    marked = true;
    Promise.resolve()
      .then(() => set_presence('away', p.status, true))
      .catch(() => {
        marked = false;
      });
  };
  const timer = timers.setInterval(check, AWAY_CHECK_EVERY);
  return {
    activity() {
      last = now();
      if (!marked) return;
      marked = false;
      const p = presence();
      Promise.resolve()
        .then(() => set_presence(p.state, p.status, true))
        .catch(() => {});
    },
    // The user chose a state: whatever was set on its own is over.
    chosen() {
      marked = false;
    },
    marked: () => marked,
    stop: () => timers.clearInterval(timer),
  };
}
