// Links never navigate the page: an https link opens in the system browser,
// anything else does nothing.
import { framework } from '../bridge/invoke.js';

export function is_web_link(url) {
  return typeof url === 'string' && /^https:\/\/[^\s]/i.test(url);
}

export function open_link(url) {
  if (is_web_link(url)) framework.open_url(url).catch((e) => console.warn('link:', e));
}

// Installed once on the document by the root layout.
export function guard_links(doc = document) {
  const on_click = (ev) => {
    const a = ev.target instanceof Element ? ev.target.closest('a[href]') : null;
    if (!a) return;
    ev.preventDefault();
    if (ev.type === 'click') open_link(a.getAttribute('href'));
  };
  // A link or file dropped where no screen takes it would replace the page.
  const no_drop = (ev) => ev.preventDefault();
  doc.addEventListener('click', on_click, true);
  doc.addEventListener('auxclick', on_click, true);
  doc.addEventListener('dragover', no_drop);
  doc.addEventListener('drop', no_drop);
  return () => {
    doc.removeEventListener('click', on_click, true);
    doc.removeEventListener('auxclick', on_click, true);
    doc.removeEventListener('dragover', no_drop);
    doc.removeEventListener('drop', no_drop);
  };
}

// A data URL for markup drawn by the core (QR codes): shown through <img>,
// where it can neither run script nor fetch anything.
export function svg_data_url(svg) {
  const bytes = new TextEncoder().encode(String(svg ?? ''));
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return `data:image/svg+xml;base64,${btoa(bin)}`;
}
