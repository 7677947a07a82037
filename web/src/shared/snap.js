// Gives buttons and tags whole-pixel minimum widths, so text that lands on a
// fractional width does not wrap or shimmer as neighbours change.
const SELECTOR = '.btn, .tag, .snap';

// All widths are cleared first and read together, then set: one layout for
// the whole batch instead of one per element.
function snap_list(list) {
  for (const el of list) el.style.minWidth = '';
  const widths = list.map((el) => el.getBoundingClientRect().width);
  list.forEach((el, i) => {
    if (widths[i] % 1 !== 0) el.style.minWidth = `${Math.ceil(widths[i])}px`;
  });
}

export function snap_element(el) {
  snap_list([el]);
}

export function snap_all(root) {
  snap_list([...root.querySelectorAll(SELECTOR)]);
}

// The elements a change in `el` can resize: the ones holding it and
// the ones inside it. A ticking text outside any button touches none.
function touched_by(el, into) {
  for (let up = el.closest(SELECTOR); up; up = up.parentElement?.closest(SELECTOR) ?? null) into.add(up);
  for (const down of el.querySelectorAll(SELECTOR)) into.add(down);
}

// Returns the routine that ends the observation.
export function snap_widths(doc = document) {
  let frame = null;
  let alive = true;
  let pending = new Set();
  const pass = () => {
    frame = null;
    const list = [...pending].filter((el) => el.isConnected);
    pending = new Set();
    if (alive && list.length > 0) snap_list(list);
  };
  const whole = () => alive && snap_all(doc.body);
  const later = (records) => {
    // A list filled at once gives a record per row and per text in it: an
    // element inside another changed one adds nothing the outer one doesn't
    // (its holders and its insides are the outer one's too), so each changed
    // subtree is looked through once.
    const changed = new Set();
    for (const r of records) {
      const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
      if (el?.isConnected) changed.add(el);
    }
    for (const el of changed) {
      let inside = false;
      for (let up = el.parentElement; up && !inside; up = up.parentElement) inside = changed.has(up);
      if (!inside) touched_by(el, pending);
    }
    if (frame === null && pending.size > 0) frame = requestAnimationFrame(pass);
  };
  whole();
  doc.fonts?.ready?.then(whole);
  const observer = new MutationObserver(later);
  observer.observe(doc.body, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['class'] });
  return () => {
    alive = false;
    observer.disconnect();
    if (frame !== null) cancelAnimationFrame(frame);
  };
}
