// What the report sheet offers and says: the person reported, the messages
// that can go with the report, and the summary of what is shared.
import { split_handle } from '../../shared/format.js';

export const REPORT_CANDIDATES = 30;
export const REASON_MAX = 1000;

/** The starting message's sender, else the chat's contact: {id, handle}. */
export function reported_person(chat, start) {
  if (start && start.from) return { id: start.from, handle: start.from_handle ?? '' };
  return { id: chat.peer ?? null, handle: chat.handle ?? '' };
}

export function report_candidates(messages, person) {
  return (messages ?? []).filter((m) => m && m.reportable && m.from === person.id).slice(-REPORT_CANDIDATES);
}

/** A candidate's line: the body, then its files as "📎 name", joined by ", ". */
export function candidate_text(m) {
  const files = (m.files ?? []).map((f) => `📎 ${f.name}`).join(', ');
  return [m.body ?? '', files].filter((part) => part !== '').join(' ');
}

export function report_summary(ticked, forward) {
  const what = ticked === 0 ? 'Sharing no messages, only the reason' : `Sharing ${ticked} ${ticked === 1 ? 'message' : 'messages'}`;
  return what + (forward ? ', with your server and theirs.' : ', with your server only.');
}

/**
 * The arguments of `report`, in the wrapper's order.
 * @returns {[string, string[], string, boolean, boolean, string | null]}
 */
export function report_args(chat, person, ticked_ids, reason, forward, block) {
  const direct = chat.kind === 'direct';
  return [chat.chat, ticked_ids, reason, forward, direct && block, ticked_ids.length === 0 ? person.id : null];
}

export const name_part = (handle) => split_handle(handle).name;
