// The chat list's rows, drawn straight into the list from each row's view
// (chat_row_view) and patched in place when a view changes. A row holds no
// reactive state, effect or block of its own: in a list of hundreds of rows
// those are most of what the list costs the page's memory. Clicks and the
// pointer's arrival on a row are taken once, on the list.
import { icon_markup } from '../../shared/icons.js';
import { emoji_image_path, split_emoji_runs } from '../../emoji/emoji.js';
import { text_chunks } from '../../shared/chunks.js';

/** What the list shows when it has no row. */
export const NO_CHATS = 'Nobody yet. Add someone, or make an invite code.';
export const NO_MATCH = 'No chats match.';

// Markup of our own (the row's fixed frame, the icons); nothing a chat says
// goes through it: names, previews and times are set as text.
let frames = null;
function frame(name) {
  if (!frames) {
    const make = (html) => {
      const t = document.createElement('template');
      t.innerHTML = html;
      return t.content.firstChild;
    };
    frames = {
      row: make(
        '<li><button type="button" class="row"><span class="avatar"><span class="face"></span></span>' +
          '<span class="text"><span class="line"><span class="name"> <span class="domain"></span></span>' +
          '<time class="tnum"></time></span><span class="line"><span class="preview"></span></span></span></button></li>',
      ),
      mark: make(`<span class="mark" aria-hidden="true">${icon_markup('group', 20)}</span>`),
      call: make(`<span class="call-mark" title="Call going on"><span class="icon" aria-hidden="true">${icon_markup('call', 12)}</span></span>`),
    };
  }
  return frames[name].cloneNode(true);
}

function element(tag, cls) {
  const el = document.createElement(tag);
  el.className = cls;
  return el;
}

// A preview with emoji: each drawn emoji as its picture, the rest as text
// (long runs in several nodes, as the message text has them).
function fill_runs(into, text) {
  for (const run of split_emoji_runs(text)) {
    if (!run.emoji) {
      for (const chunk of text_chunks(run.text)) into.append(chunk);
      continue;
    }
    const src = emoji_image_path(run.text);
    if (!src) {
      into.append(run.text);
      continue;
    }
    const img = element('img', 'emoji');
    img.src = src;
    img.alt = run.text;
    img.title = run.text;
    img.width = 16;
    img.height = 16;
    img.draggable = false;
    into.append(img);
  }
}

const same_presence = (a, b) => a === b || (!!a && !!b && a.label === b.label && a.color === b.color);
const same_face = (a, b) =>
  a.picture === b.picture && a.group === b.group && a.color === b.color && a.initial === b.initial;

/** One row: its nodes, and the view they show. */
class Row {
  constructor(id) {
    this.id = id;
    this.li = frame('row');
    this.button = this.li.firstChild;
    const [avatar, text] = this.button.children;
    this.avatar = avatar;
    this.face = avatar.firstChild;
    const [top, bottom] = text.children;
    this.top = top;
    this.name = top.firstChild.firstChild;
    this.domain = top.firstChild.lastChild;
    this.time = top.lastChild;
    this.bottom = bottom;
    this.preview = bottom.firstChild;
    this.presence = null;
    this.call = null;
    this.badge = null;
    this.view = null;
  }

  /** Shows `v`, touching only what differs from the view shown. */
  show(v) {
    const was = this.view;
    this.view = v;
    if (!was || was.open !== v.open) this.button.classList.toggle('open', v.open);
    if (!was || !same_face(was.avatar, v.avatar)) this.#face(v.avatar);
    if (!was || !same_presence(was.avatar.presence, v.avatar.presence)) this.#presence(v.avatar.presence);
    if (!was || was.name !== v.name) this.name.nodeValue = v.name;
    if (!was || was.domain !== v.domain) this.domain.textContent = v.domain;
    if (!was || was.call !== v.call) this.#call(v.call);
    if (!was || was.time !== v.time) {
      this.time.textContent = v.time;
      this.time.hidden = !v.time;
    }
    if (!was || was.unread > 0 !== v.unread > 0) this.time.classList.toggle('unread', v.unread > 0);
    if (!was || was.away !== v.away) this.preview.classList.toggle('away', v.away);
    if (!was || was.preview !== v.preview || was.plain !== v.plain) {
      if (v.plain !== null) this.preview.textContent = v.plain;
      else {
        this.preview.textContent = '';
        fill_runs(this.preview, v.preview);
      }
    }
    if (!was || was.badge !== v.badge || was.muted !== v.muted || was.unread > 0 !== v.unread > 0) this.#badge(v);
  }

