// The main screen's chat list: its order and each row's second line.
import { format_list_time, split_handle } from '../../shared/format.js';
import { flatten_markup } from '../../shared/markup.js';
import { plain_text_of, split_emoji_runs } from '../../emoji/emoji.js';
import { badge_text, shown_unread } from './notify.js';
import { avatar_color, avatar_initial } from '../../shared/avatar.js';
import { presence_color, presence_label } from '../../shared/presence.js';

const last_ts = (chat) => (chat.last && Number.isFinite(chat.last.ts) ? chat.last.ts : 0);

/** Chats whose title holds the search (one leading "@" ignored), newest first, ties by title. */
export function filtered_chats(chats, search) {
  let q = String(search ?? '').trim().toLowerCase();
  if (q.startsWith('@')) q = q.slice(1);
  return (chats ?? [])
    .filter((c) => String(c.title ?? '').toLowerCase().includes(q))
    .sort((a, b) => last_ts(b) - last_ts(a) || String(a.title ?? '').localeCompare(String(b.title ?? '')));
}

/** The filtered list with requests to add the user first, each part in its order. */
export function shown_chats(chats, search) {
  const list = filtered_chats(chats, search);
  return [...list.filter((c) => c.state === 'pending-in'), ...list.filter((c) => c.state !== 'pending-in')];
}

/** The direct chats with contacts, by handle. */
export function contact_chats(chats) {
  return (chats ?? [])
    .filter((c) => c.kind === 'direct' && c.state === 'contact' && c.handle)
    .sort((a, b) => a.handle.localeCompare(b.handle));
}

/** A row's name: nickname, published name, else the handle (split for dimming its domain). */
export function chat_row_name(chat) {
  if (chat.nickname) return { name: chat.nickname, domain: '' };
  if (chat.profile_name) return { name: chat.profile_name, domain: '' };
  if (chat.handle) {
    const { name, domain } = split_handle(chat.handle);
    return { name, domain };
  }
  return { name: chat.title ?? '', domain: '' };
}

/** The second line of a chat's row. */
export function chat_preview_text(chat) {
  const last = chat.last ?? null;
  if (chat.state === 'pending-in') return 'Wants to add you';
  if (chat.state === 'pending-out') return 'Request sent';
  if (chat.state === 'blocked') return 'Blocked';
  if (!chat.chat_ready && !last) return 'Setting up encryption…';
  if (chat.stuck && !chat.left) return "Can't change members: re-create it";
  if (chat.receipt_question) return 'Asked for read receipts';
  if (last && last.add_who) return `${last.outgoing ? 'You' : `@${last.from_handle}`} asked to add @${last.add_who}`;
  if (last) {
    const t = last.deleted ? 'Message deleted' : last.unsupported ? 'Unsupported message' : flatten_markup(last.body ?? '');
    if (last.system) return t;
    if (last.outgoing) return `You: ${t}`;
    if (chat.kind === 'group' && last.from_handle) return `${split_handle(last.from_handle).name}: ${t}`;
    return t;
  }
  return chat.kind === 'group' ? 'No messages yet' : 'Say hi';
}

/**
 * Everything one row of the list shows, as plain values: the list draws each
 * row from one such object, since every reactive piece a row holds costs the
 * page memory, times the hundreds of rows a list has. `call` is the call view
 * ({call, ongoing}); `muted(chat)` tells a muted chat; `picture(id, version)`
 * gives a loaded profile picture or null.
 */
export function chat_row_view(chat, { open_id, focused, call, muted, picture = () => null }) {
  const label = chat_row_name(chat);
  const unread = shown_unread(chat, open_id, focused);
  const in_call = !!call.call && call.call.chat === chat.chat;
  const preview = in_call ? 'In a call' : chat_preview_text(chat);
  const group = chat.kind === 'group';
  return {
    open: chat.chat === open_id,
    avatar: row_avatar(chat, group, picture),
    name: label.name,
    domain: label.domain ? `.${label.domain}` : '',
    call: in_call || call.ongoing.some((o) => o?.chat === chat.chat),
    time: chat.last ? format_list_time(chat.last.ts) : '',
    unread,
    badge: unread > 0 ? badge_text(unread, 999) : '',
    muted: unread > 0 && muted(chat.chat),
    away: chat.state === 'pending-in',
    preview,
    // Text without emoji goes in as it is; the rest takes the emoji images.
    plain: plain_text_of(split_emoji_runs(preview)),
  };
}

// A row's face: the picture once loaded, else the group mark or the initial
// on its colour, and the presence dot of a contact who is not offline.
function row_avatar(chat, group, picture) {
  const handle = chat.handle ?? chat.title ?? '?';
  const id = chat.peer ?? (group ? chat.chat : null);
  const url = chat.has_avatar && id ? picture(id, chat.profile_v) : null;
  const presence = chat.kind === 'direct' && chat.state === 'contact' ? (chat.presence?.state ?? null) : null;
  const shown = presence && presence !== 'offline' ? presence : null;
  return {
    picture: url ? `url("${url}")` : null,
    group: !url && group,
    color: url || group ? null : avatar_color(handle),
    initial: url || group ? '' : avatar_initial(handle),
    presence: shown ? { label: presence_label(shown), color: presence_color(shown) } : null,
  };
}
