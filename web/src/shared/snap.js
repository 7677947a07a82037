// Gives buttons and tags whole-pixel minimum widths, so text that lands on a
// fractional width does not wrap or shimmer as neighbours change.
const SELECTOR = '.btn, .tag, .snap';

export function snap_element(el) {
  el.style.minWidth = '';
  const width = el.getBoundingClientRect().width;
  if (width % 1 !== 0) el.style.minWidth = `${Math.ceil(width)}px`;
}

export function snap_all(root) {
  for (const el of root.querySelectorAll(SELECTOR)) snap_element(el);
}

// Returns the routine that ends the observation.
export function snap_widths(doc = document) {
  let frame = null;
  let alive = true;
  const pass = () => {
    frame = null;
    if (alive) snap_all(doc.body);
  };
  const later = () => {
    if (frame === null) frame = requestAnimationFrame(pass);
  };
  pass();
  doc.fonts?.ready?.then(() => alive && pass());
  const observer = new MutationObserver(later);
  observer.observe(doc.body, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['class'] });
  return () => {
    alive = false;
    observer.disconnect();
    if (frame !== null) cancelAnimationFrame(frame);
  };
}