  #face(a) {
    const face = this.face;
    face.classList.toggle('group', a.group);
    face.style.backgroundColor = a.color ?? '';
    face.style.backgroundImage = a.picture ?? '';
    face.textContent = a.initial;
    if (a.group) face.append(frame('mark'));
  }

  #presence(p) {
    if (!p) {
      this.presence?.remove();
      this.presence = null;
      return;
    }
    if (!this.presence) {
      this.presence = element('span', 'presence');
      this.presence.setAttribute('role', 'img');
      this.avatar.append(this.presence);
    }
    this.presence.setAttribute('aria-label', p.label);
    this.presence.title = p.label;
    this.presence.style.background = p.color;
  }

  #call(on) {
    if (!on) {
      this.call?.remove();
      this.call = null;
    } else if (!this.call) {
      this.call = frame('call');
      this.top.insertBefore(this.call, this.time);
    }
  }

  #badge(v) {
    if (!(v.unread > 0)) {
      this.badge?.remove();
      this.badge = null;
      return;
    }
    if (!this.badge) {
      this.badge = element('span', 'badge tnum');
      this.bottom.append(this.badge);
    }
    this.badge.textContent = v.badge;
    this.badge.classList.toggle('muted', v.muted);
  }
}

/**
 * Draws `rows` ([{id, view}], in order) into the list element `list`, keeping
 * each row's nodes while its id stays, and `empty` as the only entry when
 * there is none. `open(id)` takes a click on a row, `hover(id)` the pointer
 * entering one.
 */
export function chat_rows(list, params) {
  const drawn = new Map();
  const of_button = new WeakMap();
  let none = null;
  let now = params;

  function update(next) {
    now = next;
    const rows = next.rows ?? [];
    const wanted = new Set(rows.map((r) => r.id));
    for (const [id, row] of drawn) {
      if (wanted.has(id)) continue;
      row.li.remove();
      drawn.delete(id);
    }
    if (rows.length === 0) {
      if (!none) none = element('li', 'none');
      if (none.textContent !== next.empty) none.textContent = next.empty;
      if (none.parentNode !== list) list.append(none);
      return;
    }
    none?.remove();
    // In order: a row already in its place stays, one out of place moves there.
    let at = list.firstChild;
    for (const { id, view } of rows) {
      let row = drawn.get(id);
      if (!row) {
        row = new Row(id);
        of_button.set(row.button, row);
        drawn.set(id, row);
      }
      row.show(view);
      if (row.li === at) at = at.nextSibling;
      else list.insertBefore(row.li, at);
    }
  }

  const row_at = (target) => {
    const button = target instanceof Element ? target.closest('button.row') : null;
    return button && list.contains(button) ? of_button.get(button) : undefined;
  };
  const on_click = (e) => {
    const row = row_at(e.target);
    if (row) now.open?.(row.id);
  };
  // The pointer entering a row's button (the event doesn't bubble: taken on its way down).
  const on_enter = (e) => {
    const row = e.target instanceof Element && e.target.matches('button.row') ? of_button.get(e.target) : undefined;
    if (row) now.hover?.(row.id);
  };
  list.addEventListener('click', on_click);
  list.addEventListener('pointerenter', on_enter, true);
  update(params);
  return {
    update,
    destroy() {
      list.removeEventListener('click', on_click);
      list.removeEventListener('pointerenter', on_enter, true);
    },
  };
}
