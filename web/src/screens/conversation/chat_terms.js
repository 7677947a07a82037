// Names and states a conversation's parts share.
import { split_handle } from '../../shared/format.js';

export const usable = (chat) => !!chat?.chat_ready && !chat?.left;

/** The chat's handle, or a group's title. */
export const chat_label = (chat) => (chat.kind === 'group' ? chat.title ?? '' : chat.handle ?? chat.title ?? '');

export function display_name(chat) {
  if (chat.kind === 'group') return chat.title ?? '';
  return chat.nickname || chat.profile_name || split_handle(chat.handle ?? chat.title).name;
}

/** A person by handle as the user knows them: contact's nickname, published name, else the name part. */
export function person_name(handle, contacts) {
  const c = (contacts ?? []).find((x) => x.handle === handle);
  return c?.nickname || c?.profile_name || split_handle(handle).name;
}

/** "Call going on" and who is in it. */
export function call_going_text(entry, contacts) {
  const people = Array.isArray(entry?.people) ? entry.people : [];
  const names = people.slice(0, 2).map((h) => person_name(h, contacts));
  if (names.length === 0) return 'Call going on';
  if (people.length === 1) return `Call going on with ${names[0]}`;
  if (people.length === 2) return `Call going on with ${names[0]} and ${names[1]}`;
  return `Call going on with ${names[0]} and ${people.length - 1} others`;
}

export const MAX_GROUP_CALL = 10;

export function can_call(chat, call_view) {
  if (!chat.chat_ready || chat.left || chat.state !== 'contact' || call_view?.call) return false;
  return chat.kind !== 'group' || (chat.group?.people ?? 0) <= MAX_GROUP_CALL;
}

export const in_call_here = (chat_id, call_view) => !!call_view?.call && call_view.call.chat === chat_id;

export const ongoing_entry = (chat_id, call_view) =>
  (Array.isArray(call_view?.ongoing) ? call_view.ongoing : []).find((e) => e?.chat === chat_id) ?? null;

export const MUTE_CHOICES = [
  { label: 'Mute for an hour', duration: 3600000 },
  { label: 'Mute for 8 hours', duration: 28800000 },
  { label: 'Mute until I turn it back on', duration: null },
];

/** Time of day without a trailing AM or PM, for the small times of later rows. */
export const short_clock = (text) => String(text).replace(/\s?[AP]M$/i, '');
