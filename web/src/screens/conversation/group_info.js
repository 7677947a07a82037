// The group info sheet's rules: counts, what Save sends, who can be added,
// and the notes its actions leave.
import { split_handle } from '../../shared/format.js';

export const MAX_GROUP_PEOPLE = 25;
export const GROUP_NAME_MAX = 100;
export const GROUP_TOPIC_MAX = 500;

export const people_heading = (n) => `${n} ${n === 1 ? 'person' : 'people'}`;
export const devices_text = (n) => `${n} ${n === 1 ? 'device' : 'devices'}`;

/** The name field's value for a chat: empty for the placeholder title. */
export const shown_name = (chat) => (chat.title === 'Group chat' ? '' : (chat.title ?? ''));

/**
 * What Save sends: {name, topic}, each trimmed, or null when unchanged; null
 * as a whole when nothing changed (Save is then not offered).
 */
export function meta_change(chat, name, topic) {
  const n = String(name ?? '').trim();
  const t = String(topic ?? '').trim();
  const name_changed = n !== shown_name(chat);
  const topic_changed = t !== (chat.topic ?? '');
  if (!name_changed && !topic_changed) return null;
  return { name: name_changed ? n : null, topic: topic_changed ? t : null };
}

export const can_add_people = (members) => members.length < MAX_GROUP_PEOPLE;

/** Contacts that are not members: a contact's chat id is "d:" and its account id. */
export function addable_contacts(contacts, members) {
  const ids = new Set(members.map((m) => m.id));
  return (contacts ?? []).filter((c) => typeof c.chat === 'string' && !ids.has(c.chat.slice(2)));
}

export const add_note = (reply, handle) =>
  reply === 'added' ? `Added @${handle}.` : `Asked the admins to add @${handle}. You add them once one approves.`;

export function recreate_note(left_out) {
  const list = Array.isArray(left_out) ? left_out : [];
  if (list.length === 0) return 'Re-created with everyone.';
  return `Re-created. ${list.join(', ')} aren't your contacts: someone who knows them can add them, and you approve.`;
}

export function leave_question(me_admin, admins) {
  const base = 'Leave this group? You stop getting its messages.';
  return me_admin && admins === 1 ? `${base} You're its only admin, so the longest-standing member becomes admin.` : base;
}

/** "You", else the name part with ".domain" (the domain shown dimmed). */
export function member_label(m) {
  if (m.me) return { name: 'You', domain: '' };
  return split_handle(m.handle);
}
