// Keyboard focus for everything that opens over or inside the page: sheets,
// the settings screen, the image viewer, inline forms and confirmations.
// `use:dialog={{ onclose, modal, active, initial }}`:
// - on opening, focus moves in: to `initial` (a selector) when given, else
//   the first text field, else the first control outside the head row, else
//   the box itself;
// - Escape closes the newest open one (an inline form only while it holds
//   the focus, so Escape elsewhere keeps its own meaning);
// - a modal one keeps Tab and Shift+Tab inside it;
// - on closing, focus goes back to what opened it (the button of a menu
//   when the opener was one of its items), when the focus isn't elsewhere.

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';
const FIELD =
  'input:not([disabled]):not([type="hidden"]):not([type="checkbox"]):not([type="radio"]):not([type="file"]):not([type="range"]), textarea:not([disabled])';

const open = []; // newest last
let last_focus = null;
let installed = false;

// What a focus or click came from, as a place to return to: the item of a
// menu is gone once the menu closes, so its button stands for it.
function opener_of(el) {
  if (!(el instanceof Element)) return null;
  const menu = el.closest('[role="menu"]');
  if (menu) {
    const trigger = menu.parentElement?.querySelector(':scope > [aria-expanded], :scope > * > [aria-expanded]');
    if (trigger && trigger !== el && !menu.contains(trigger)) return trigger;
  }
  return el;
}

const shown = (el) => el.getClientRects().length > 0 && !el.closest('[inert]');

export function focusables(node) {
  return [...node.querySelectorAll(FOCUSABLE)].filter(shown);
}

function on_key(e) {
  const top = open.at(-1);
  if (!top || e.defaultPrevented) return;
  if (e.key === 'Escape') {
    // The innermost open one that may take it: a modal always, an inline
    // form only while it holds the focus.
    for (let i = open.length - 1; i >= 0; i -= 1) {
      const d = open[i];
      if (d.modal || d.node.contains(document.activeElement)) {
        e.preventDefault();
        e.stopPropagation();
        d.close();
        return;
      }
    }
    return;
  }
  if (e.key !== 'Tab') return;
  const modal = open.findLast((d) => d.modal);
  if (!modal) return;
  const list = focusables(modal.node);
  const at = document.activeElement;
  if (list.length === 0) {
    e.preventDefault();
    modal.node.focus();
    return;
  }
  const first = list[0];
  const last = list.at(-1);
  if (!modal.node.contains(at)) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  } else if (!e.shiftKey && at === last) {
    e.preventDefault();
    first.focus();
  } else if (e.shiftKey && (at === first || at === modal.node)) {
    e.preventDefault();
    last.focus();
  }
}

function install() {
  if (installed || typeof window === 'undefined') return;
  installed = true;
  // Capture: ahead of the window's other key handlers, so Escape only closes
  // the dialog and doesn't also clear a field or a reply behind it.
  window.addEventListener('keydown', on_key, true);
  const note = (e) => {
    last_focus = opener_of(e.target) ?? last_focus;
  };
  document.addEventListener('focusin', note, true);
  document.addEventListener('pointerdown', note, true);
}

function move_in(node, initial) {
  const pick =
    (initial && node.querySelector(initial)) ||
    [...node.querySelectorAll(FIELD)].find(shown) ||
    focusables(node).find((el) => !el.closest('.sheet-head')) ||
    focusables(node)[0] ||
    null;
  if (pick) {
    pick.focus({ preventScroll: true });
  } else {
    if (!node.hasAttribute('tabindex')) node.setAttribute('tabindex', '-1');
    node.focus({ preventScroll: true });
  }
}

/**
 * Svelte action; see the top of this file.
 * @typedef {{ modal?: boolean, active?: boolean, onclose?: () => void, initial?: string }} DialogOptions
 * @param {HTMLElement} node
 * @param {DialogOptions} [options]
 */
export function dialog(node, options = {}) {
  install();
  /** @type {DialogOptions} */
  let opts = { modal: true, active: true, ...options };
  let entry = null;

  function activate() {
    if (entry) return;
    const from = document.activeElement && document.activeElement !== document.body ? opener_of(document.activeElement) : last_focus;
    entry = { node, modal: opts.modal !== false, opener: from, close: () => opts.onclose?.() };
    open.push(entry);
    // After the box has its content: the same turn for plain markup, the
    // next frame when the owner fills it on opening.
    queueMicrotask(() => entry && !node.contains(document.activeElement) && move_in(node, opts.initial));
  }

  function deactivate() {
    if (!entry) return;
    const gone = entry;
    entry = null;
    const i = open.indexOf(gone);
    if (i >= 0) open.splice(i, 1);
    const at = document.activeElement;
    const lost = !at || at === document.body || node.contains(at) || !at.isConnected;
    const back = gone.opener;
    if (lost && back?.isConnected && !back.closest('[inert]')) {
      back.focus({ preventScroll: true });
    } else if (lost) {
      // The opener went (a chat that closed, a list that changed): the
      // dialog under this one, if any, keeps the keyboard.
      const under = open.at(-1);
      if (under) move_in(under.node);
    }
    if (back) last_focus = back;
  }

  if (opts.active !== false) activate();
  return {
    update(next) {
      opts = { modal: true, active: true, ...next };
      if (entry) entry.modal = opts.modal !== false;
      if (opts.active !== false) activate();
      else deactivate();
    },
    destroy() {
      deactivate();
    },
  };
}
