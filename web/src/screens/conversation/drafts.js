// Unsent texts per chat, kept in the core so they survive a restart. A typed
// draft is saved 600 ms after its last change; an emptied one at once.
import { CommandApi } from '../../bridge/commands.js';

export const DRAFT_SAVE_DELAY = 600;

export function create_draft_store({ cmds = CommandApi, timers = globalThis } = {}) {
  const drafts = new Map();
  const saves = new Map();

  const save = (chat, text) => {
    Promise.resolve()
      .then(() => cmds.set_draft(chat, text))
      .catch(() => {});
  };

  return {
    async load_drafts() {
      let reply;
      try {
        reply = await cmds.drafts();
      } catch {
        return;
      }
      if (!reply || typeof reply !== 'object') return;
      for (const [chat, text] of Object.entries(reply)) {
        if (typeof text === 'string' && text !== '' && !drafts.has(chat)) drafts.set(chat, text);
      }
    },
    draft_of: (chat) => drafts.get(chat) ?? '',
    set_draft_text(chat, text) {
      if ((drafts.get(chat) ?? '') === text) return;
      if (text === '') drafts.delete(chat);
      else drafts.set(chat, text);
      timers.clearTimeout(saves.get(chat));
      saves.delete(chat);
      if (text === '') {
        save(chat, text);
        return;
      }
      saves.set(
        chat,
        timers.setTimeout(() => {
          saves.delete(chat);
          save(chat, text);
        }, DRAFT_SAVE_DELAY),
      );
    },
  };
}

export const DraftStore = create_draft_store();
