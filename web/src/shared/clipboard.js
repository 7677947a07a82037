// The one way the page writes to the clipboard. Web views allow a write only
// while the click that asked for it is being handled (WebKitGTK refuses one
// made after an await with a permission error), so the write is started
// within the caller's turn, before anything is awaited: a text that is still
// to come (a log asked of the core) goes in as a promise the clipboard item
// waits for. Rejects with an Error whose message is meant for the page.

const UNAVAILABLE = "the clipboard isn't available";

class ClipboardError extends Error {}
const refused = (cause) => new ClipboardError(UNAVAILABLE, { cause });

/** True for a failure of the clipboard itself, not of what was to be copied. */
export const is_clipboard_error = (e) => e instanceof ClipboardError;

/** What the page says when a copy fails. */
export const COPY_FAILED = "Couldn't copy: the clipboard isn't available.";

function as_text(value) {
  return typeof value === 'string' ? value : String(value ?? '');
}

// The older path, for a view without the asynchronous clipboard: a hidden
// field selected and copied within the same turn; the focus and the
// selection go back to where they were.
function copy_by_selection(text) {
  const doc = globalThis.document;
  if (!doc?.execCommand) return false;
  const had = doc.activeElement;
  const field = doc.createElement('textarea');
  field.value = text;
  field.setAttribute('readonly', '');
  field.setAttribute('aria-hidden', 'true');
  field.style.cssText = 'position:fixed;top:0;left:0;width:1px;height:1px;opacity:0;pointer-events:none';
  doc.body.append(field);
  field.select();
  let ok = false;
  try {
    ok = doc.execCommand('copy');
  } catch {
    ok = false;
  }
  field.remove();
  /** @type {HTMLElement | null} */ (had)?.focus?.({ preventScroll: true });
  return ok;
}

/**
 * Copies `text` (a string, or a promise of one) to the clipboard. Call it
 * straight from the click handler, before any await.
 * @param {string | Promise<string>} text
 * @returns {Promise<void>}
 */
export function copy_text(text) {
  const clipboard = globalThis.navigator?.clipboard;
  if (typeof text !== 'string') {
    const later = Promise.resolve(text).then(as_text);
    if (clipboard?.write && typeof globalThis.ClipboardItem === 'function') {
      const blob = later.then((t) => new Blob([t], { type: 'text/plain' }));
      let item;
      try {
        item = new globalThis.ClipboardItem({ 'text/plain': blob });
      } catch {
        item = null;
      }
      if (item) {
        // A failure of the text itself is the caller's to show, not the
        // clipboard's.
        return Promise.all([later, clipboard.write([item]).catch((e) => later.then(() => Promise.reject(refused(e))))]).then(() => undefined);
      }
    }
    return later.then((t) => copy_text(t));
  }
  if (clipboard?.writeText) {
    return clipboard.writeText(text).catch((e) => {
      if (copy_by_selection(text)) return;
      throw refused(e);
    });
  }
  return copy_by_selection(text) ? Promise.resolve() : Promise.reject(refused(null));
}
