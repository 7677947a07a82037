// The rules of the new-group sheet: who is listed for a search, how many may
// be picked, and what the hint under the list says.

// With the user, a group holds at most 25 people.
export const MAX_PICKED = 24;
export const GROUP_NAME_MAX = 100;

/** The search as handles are compared: trimmed, lower case, one leading "@" dropped. */
export function search_key(text) {
  const t = String(text ?? '').trim().toLowerCase();
  return t.startsWith('@') ? t.slice(1) : t;
}

export function matching_contacts(contacts, search) {
  const key = search_key(search);
  if (key === '') return contacts;
  return contacts.filter((c) => String(c.handle).includes(key));
}

export function picked_hint(count) {
  const lead = count > 0 ? `${count + 1} people, counting you.` : 'Pick at least one contact.';
  return `${lead} A group has up to 25. You can add contacts later; anyone can ask you to add theirs.`;
}

/** Account ids of the picked contacts, in the list's order (a chat id is "d:" and the id). */
export function picked_members(contacts, picked) {
  return contacts.filter((c) => picked.has(c.chat)).map((c) => c.chat.slice(2));
}
