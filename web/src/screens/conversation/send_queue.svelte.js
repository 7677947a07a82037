// A conversation view's pending sends: shown under its messages until the
// core has taken them, run strictly one after another in the order sent.
import { error_text } from '../../bridge/invoke.js';

export function create_send_queue({ on_sent }) {
  const entries = $state([]);
  let next_key = 1;
  let chain = Promise.resolve();

  function run(entry) {
    chain = chain.then(async () => {
      const live = entries.find((e) => e.key === entry.key);
      if (!live) return; // removed while it waited
      live.state = 'sending';
      live.why = '';
      try {
        await entry.job();
      } catch (e) {
        live.state = 'failed';
        live.why = error_text(e);
        return;
      }
      // The history is reloaded before the entry goes, so the message never
      // vanishes between the two.
      await Promise.resolve()
        .then(on_sent)
        .catch(() => {});
      const at = entries.findIndex((e) => e.key === entry.key);
      if (at >= 0) entries.splice(at, 1);
    });
  }

  return {
    entries,
    add({ text, files, reply, job }) {
      const entry = { key: next_key++, text, files, reply, state: 'sending', why: '', job };
      entries.push(entry);
      run(entry);
    },
    retry(key) {
      const entry = entries.find((e) => e.key === key);
      if (entry) {
        entry.state = 'sending';
        run(entry);
      }
    },
    remove(key) {
      const at = entries.findIndex((e) => e.key === key);
      if (at >= 0) entries.splice(at, 1);
    },
  };
}
